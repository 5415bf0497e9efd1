// The main window's page comes back when its web process ends: the start page and the clinic
// frame load again and answer, at once for the first deaths in a row and then once a minute, so
// a page that keeps dying neither leaves the window blank for good nor keeps the app busy.
#include "shell/backend.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "support/relay_harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUOREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUOREL_SANITIZED 1
#endif
#endif

namespace quorel::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The WebKit web processes this process started, directly or through a launcher.
std::vector<pid_t> web_processes() {
    std::multimap<pid_t, std::pair<pid_t, std::string>> children;  // parent -> pid, name
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state != 'Z') children.emplace(parent, std::pair{std::stoi(name), stat.substr(open + 1, close - open - 1)});
    }
    std::vector<pid_t> found, pending{getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            pending.push_back(it->second.first);
            if (it->second.second.starts_with("WebKitWebProces")) found.push_back(it->second.first);
        }
    }
    return found;
}

// Kills every web process there is; how many.
std::size_t kill_web_processes() {
    const auto pids = web_processes();
    for (pid_t pid : pids) kill(pid, SIGKILL);
    return pids.size();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The app with the clinic fixture framed; the test can kill its page and wait for it to return.
class DyingPage {
public:
    DyingPage() {
        EXPECT_TRUE(app_.wait_loaded());
        EXPECT_TRUE(frame_loaded(view(), server_.origin_a()));
        g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
                             if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
                         }),
                         &loads_);
    }
    ~DyingPage() { g_signal_handlers_disconnect_by_data(view(), &loads_); }

    WebKitWebView* view() const { return app_.view(); }
    shell::App& app() { return app_.app(); }
    int loads() const { return loads_; }
    std::size_t deaths(const std::string& text = "web process ended (crashed); loading the start page again") const {
        return log_.count("[Quorel ERP] " + text);
    }

    // The framed page's relayed ping is answered by the start page.
    bool answers_ping() {
        if (!frame_loaded(view(), server_.origin_a())) return false;
        drive(view(), invoke_request(++ping_, "desktop_ping"));
        return reply_to(view(), ping_)["data"]["ok"] == true;
    }

private:
    FixtureServer server_;
    StderrCapture log_;
    InProcessApp app_{"?clinicUrl=" + escaped(server_.child(server_.origin_a()))};
    int loads_ = 0;
    int ping_ = 0;
};

TEST(WebProcess, AKilledPageComesBackAndAnswersTheFramedPage) {
    DyingPage page;
    ASSERT_TRUE(page.answers_ping());
    ASSERT_GT(kill_web_processes(), 0u);
    const auto killed = Clock::now();
    ASSERT_TRUE(iterate_until([&] { return page.deaths() == 1 && page.loads() == 1; }, 10s));
    EXPECT_TRUE(page.answers_ping());
    EXPECT_LT(Clock::now() - killed, 10s);
    EXPECT_EQ(page.deaths(), 1u);
}

TEST(WebProcess, APageThatKeepsDyingBacksOffAndLeavesTheAppIdle) {
    DyingPage page;
    // Killed as soon as it is back: three quick reloads, then the fourth waits a minute and
    // there is nothing left to kill.
    const std::string backed_off = "web process ended (crashed); loading the start page again in 60 s";
    std::size_t kills = 0;
    while (kills < 5 && page.deaths(backed_off) == 0) {
        ASSERT_TRUE(iterate_until([&] { return page.loads() == static_cast<int>(kills) && !web_processes().empty(); }));
        ASSERT_GT(kill_web_processes(), 0u);
        ++kills;
        ASSERT_TRUE(iterate_until([&] { return page.deaths("web process ended (crashed)") == kills; }));
    }
    EXPECT_EQ(kills, 4u);
    EXPECT_EQ(page.deaths(), 4u);
    EXPECT_EQ(page.deaths(backed_off), 1u);

    // While the reload waits, nothing runs: no web process, no load, and next to no CPU time.
    const double cpu_before = cpu_seconds();
    iterate_for(5s);
    const double cpu_used = cpu_seconds() - cpu_before;
#ifndef QUOREL_SANITIZED
    EXPECT_LT(cpu_used, 0.5);
#endif
    EXPECT_TRUE(web_processes().empty());
    EXPECT_EQ(page.loads(), 3);
    // The app still answers on its main loop.
    bool ran = false;
    page.app().backend().post_to_main([&] { ran = true; });
    EXPECT_TRUE(iterate_until([&] { return ran; }, 1s));
}

// With the back-off shortened to one quick reload and then an 8 s wait: the waiting reload comes
// when its time is up and the page answers again; once the page has stayed up that long, a death
// is reloaded at once again.
TEST(WebProcess, TheBackedOffReloadComesAndTheCountStartsAgainOnceThePageStaysUp) {
    DyingPage page;
    const auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    shell::gtk::set_reload_limits_for_tests(*window, {1, std::chrono::seconds(8)});
    const std::string waits = "web process ended (crashed); loading the start page again in 8 s";
    const auto back = [&](int loads) {
        return iterate_until([&] { return page.loads() == loads && !web_processes().empty(); }, 15s);
    };

    ASSERT_GT(kill_web_processes(), 0u);
    ASSERT_TRUE(back(1));
    ASSERT_GT(kill_web_processes(), 0u);
    const auto second_death = Clock::now();
    ASSERT_TRUE(iterate_until([&] { return page.deaths(waits) == 1; }));
    iterate_for(5s);
    EXPECT_EQ(page.loads(), 1);  // still waiting
    ASSERT_TRUE(back(2));
    EXPECT_GE(Clock::now() - second_death, 7500ms);
    EXPECT_TRUE(page.answers_ping());

    // Up for longer than the interval: a new run of deaths, the first reloaded at once.
    iterate_for(9s);
    ASSERT_GT(kill_web_processes(), 0u);
    ASSERT_TRUE(back(3));
    EXPECT_TRUE(page.answers_ping());
    EXPECT_EQ(page.deaths(), 3u);
    EXPECT_EQ(page.deaths(waits), 1u);
}

}  // namespace
}  // namespace quorel::test
