#pragma once
// Looks at another process's top-level windows the way a window manager would, over its own
// Xlib connection to $DISPLAY.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorel::test {

using X11WindowId = unsigned long;

class X11Display {
public:
    // Throws std::runtime_error when $DISPLAY cannot be opened.
    X11Display();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // A managed top-level window (not override-redirect, not transient for another) whose title
    // is exactly `title`.
    std::optional<X11WindowId> find_window(const std::string& title);
    // Polls until such a window exists and is (or is not) viewable.
    std::optional<X11WindowId> wait_for_window(const std::string& title, bool viewable,
                                               std::chrono::milliseconds timeout);

    bool is_viewable(X11WindowId window);
    // Whether the keyboard focus is on the window or inside it.
    bool has_focus(X11WindowId window);
    // Puts the keyboard focus on no window, as a click on the desktop would.
    void drop_focus();
    // A real left click at (x, y) inside the window, through the X server's test extension.
    void click(X11WindowId window, int x, int y);
    // Managed top-level windows that are transient for `parent` and viewable, with their titles.
    std::vector<std::pair<X11WindowId, std::string>> transients_of(X11WindowId parent);
    // A real key press and release through the X server's test extension, to the window that has
    // the keyboard focus. `keys` is a key name ("Escape", "Return", "a") optionally preceded by
    // modifiers ("alt+d", "ctrl+shift+Tab").
    void press(const std::string& keys);
    // Presses each character of `text` (lower-case letters, digits and blanks) in turn.
    void type(const std::string& text);
    // The close request of a window manager: a WM_PROTOCOLS client message with WM_DELETE_WINDOW.
    void request_close(X11WindowId window);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace quorel::test
