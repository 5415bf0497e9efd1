#pragma once
// Application-level events by name. Listeners run on the emitting thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorel::shell {

struct Event {
    std::string name;
    std::string payload;  // JSON text of the emitted value
};

class EventBus {
public:
    using Listener = std::function<void(const Event&)>;
    EventBus();
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    std::uint64_t listen(std::string name, Listener listener);
    void unlisten(std::uint64_t id);
    // Calls every listener of the name, on this thread, outside the bus's lock.
    void emit(std::string_view name, std::string payload);

private:
    struct State;
    State* state_;
};

}  // namespace quorel::shell
