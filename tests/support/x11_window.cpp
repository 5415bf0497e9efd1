/*
 * Keeps its own Xlib connection for looking at and driving another process's top-level windows.
 * Connection holds the display and four atoms interned once in the constructor; every method
 * reaches the server through it. Window lookup scans the root window's direct children by title,
 * skipping override-redirect and transient windows, while focus checks climb from the focused
 * window through its parents. Input goes through XTest fake motion, button and key events, and
 * closing is asked for with a WM_DELETE_WINDOW client message. The installed error handler is
 * process-wide, so X errors anywhere in the process are ignored after construction.
 */
#include "support/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quorel::test {
namespace {

// Windows of the other process may go at any time; Xlib's default handler would end this one.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Lets unique_ptr release Xlib-allocated buffers (property data, names, child lists) with XFree on
// every return path.
template <class T>
struct XFreeDeleter {
    void operator()(T* p) const { XFree(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter<T>>;

}  // namespace

struct X11Display::Connection {
    Display* display = nullptr;
    Atom net_wm_name = None;
    Atom utf8_string = None;
    Atom wm_protocols = None;
    Atom wm_delete_window = None;

    // Tries _NET_WM_NAME as UTF-8 first, reading up to 1024 32-bit units, then falls back to
    // WM_NAME through XFetchName; nullopt when neither is readable.
    std::optional<std::string> title_of(Window window) const {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8_string, &type, &format, &count,
                               &after, &raw) == Success &&
            raw) {
            // Taken before the type check so the buffer is freed even when the property has the
            // wrong type.
            XPtr<unsigned char> data(raw);
            // Built with an explicit length, since for format 8 the count is in bytes.
            if (type == utf8_string && format == 8) return std::string(reinterpret_cast<char*>(raw), count);
        }
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            XPtr<char> owned(name);
            return std::string(name);
        }
        return std::nullopt;
    }

    // Searches only the direct children of parent, not deeper, and returns the first match;
    // windows whose attributes cannot be read, such as ones already gone, are skipped.
    std::optional<Window> find(Window parent, const std::string& title) const {
        Window root = None, parent_of = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return std::nullopt;
        XPtr<Window> owned(children);
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.override_redirect) continue;
            // A dialog of the window may carry the same title.
            Window transient_for = None;
            // Any window with a WM_TRANSIENT_FOR hint is skipped, whatever window it names.
            if (XGetTransientForHint(display, children[i], &transient_for)) continue;
            if (title_of(children[i]) == title) return children[i];
        }
        return std::nullopt;
    }
};

X11Display::X11Display() : connection_(std::make_unique<Connection>()) {
    XSetErrorHandler(ignore_x_error);
    connection_->display = XOpenDisplay(nullptr);
    if (!connection_->display) throw std::runtime_error("cannot open X display");
    // With only_if_exists False the atoms are created if the server lacks them, so they are never
    // None.
    auto intern = [&](const char* name) { return XInternAtom(connection_->display, name, False); };
    connection_->net_wm_name = intern("_NET_WM_NAME");
    connection_->utf8_string = intern("UTF8_STRING");
    connection_->wm_protocols = intern("WM_PROTOCOLS");
    connection_->wm_delete_window = intern("WM_DELETE_WINDOW");
}

X11Display::~X11Display() {
    if (connection_->display) XCloseDisplay(connection_->display);
}

std::optional<X11WindowId> X11Display::find_window(const std::string& title) {
    // Without a window manager GTK's top-level windows are children of the root window.
    return connection_->find(DefaultRootWindow(connection_->display), title);
}

std::optional<X11WindowId> X11Display::wait_for_window(const std::string& title, bool viewable,
                                                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto window = find_window(title);
        // A window that is found but in the other state keeps the loop going. One that disappears
        // is no longer found, so waiting for viewable false ends in nullopt at the deadline.
        if (window && is_viewable(*window) == viewable) return window;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Sleeps the thread without running any event loop, so the caller's GLib events are not
        // handled meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool X11Display::is_viewable(X11WindowId window) {
    XWindowAttributes attributes{};
    // A window that no longer exists yields false because the attribute query fails.
    return XGetWindowAttributes(connection_->display, window, &attributes) &&
           attributes.map_state == IsViewable;
}

bool X11Display::has_focus(X11WindowId window) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(connection_->display, &focus, &revert);
    Window root = DefaultRootWindow(connection_->display);
    // None and PointerRoot mean no window holds the focus; the climb stops at the root, so focus
    // on any descendant of window counts.
    while (focus != None && focus != PointerRoot && focus != root) {
        if (focus == window) return true;
        Window root_of = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(connection_->display, focus, &root_of, &parent, &children, &count)) return false;
        XPtr<Window> owned(children);
        focus = parent;
    }
    return false;
}

void X11Display::drop_focus() {
    // Focus follows the pointer afterwards, and reverts to that if a focused window goes away.
    XSetInputFocus(connection_->display, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Waits until the server has applied the change, so a following has_focus sees it.
    XSync(connection_->display, False);
}

void X11Display::click(X11WindowId window, int x, int y) {
    Display* display = connection_->display;
    int root_x = 0, root_y = 0;
    Window child = None;
    // XTest motion uses root coordinates, so the point is translated; a window at (100, 50) on the
    // root turns click(10, 20) into (110, 70).
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    // Press and release follow at once with no delay between them.
    XTestFakeButtonEvent(display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    XSync(display, False);
}

std::vector<std::pair<X11WindowId, std::string>> X11Display::transients_of(X11WindowId parent) {
    Display* display = connection_->display;
    std::vector<std::pair<X11WindowId, std::string>> found;
    Window root = None, parent_of = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only the root window's direct children are scanned.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent_of, &children, &count)) return found;
    XPtr<Window> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        Window transient_for = None;
        XWindowAttributes attributes{};
        // The hint must name parent exactly; transients of its transients are not included.
        if (!XGetTransientForHint(display, children[i], &transient_for) || transient_for != parent) continue;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.override_redirect ||
            attributes.map_state != IsViewable)
            continue;
        // A transient without any readable title is listed with an empty string.
        found.emplace_back(children[i], connection_->title_of(children[i]).value_or(""));
    }
    return found;
}

// Splits keys at '+' and resolves each name with XStringToKeysym after mapping alt, ctrl and shift
// to their left keys; "ctrl+shift+Tab" becomes Control_L, Shift_L, Tab.
void X11Display::press(const std::string& keys) {
    Display* display = connection_->display;
    std::vector<KeyCode> codes;
    std::size_t start = 0;
    for (;;) {
        const auto plus = keys.find('+', start);
        std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (name == "alt") name = "Alt_L";
        else if (name == "ctrl") name = "Control_L";
        else if (name == "shift") name = "Shift_L";
        const KeySym symbol = XStringToKeysym(name.c_str());
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        // Every name is resolved before any event is sent, so an unknown name throws without
        // leaving a key held down.
        if (code == 0) throw std::runtime_error("no key " + name);
        codes.push_back(code);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    // Releases in reverse order, so modifiers stay held until the last key is up.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

void X11Display::type(const std::string& text) {
    // A space becomes the keysym name "space"; any other character is passed on as a one-character
    // name.
    for (char c : text) press(c == ' ' ? std::string("space") : std::string(1, c));
}

void X11Display::request_close(X11WindowId window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = connection_->wm_protocols;
    event.xclient.format = 32;
    // data.l[0] names the protocol and data.l[1] carries the timestamp.
    event.xclient.data.l[0] = static_cast<long>(connection_->wm_delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask and no propagation, the event goes to the client that created the window.
    XSendEvent(connection_->display, window, False, NoEventMask, &event);
    // Flushes the request out without waiting for the server to process it.
    XFlush(connection_->display);
}

}  // namespace quorel::test
