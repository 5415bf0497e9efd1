#pragma once
// What becomes of the dialogs a page asks for (script dialogs and print requests): one is on
// screen at a time, a few wait, the rest are answered at once as dismissed. From the page's
// second dialog on, the user is offered to stop them; once stopped, every further one is
// answered at once as dismissed until a new page starts.
#include "base/page_bounds.hpp"

#include <cstddef>

namespace quorel::shell {

class PageDialogs {
public:
    enum class Verdict {
        show,            // on screen now
        show_with_stop,  // on screen now, offering to stop the page's dialogs
        wait,            // waits for the one on screen
        dismiss,         // answered at once as dismissed
    };

    // A page asks for a dialog.
    Verdict ask() {
        if (stopped_) return Verdict::dismiss;
        if (!on_screen_) return put_on_screen();
        if (waiting_ < bounds::max_waiting_script_dialogs) {
            ++waiting_;
            return Verdict::wait;
        }
        return Verdict::dismiss;
    }

    // The dialog on screen was closed, with the user's choice to stop the page's dialogs.
    // True when this choice stops them (the caller logs it once).
    bool closed(bool stop_page) {
        on_screen_ = false;
        const bool stops = stop_page && !stopped_;
        stopped_ = stopped_ || stop_page;
        return stops;
    }

    // What becomes of the dialog that has waited longest, now that none is on screen.
    Verdict next() {
        if (waiting_ == 0 || on_screen_) return Verdict::wait;
        --waiting_;
        return stopped_ ? Verdict::dismiss : put_on_screen();
    }

    // A new page: it has shown nothing and may show dialogs again. The caller answers what was
    // on screen or waiting.
    void page_started() { *this = PageDialogs(); }

private:
    Verdict put_on_screen() {
        on_screen_ = true;
        return ++shown_ >= 2 ? Verdict::show_with_stop : Verdict::show;
    }

    bool on_screen_ = false;
    bool stopped_ = false;
    std::size_t waiting_ = 0;
    std::size_t shown_ = 0;
};

}  // namespace quorel::shell
