/*
 * Keeps named listeners in a map keyed by ids that only grow, all under one mutex, and calls the
 * matching ones when a name is emitted. listen hands out the id that unlisten later takes. emit
 * copies the matching listeners' shared pointers while holding the lock and calls them after
 * releasing it. A listener removed in the meantime still runs for that emit, and it is freed when
 * the last copy is dropped.
 */
#include "shell/events.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorel::shell {

struct EventBus::State {
    struct Entry {
        std::string name;
        std::shared_ptr<const Listener> listener;
    };
    std::mutex lock;
    std::uint64_t last_id = 0;
    std::map<std::uint64_t, Entry> entries;  // by id: listeners run in the order they were added
};

EventBus::EventBus() : state_(new State) {}

EventBus::~EventBus() { delete state_; }

std::uint64_t EventBus::listen(std::string name, Listener listener) {
    std::lock_guard guard(state_->lock);
    // Ids start at 1 and are never reused, so a stale id given to unlisten finds nothing rather
    // than someone else's listener.
    const auto id = ++state_->last_id;
    state_->entries.emplace(id, State::Entry{std::move(name), std::make_shared<const Listener>(std::move(listener))});
    return id;
}

void EventBus::unlisten(std::uint64_t id) {
    std::shared_ptr<const Listener> released;  // destroyed outside the lock
    std::lock_guard guard(state_->lock);
    if (const auto found = state_->entries.find(id); found != state_->entries.end()) {
        released = std::move(found->second.listener);
        state_->entries.erase(found);
    }
}

void EventBus::emit(std::string_view name, std::string payload) {
    std::vector<std::shared_ptr<const Listener>> targets;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& [id, entry] : state_->entries) {
            if (entry.name == name) targets.push_back(entry.listener);
        }
    }
    // Outside the lock, so a listener may listen, unlisten or emit itself.
    const Event event{std::string(name), std::move(payload)};
    for (const auto& listener : targets) (*listener)(event);
}

}  // namespace quorel::shell
