// A held SlowNotificationServer in a process of its own (see NotificationServerProcess): what the
// server holds then does not count in the memory of the process under test. Commands arrive one
// per line on standard input ("hold", "release", "status"); "status" is answered with one line of
// JSON on standard output. The process ends when its standard input closes.
#include "support/notification_server.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main() {
    try {
        quorel::test::SlowNotificationServer server(std::chrono::milliseconds(0), true);
        std::cout << "ready" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "hold") {
                server.hold();
            } else if (line == "release") {
                server.release();
            } else if (line == "status") {
                const nlohmann::json status = {{"received", server.received()},
                                               {"most_waiting", server.most_waiting()},
                                               {"answered", server.answered()}};
                std::cout << status.dump() << std::endl;
            }
        }
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return 1;
    }
    return 0;
}
