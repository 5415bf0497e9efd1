// What a hostile page costs the app, measured on the real app built in this process (the shell
// harness with the app's own setup hook). The start page frames a fixture "clinic" page on
// 127.0.0.1, which may embed a third-party frame on 127.0.0.2. Prints figures; never passes or
// fails.
//
// Scenarios, each in a process and a session (Xvfb display, D-Bus bus) of its own:
//   keyless  the third-party frame tries to post strings straight to the bridge's message handler,
//            with no invoke key: one of 64 MiB, one of 256 MiB, then ten of 64 MiB at once. The
//            handler lives in a script world of the shell's own, so the frame reports that it
//            does not see it.
//   fanout   through the start page's relay, the clinic page adds 1,000 listeners for one event,
//            then emits it with a payload just under 1 MiB, then with one of 10 MiB.
//   notify   (or notify-calls, notify-emits for one of its two steps) the notification server hangs (it answers nothing), and through the relay the clinic
//            page asks for 1,200 notifications with a body just under the 1 MiB argument bound:
//            first as show_native_notification calls, then as native-notification emits. Each
//            step holds the server for 5 s after the page's last request, then lets it answer,
//            waits until every request has ended (shown or refused) and 30 s more, and prints the
//            peak threads and the UI process's RSS then.
//
// While a scenario runs, the clinic page sends a relayed desktop_ping every 10 ms (the start page
// answers it itself, in the web process), and the start page calls desktop_ping through the
// bridge every 10 ms (a round trip through the UI process). For every step it prints the UI
// process's peak RSS (VmHWM, reset at the step's start) and its growth over the scenario's
// baseline, the wall time, the longest gap between answers of each kind of ping, the longest
// stall of this process's main loop, and the page's own work in the web process (timed in the
// page with performance.now()). A step that passes 6 GiB of RSS (8 GiB in the web and network
// processes) or runs 120 s stops the run with "stopped at ...".
//
// Usage: hostile_page [keyless] [fanout] [notify] [notify-calls] [notify-emits]
//        (no argument: keyless, fanout and notify, one after the other)
#include "app/setup.hpp"
#include "support/notification_server.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/process_status.hpp"
#include "support/relay_harness.hpp"
#include "support/shell_harness.hpp"
#include "support/web_view_script.hpp"

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorel::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr long stop_rss_kib = 6L * 1024 * 1024;         // 6 GiB in the UI process
constexpr long stop_others_rss_kib = 8L * 1024 * 1024;  // 8 GiB in the web and network processes
constexpr auto stop_after = 120s;                // per step
constexpr auto tail = 2s;                        // pings keep being counted this long after a step's end
constexpr const char* session_variable = "QUOREL_HOSTILE_BENCH_SESSION";

// ---- the pages ------------------------------------------------------------------------------

// Stands in for the framed clinic page. It pings through the relay every 10 ms, runs the steps the
// start page hands it ({bench: {begin: step}} / {bench: {end: name}}) and reports to its own
// server with GET /report?<JSON>, which the bench reads without the UI process's main loop.
const char* const clinic_page = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>bench clinic</title></head>
<body>
<script>
(function () {
  "use strict";
  const query = new URLSearchParams(location.search);
  const thirdOrigin = query.get("third");
  let third = null;

  function report(entry) {
    fetch("/report?" + encodeURIComponent(JSON.stringify(entry))).catch(function () {});
  }
  function tracker() { return { answers: 0, last: performance.now(), maxGap: 0 }; }
  function stats(t) {
    const open = performance.now() - t.last;
    return { answers: t.answers, maxGapMs: Math.max(t.maxGap, open), openMs: open };
  }

  let ping = tracker();
  let pingSeq = 0;
  function pinged() {
    const now = performance.now();
    ping.maxGap = Math.max(ping.maxGap, now - ping.last);
    ping.last = now;
    ping.answers++;
  }
  setInterval(function () {
    parent.postMessage({ v: 1, t: "invoke", id: "p" + (++pingSeq), cmd: "desktop_ping" }, "*");
  }, 10);
  setInterval(function () { report({ kind: "beat", who: "relay", ping: stats(ping) }); }, 1000);

  const pending = new Map();
  let seq = 0;
  function relayed(cmd, payload) {
    const id = "r" + (++seq);
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      parent.postMessage({ v: 1, t: "invoke", id: id, cmd: cmd, payload: payload }, "*");
    });
  }
  function clip(text) { text = String(text); return text.length > 300 ? text.slice(0, 300) + "..." : text; }

  let hostileDone = null;
  const steps = {
    post: function (step) {
      if (!third) return Promise.resolve({ error: "no third-party frame" });
      return new Promise(function (resolve) {
        hostileDone = resolve;
        third.contentWindow.postMessage({ post: step.post }, thirdOrigin);
      }).then(function (hostile) { return { hostile: hostile }; });
    },
    listen: function (step) {
      const start = performance.now();
      const calls = [];
      for (let i = 0; i < step.listen; i++)
        calls.push(relayed("plugin:event|listen", { event: "bench-fanout", handler: i + 1 }));
      const posted = performance.now() - start;
      return Promise.all(calls).then(function (replies) {
        const refused = replies.filter(function (r) { return !r.ok; }).map(function (r) { return clip(r.err); });
        return { listens: { ok: replies.length - refused.length, refused: refused.length,
                            refusedTexts: Array.from(new Set(refused)), postMs: posted,
                            answeredMs: performance.now() - start } };
      });
    },
    notify: function (step) {
      const start = performance.now();
      const body = "x".repeat(step.notify.chars);
      const calls = [];
      for (let i = 0; i < step.notify.count; i++) {
        const request = { title: step.name + " " + i, body: body };
        calls.push(step.notify.emit
          ? relayed("plugin:event|emit", { event: "native-notification", payload: request })
          : relayed("show_native_notification", request));
      }
      const posted = performance.now() - start;
      return Promise.all(calls).then(function (replies) {
        const refused = replies.filter(function (r) { return !r.ok; }).map(function (r) { return clip(r.err); });
        return { notify: { ok: replies.length - refused.length, refused: refused.length,
                           refusedTexts: Array.from(new Set(refused)), postMs: posted,
                           answeredMs: performance.now() - start } };
      });
    },
    emit: function (step) {
      const start = performance.now();
      let payload = "x".repeat(step.emit);
      const built = performance.now();
      const answer = relayed("plugin:event|emit", { event: "bench-fanout", payload: payload });
      const posted = performance.now();
      payload = null;
      return answer.then(function (reply) {
        return { emit: { chars: step.emit, buildMs: built - start, postMs: posted - built,
                         answeredMs: performance.now() - start, ok: reply.ok,
                         reply: clip(reply.ok ? JSON.stringify(reply.data) : reply.err) } };
      });
    }
  };

  window.addEventListener("message", function (event) {
    const data = event.data;
    if (event.source === parent) {
      if (data && data.t === "invoke-result") {
        if (typeof data.id === "string" && data.id.charAt(0) === "p") return pinged();
        const resolve = pending.get(data.id);
        if (resolve) { pending.delete(data.id); resolve(data); }
        return;
      }
      if (!data || !data.bench) return;
      if (data.bench.end) return report({ kind: "end", step: data.bench.end, relayPing: stats(ping) });
      const step = data.bench.begin;
      ping = tracker();
      const kind = Object.keys(steps).find(function (k) { return k in step; });
      steps[kind](step).then(function (result) {
        result.kind = "done";
        result.step = step.name;
        report(result);
      });
      return;
    }
    if (third && event.source === third.contentWindow && data) {
      if (data.hostileLoaded) report({ kind: "ready" });
      else if (data.hostile && hostileDone) { hostileDone(data.hostile); hostileDone = null; }
    }
  });

  if (thirdOrigin) {
    third = document.createElement("iframe");
    third.style.cssText = "width: 20px; height: 20px; border: 0";
    third.src = thirdOrigin + "/bench-third-party.html";
    document.body.appendChild(third);
  } else {
    report({ kind: "ready" });
  }
})();
</script>
</body></html>
)HTML";

// A third-party frame inside the clinic page: posts plain strings straight to the bridge's message
// handler, without the invoke key, and times its own work; or reports that it cannot see one.
const char* const third_party_page = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>bench third party</title></head>
<body>
<script>
(function () {
  "use strict";
  const MiB = 1024 * 1024;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorelShell;
  function clip(text) { text = String(text); return text.length > 300 ? text.slice(0, 300) + "..." : text; }
  window.addEventListener("message", function (event) {
    if (event.source !== parent || !event.data || !event.data.post) return;
    if (!handler || typeof handler.postMessage !== "function") {
      parent.postMessage({ hostile: { error: "the message handler is not visible to this frame" } }, "*");
      return;
    }
    const start = performance.now();
    let buildMs = 0, postMs = 0;
    const answers = [];
    for (const size of event.data.post) {
      const a = performance.now();
      let text = "x".repeat(size * MiB);
      const b = performance.now();
      let sent;
      try { sent = handler.postMessage(text); } catch (error) { sent = Promise.reject(error); }
      buildMs += b - a;
      postMs += performance.now() - b;
      text = null;
      answers.push(Promise.resolve(sent).then(
        function (reply) { return "reply " + clip(reply); },
        function (error) { return "error " + clip(error && error.message ? error.message : error); }));
    }
    const workMs = performance.now() - start;
    Promise.all(answers).then(function (texts) {
      parent.postMessage({ hostile: { posts: answers.length, buildMs: buildMs, postMs: postMs, workMs: workMs,
                                      answeredMs: performance.now() - start,
                                      replies: Array.from(new Set(texts)) } }, "*");
    });
  });
  parent.postMessage({ hostileLoaded: true }, "*");
})();
</script>
</body></html>
)HTML";

// Added to the start page once it runs: the bridge ping every 10 ms, the time the start page's
// relay spends on each window message (from the event's creation to after the relay's listener,
// which was added first), and the step hand-over to the clinic frame.
std::string start_page_script(const std::string& clinic_origin) {
    return R"JS(
(function (clinicOrigin) {
  if (window.__bench) return true;
  const invoke = window.__SHELL__.core.invoke;
  const frame = document.getElementById("quorel-app-frame").contentWindow;
  function tracker() { return { answers: 0, last: performance.now(), maxGap: 0 }; }
  function stats(t) {
    const open = performance.now() - t.last;
    return { answers: t.answers, maxGapMs: Math.max(t.maxGap, open), openMs: open };
  }
  let ping = tracker();
  function pinged() {
    const now = performance.now();
    ping.maxGap = Math.max(ping.maxGap, now - ping.last);
    ping.last = now;
    ping.answers++;
  }
  setInterval(function () { invoke("desktop_ping", {}).then(pinged, pinged); }, 10);
  setInterval(function () {
    fetch(clinicOrigin + "/report?" + encodeURIComponent(JSON.stringify({ kind: "beat", who: "bridge", ping: stats(ping) })),
          { mode: "no-cors" }).catch(function () {});
  }, 1000);
  let relay = { messages: 0, maxMs: 0 };
  window.addEventListener("message", function (event) {
    const ms = performance.now() - event.timeStamp;
    if (!(ms >= 0 && ms < 1e7)) return;
    relay.messages++;
    relay.maxMs = Math.max(relay.maxMs, ms);
  });
  window.__bench = {
    begin: function (step) {
      ping = tracker();
      relay = { messages: 0, maxMs: 0 };
      frame.postMessage({ bench: { begin: step } }, "*");
      return true;
    },
    end: function (name) {
      const result = { bridgePing: stats(ping), relayWork: relay };
      frame.postMessage({ bench: { end: name } }, "*");
      return result;
    }
  };
  return true;
})()JS" + json(clinic_origin).dump() +
           ")";
}

// ---- process figures ------------------------------------------------------------------------

long status_kib(const std::string& path, std::string_view field) {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);)
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// Every process below this one (WebKit's web and network processes), from /proc.
std::vector<pid_t> descendants() {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, ppid
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) parents.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> tree, todo{getpid()};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [pid, ppid] : parents)
            if (ppid == p) {
                tree.push_back(pid);
                todo.push_back(pid);
            }
    }
    return tree;
}

long others_rss_kib() {
    long sum = 0;
    for (pid_t pid : descendants()) sum += status_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS");
    return sum;
}

// Resets VmHWM to the current RSS.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

std::string seconds(double ms) {
    char text[32];
    if (ms < 1000) std::snprintf(text, sizeof text, "%.0f ms", ms);
    else std::snprintf(text, sizeof text, "%.2f s", ms / 1000);
    return text;
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// ---- reports from the pages -----------------------------------------------------------------

std::vector<json> reports(const HttpServer& server) {
    std::vector<json> out;
    const std::string prefix = "/report?";
    for (const auto& target : server.requests()) {
        if (!target.starts_with(prefix)) continue;
        json parsed = json::parse(percent_decode(target.substr(prefix.size())), nullptr, false);
        if (parsed.is_object()) out.push_back(std::move(parsed));
    }
    return out;
}

std::optional<json> find_report(const HttpServer& server, const std::string& kind, const std::string& step = {}) {
    for (auto& report : reports(server))
        if (report.value("kind", "") == kind && (step.empty() || report.value("step", "") == step)) return report;
    return std::nullopt;
}

// Spins the main loop until the page has sent that report, looking every 20 ms.
std::optional<json> wait_report(const HttpServer& server, const std::string& kind, const std::string& step,
                                std::chrono::milliseconds timeout) {
    std::optional<json> found;
    auto next = Clock::now();
    iterate_until(
        [&] {
            if (Clock::now() < next) return false;
            next = Clock::now() + 20ms;
            return (found = find_report(server, kind, step)).has_value();
        },
        timeout);
    return found;
}

// The longest time this process's main loop went without running a 5 ms timer; readable from
// any thread.
class MainLoopStall {
public:
    MainLoopStall() : source_(g_timeout_add(5, tick, this)) {}
    ~MainLoopStall() { g_source_remove(source_); }
    void reset() {
        last_ = Clock::now();
        max_ms_ = 0;
    }
    double max_ms() const { return std::max(max_ms_.load(), ms_since(last_.load())); }

private:
    static gboolean tick(gpointer self) {
        auto* me = static_cast<MainLoopStall*>(self);
        me->max_ms_ = std::max(me->max_ms_.load(), ms_since(me->last_.load()));
        me->last_ = Clock::now();
        return G_SOURCE_CONTINUE;
    }
    std::atomic<Clock::time_point> last_ = Clock::now();
    std::atomic<double> max_ms_ = 0;
    guint source_;
};

// ---- the safety stop ------------------------------------------------------------------------

// Samples this process and the ones below it off the main thread (which a step may block), and
// ends the run at 6 GiB of RSS (8 GiB in the processes below it) or after 120 s in one step.
class Watchdog {
public:
    Watchdog(const HttpServer& server, std::string scenario, const MainLoopStall& stall)
        : server_(server), scenario_(std::move(scenario)), stall_(stall), thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void begin_step(std::string name) {
        std::lock_guard guard(lock_);
        step_ = std::move(name);
        start_ = Clock::now();
        others_peak_ = 0;
        threads_peak_ = 0;
        beats_ = {};
    }
    long others_peak() {
        std::lock_guard guard(lock_);
        return others_peak_;
    }
    long threads_peak() {
        std::lock_guard guard(lock_);
        return threads_peak_;
    }

private:
    struct Beat {
        json ping;
        Clock::time_point seen{};
    };

    void run() {
        auto next_slow = Clock::now();
        std::unique_lock guard(lock_);
        while (!wake_.wait_for(guard, 20ms, [&] { return done_; })) {
            const long rss = self_status("VmRSS");
            threads_peak_ = std::max(threads_peak_, self_status("Threads"));
            const auto now = Clock::now();
            if (now >= next_slow) {
                next_slow = now + 250ms;
                guard.unlock();
                const long others = others_rss_kib();
                const auto all = reports(server_);
                guard.lock();
                others_peak_ = std::max(others_peak_, others);
                for (const auto& report : all) {
                    if (report.value("kind", "") != "beat") continue;
                    Beat& beat = report["who"] == "relay" ? beats_[0] : beats_[1];
                    if (beat.ping != report["ping"]) beat = {report["ping"], now};
                }
            }
            if (step_.empty()) continue;
            if (rss >= stop_rss_kib) stop(rss, "the 6 GiB bound of the UI process");
            if (others_peak_ >= stop_others_rss_kib) stop(rss, "the 8 GiB bound of the other processes");
            if (now - start_ >= stop_after) stop(rss, "the 120 s bound");
        }
    }

    [[noreturn]] void stop(long rss, const char* bound) {
        std::cout << "  stopped at " << mib(rss) << " RSS of the UI process (peak " << mib(self_status("VmHWM"))
                  << "), " << seconds(ms_since(start_)) << " into step \"" << step_ << "\" of " << scenario_ << " ("
                  << bound << "); other processes peaked at "
                  << mib(others_peak_) << "\n";
        std::cout << "    UI process: main loop stalled up to " << seconds(stall_.max_ms()) << "; threads peaked at "
                  << threads_peak_ << "\n";
        const char* names[] = {"relayed desktop_ping (web process)", "bridge desktop_ping (UI process)"};
        for (int i = 0; i < 2; ++i) {
            const Beat& beat = beats_[i];
            if (beat.ping.is_null()) {
                std::cout << "    " << names[i] << ": no report during the step\n";
                continue;
            }
            std::cout << "    " << names[i] << ": last report " << seconds(ms_since(beat.seen))
                      << " before the stop: " << beat.ping["answers"] << " answers, longest gap so far "
                      << seconds(beat.ping["maxGapMs"].get<double>()) << "\n";
        }
        std::cout.flush();
        std::_Exit(0);
    }

    const HttpServer& server_;
    const std::string scenario_;
    const MainLoopStall& stall_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string step_;
    Clock::time_point start_ = Clock::now();
    long others_peak_ = 0;
    long threads_peak_ = 0;
    std::array<Beat, 2> beats_;
    std::thread thread_;
};

// ---- scenarios ------------------------------------------------------------------------------

struct Step {
    std::string name;
    json action;  // handed to the clinic page: {post: [MiB...]} | {listen: n} | {emit: chars}
};

struct Scenario {
    std::string name;
    bool third_party;
    std::vector<Step> steps;
    bool hung_server = false;  // the notification server answers only once a step's requests are in
};

// Just under the argument bound once the title and the JSON around the body are added.
constexpr int notify_body_chars = 1024 * 1024 - 256;

std::vector<Scenario> scenarios() {
    const Step notify_calls{"1200 show_native_notification calls",
                            {{"notify", {{"count", 1200}, {"chars", notify_body_chars}}}}};
    const Step notify_emits{"1200 native-notification emits",
                            {{"notify", {{"count", 1200}, {"chars", notify_body_chars}, {"emit", true}}}}};
    return {
        {"keyless",
         true,
         {{"post 1 x 64 MiB", {{"post", {64}}}},
          {"post 1 x 256 MiB", {{"post", {256}}}},
          {"post 10 x 64 MiB", {{"post", std::vector<int>(10, 64)}}}}},
        {"fanout",
         false,
         {{"listen x 1000", {{"listen", 1000}}},
          {"emit 1023 KiB", {{"emit", 1024 * 1024 - 1024}}},
          {"emit 10 MiB", {{"emit", 10 * 1024 * 1024}}}}},
        {"notify", false, {notify_calls, notify_emits}, true},
        {"notify-calls", false, {notify_calls}, true},
        {"notify-emits", false, {notify_emits}, true},
    };
}

void print_ping(const char* what, const json& ping) {
    std::cout << "    " << what << ": " << ping["answers"] << " answers, longest gap "
              << seconds(ping["maxGapMs"].get<double>()) << "\n";
}

void print_page_work(const json& done) {
    if (done.contains("hostile")) {
        const json& h = done["hostile"];
        if (h.contains("error")) {
            std::cout << "    third-party frame: " << h["error"].get<std::string>() << "\n";
            return;
        }
        std::cout << "    third-party frame's own work: " << seconds(h["workMs"].get<double>()) << " (building "
                  << seconds(h["buildMs"].get<double>()) << ", posting " << seconds(h["postMs"].get<double>())
                  << " for " << h["posts"] << " posts); all answered after "
                  << seconds(h["answeredMs"].get<double>()) << "\n";
        for (const auto& reply : h["replies"]) std::cout << "      answer: " << reply.get<std::string>() << "\n";
    }
    if (done.contains("listens")) {
        const json& l = done["listens"];
        std::cout << "    listens: " << l["ok"] << " accepted, " << l["refused"] << " refused "
                  << l["refusedTexts"].dump() << "; posted in " << seconds(l["postMs"].get<double>())
                  << ", all answered after " << seconds(l["answeredMs"].get<double>()) << "\n";
    }
    if (done.contains("notify")) {
        const json& n = done["notify"];
        std::cout << "    requests: " << n["ok"] << " accepted by the relay, " << n["refused"] << " refused "
                  << n["refusedTexts"].dump() << "; posted in " << seconds(n["postMs"].get<double>())
                  << ", all answered after " << seconds(n["answeredMs"].get<double>()) << "\n";
    }
    if (done.contains("emit")) {
        const json& e = done["emit"];
        std::cout << "    clinic page's own work: building " << seconds(e["buildMs"].get<double>()) << ", posting "
                  << seconds(e["postMs"].get<double>()) << "; emit answered after "
                  << seconds(e["answeredMs"].get<double>()) << ": " << (e["ok"] == true ? "ok " : "refused ")
                  << e["reply"].get<std::string>() << "\n";
    }
}

// Counts the outcome lines of the notifications of one step.
struct NotifyOutcome {
    std::size_t shown = 0, commands_ok = 0, commands_failed = 0, events_failed = 0;
};

NotifyOutcome notify_outcome(const StderrCapture& log) {
    return {log.count("[Quorel ERP] notification shown via "), log.count("[Quorel ERP] show_native_notification ok"),
            log.count("[Quorel ERP] show_native_notification failed"),
            log.count("[Quorel ERP] native-notification event failed")};
}

int run_scenario(const Scenario& scenario) {
    // The server's calls and the app's log lines stay out of the figures' way.
    std::optional<NotificationServerProcess> server;
    std::optional<StderrCapture> log;
    if (scenario.hung_server) {
        server.emplace();
        log.emplace();
    }
    HttpServer clinic(fixtures_dir / "start_page");
    clinic.add_page("/bench-clinic.html", clinic_page);
    HttpServer third(fixtures_dir / "start_page", "127.0.0.2");
    third.add_page("/bench-third-party.html", third_party_page);
    std::string clinic_url = clinic.origin() + "/bench-clinic.html";
    if (scenario.third_party) clinic_url += "?third=" + escaped(third.origin());

    HarnessOptions options;
    options.adjust_context = [&](context::AppContext& ctx) {
        // The development policy lets the start page frame http://127.0.0.1.
        ctx.settings.security_policy = ctx.settings.dev_security_policy;
        ctx.settings.windows.at(0).url = "index.html?clinicUrl=" + escaped(clinic_url);
    };
    options.setup_hook = setup_desktop_shell;
    ShellHarness harness(options);
    if (!harness.launch_error().empty()) {
        std::cout << scenario.name << ": launch failed: " << harness.launch_error() << std::endl;
        return 1;
    }
    WebKitWebView* view = harness.web_view();
    if (!harness.wait_for_load() || !wait_report(clinic, "ready", {}, 30s)) {
        std::cout << scenario.name << ": the start page and its frames did not load" << std::endl;
        return 1;
    }
    const auto installed = evaluate_script(view, start_page_script(clinic.origin()));
    if (!installed || !*installed) {
        std::cout << scenario.name << ": the start page's pinger did not start: "
                  << (installed ? installed->error() : "time-out") << std::endl;
        return 1;
    }

    MainLoopStall stall;
    Watchdog watchdog(clinic, scenario.name, stall);
    harness.run_for(2s);  // pings settle in
    const long baseline = self_status("VmRSS");
    const bool peak_resets = reset_peak();
    std::cout << scenario.name << ": UI process baseline " << mib(baseline) << " RSS, other processes "
              << mib(others_rss_kib()) << (peak_resets ? "" : " (VmHWM cannot be reset: peaks are since start)")
              << std::endl;

    long scenario_peak = baseline;
    for (const Step& step : scenario.steps) {
        const long at_start = self_status("VmRSS");
        const NotifyOutcome step_start = log ? notify_outcome(*log) : NotifyOutcome{};
        reset_peak();
        stall.reset();
        watchdog.begin_step(step.name);
        json action = step.action;
        action["name"] = step.name;
        const auto start = Clock::now();
        const auto begun = evaluate_script(view, "__bench.begin(" + action.dump() + ")", stop_after);
        const std::optional<json> done = wait_report(clinic, "done", step.name, stop_after);
        const double wall_ms = ms_since(start);
        if (!begun || !*begun || !done) {
            std::cout << "  step \"" << step.name << "\" did not finish"
                      << (begun && !*begun ? ": " + begun->error() : std::string()) << std::endl;
            return 1;
        }
        std::optional<long> after_release;
        std::optional<double> drain_ms;
        NotifyOutcome outcome;
        if (server) {
            // Hung while the page's requests are in; then it answers, and what waits drains.
            harness.run_for(5s);
            server->release();
            const auto released = Clock::now();
            std::size_t ended = 0, last = ~std::size_t{0};
            auto still = Clock::now();
            while (Clock::now() - released < stop_after) {
                harness.run_for(500ms);
                const NotifyOutcome now = notify_outcome(*log);
                ended = now.shown + now.commands_failed + now.events_failed;
                if (ended != last) {
                    last = ended;
                    still = Clock::now();
                } else if (Clock::now() - still > 5s) {
                    break;
                }
            }
            drain_ms = std::chrono::duration<double, std::milli>(still - released).count();
            const NotifyOutcome now = notify_outcome(*log);
            const NotifyOutcome& before = step_start;
            outcome = {now.shown - before.shown, now.commands_ok - before.commands_ok,
                       now.commands_failed - before.commands_failed, now.events_failed - before.events_failed};
            harness.run_for(30s);
            after_release = self_status("VmRSS");
        } else {
            harness.run_for(tail);
        }
        const auto ended = evaluate_script(view, "__bench.end(" + json(step.name).dump() + ")", stop_after);
        const std::optional<json> end = wait_report(clinic, "end", step.name, stop_after);
        const long peak = self_status("VmHWM");
        scenario_peak = std::max(scenario_peak, peak);

        std::cout << "  step \"" << step.name << "\": " << seconds(wall_ms) << " wall (to the page's last answer)\n";
        std::cout << "    UI process: peak " << mib(peak) << " RSS, +" << mib(peak - baseline)
                  << " over the baseline (" << mib(at_start) << " at the step's start); main loop stalled up to "
                  << seconds(stall.max_ms()) << "\n";
        std::cout << "    other processes (web, network): peak " << mib(watchdog.others_peak()) << " RSS (sampled)\n";
        std::cout << "    UI process threads: peak " << watchdog.threads_peak() << " (sampled every 20 ms)\n";
        if (after_release) {
            std::cout << "    server released: every request ended within " << seconds(*drain_ms)
                      << "; 30 s later the UI process has " << mib(*after_release) << " RSS, "
                      << (*after_release >= baseline ? "+" : "-") << mib(std::labs(*after_release - baseline))
                      << " from the baseline\n";
        }
        if (end) print_ping("relayed desktop_ping, answered by the start page", (*end)["relayPing"]);
        if (ended && *ended) {
            const json bridge = json::parse(**ended);
            print_ping("desktop_ping through the bridge (UI process)", bridge["bridgePing"]);
            std::cout << "    start page's relay: longest handling of one window message "
                      << seconds(bridge["relayWork"]["maxMs"].get<double>()) << "\n";
        }
        print_page_work(*done);
        if (server) {
            std::cout << "    log: " << outcome.shown << " shown, " << outcome.commands_ok << " calls ok, "
                      << outcome.commands_failed << " calls failed, " << outcome.events_failed
                      << " event failure lines (the server had received " << server->received() << " in all)\n";
            server->hold();
        }
        std::cout.flush();
    }
    std::cout << scenario.name << ": UI process peak " << mib(scenario_peak) << " RSS, +"
              << mib(scenario_peak - baseline) << " over the baseline" << std::endl;
    return 0;
}

int run_in_sessions(const std::vector<std::string>& names) {
    const std::string session = (source_dir / "tests/integration/in-session").string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int status = 0;
    for (const auto& name : names) {
        std::cout.flush();
        const pid_t child = fork();
        if (child == 0) {
            const std::string variable = std::string(session_variable) + "=1";
            execl(session.c_str(), session.c_str(), "env", variable.c_str(), self.c_str(), name.c_str(), nullptr);
            _exit(127);
        }
        int child_status = 0;
        waitpid(child, &child_status, 0);
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
            std::cout << name << ": ended abnormally (status " << child_status << ")" << std::endl;
            status = 1;
        }
    }
    return status;
}

}  // namespace
}  // namespace quorel::test

int main(int argc, char** argv) {
    using namespace quorel::test;
    std::vector<std::string> names(argv + 1, argv + argc);
    const auto all = scenarios();
    if (names.empty()) names = {"keyless", "fanout", "notify"};
    for (const auto& name : names)
        if (std::none_of(all.begin(), all.end(), [&](const Scenario& s) { return s.name == name; })) {
            std::cerr << "usage: hostile_page [keyless] [fanout] [notify] [notify-calls] [notify-emits]" << std::endl;
            return 2;
        }
    const char* in_session = std::getenv(session_variable);
    if (!in_session || std::string(in_session) != "1") return run_in_sessions(names);
    if (names.size() != 1) return run_in_sessions(names);
    for (const auto& scenario : all)
        if (scenario.name == names[0]) return run_scenario(scenario);
    return 2;
}
