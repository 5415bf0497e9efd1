#pragma once
// A tiny HTTP server for fixture pages: serves the files of one folder (and any pages added
// in memory) on a free port of one loopback address, and records every request target in
// order, so a fixture page can report back with fetch("/report?...").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorel::test {

class HttpServer {
public:
    explicit HttpServer(std::filesystem::path root, std::string host = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "http://<host>:<port>"

    // Serves `body` for exactly this path (before the folder is looked at); `headers` are added
    // to the response as they are ("Name: value\r\n" each).
    void add_page(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8",
                  std::string headers = "");

    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() const;
    // The first recorded target that begins with `prefix`.
    std::optional<std::string> find_request(std::string_view prefix) const;

private:
    void accept_loop();
    void serve(int fd);

    std::filesystem::path root_;
    std::string host_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    struct Page {
        std::string content_type, body, headers;
    };
    std::map<std::string, Page, std::less<>> pages_;
    std::vector<std::thread> connections_;
};

// "%41b" -> "Ab"; '+' stays '+'.
std::string percent_decode(std::string_view text);

}  // namespace quorel::test
