/*
 * The constructor binds a listening socket on the given IPv4 address and starts an acceptor
 * thread. Each accepted connection gets its own thread, which reads one request head and records
 * the target. That thread answers /report with 204, then looks at the in-memory pages, then at the
 * files under root, and closes the connection. lock_ guards requests_, pages_ and connections_,
 * which the test thread and connection threads share. The destructor shuts the listener so the
 * acceptor ends, then joins every thread.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorel::test {

namespace {

std::string content_type_for(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Any error other than EINTR ends the send quietly.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void respond(int fd, int status, std::string_view reason, std::string_view type, std::string_view body,
             std::string_view headers = "") {
    std::ostringstream head;
    // Connection: close matches serve answering one request and then closing the socket.
    head << "HTTP/1.1 " << status << ' ' << reason << "\r\n"
         << "Content-Type: " << type << "\r\n"
         << headers
         << "Content-Length: " << body.size() << "\r\n"
         << "Cache-Control: no-store\r\n"
         << "Connection: close\r\n\r\n";
    send_all(fd, head.str());
    send_all(fd, body);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The '%' must be followed by two hex digits, so "%4g" or a trailing "%4" is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // "%41" parses as hex 41 and becomes 'A'.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

HttpServer::HttpServer(std::filesystem::path root, std::string host) : root_(std::move(root)), host_(std::move(host)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("http server: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays zero, so bind picks a free port, which getsockname reads back below.
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("http server: bind/listen on " + host_ + " failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    // A spare connection that never sends anything holds up this join for up to one 5 s poll.
    for (auto& connection : connections_) connection.join();
}

std::string HttpServer::origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

void HttpServer::add_page(std::string path, std::string body, std::string content_type, std::string headers) {
    std::lock_guard guard(lock_);
    pages_.insert_or_assign(std::move(path), Page{std::move(content_type), std::move(body), std::move(headers)});
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::optional<std::string> HttpServer::find_request(std::string_view prefix) const {
    std::lock_guard guard(lock_);
    for (const auto& target : requests_)
        if (target.starts_with(prefix)) return target;
    return std::nullopt;
}

void HttpServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // Browsers open spare connections that may never carry a request: one thread each.
        std::lock_guard guard(lock_);
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void HttpServer::serve(int fd) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers, or until 64 KiB; any body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd waiting{fd, POLLIN, 0};
        // A connection that stays silent for 5 s, or that closes, is dropped without a response.
        if (::poll(&waiting, 1, 5000) <= 0) return;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    // "GET /a?b HTTP/1.1" gives method "GET" and target "/a?b".
    line >> method >> target;
    if (target.empty()) return;
    {
        std::lock_guard guard(lock_);
        // The target is recorded before routing, so /report requests and 404s appear in requests_
        // too.
        requests_.push_back(target);
    }
    // The query is cut off and the rest decoded: "/a%20b.html?x=1" becomes "/a b.html".
    const std::string path = percent_decode(target.substr(0, target.find('?')));
    if (path == "/report") return respond(fd, 204, "No Content", "text/plain", "");
    {
        std::lock_guard guard(lock_);
        if (auto page = pages_.find(path); page != pages_.end())
            return respond(fd, 200, "OK", page->second.content_type, page->second.body, page->second.headers);
    }
    // Files of the folder only: no way out of it.
    if (path.find("..") != std::string::npos || !path.starts_with('/'))
        return respond(fd, 404, "Not Found", "text/plain", "not found");
    // The leading '/' is dropped, because appending an absolute path to root_ would replace root_
    // entirely.
    const auto file = root_ / path.substr(1);
    std::ifstream in(file, std::ios::binary);
    // A directory can open as a stream, so it is checked separately and answered with 404.
    if (!in || std::filesystem::is_directory(file)) return respond(fd, 404, "Not Found", "text/plain", "not found");
    std::ostringstream body;
    body << in.rdbuf();
    respond(fd, 200, "OK", content_type_for(file), body.str());
}

}  // namespace quorel::test
