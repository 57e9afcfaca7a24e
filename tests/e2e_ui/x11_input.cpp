// XTest input and window lookup for the interface tests (see x11_input.hpp).
#include "e2e_ui/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tolvarin::e2e_ui {
namespace {

struct CloseDisplay {
    // unique_ptr calls this only for a non-null pointer, so a failed XOpenDisplay never reaches
    // XCloseDisplay.
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// Windows come and go while the tree is walked (a menu, a closing window): a request about one
// that is gone fails, and Xlib's default handler would end the test program for it.
int ignore_error(Display*, XErrorEvent*) {
    // Xlib ignores the returned value. The failed call itself then reports zero, which the tree
    // walks below check; a request without a reply, such as a resize, fails unnoticed.
    return 0;
}

// The callers that use the connection open one per call and close it on return, so they must test
// for null first. A null name means the display comes from the DISPLAY variable.
DisplayPtr open_display() {
    // The handler is global to the process, so it can be set before there is a connection, and
    // setting it again changes nothing.
    XSetErrorHandler(&ignore_error);
    DisplayPtr d(XOpenDisplay(nullptr));
    // A key whose release the loaded server takes long to reach would otherwise repeat and
    // type its letter twice; the display is the test run's own.
    if (d) XAutoRepeatOff(d.get());
    return d;
}

// Reads exactly one 32-bit value: the length of 1 counts 32-bit units. A missing property, another
// type or another item count gives nullopt.
std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &actual,
                           &format, &count, &after, &data) != Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<unsigned long> value;
    // Xlib hands format 32 data over as an array of unsigned long, even where long has 64 bits, so
    // the cast must be to that type and not to a 32-bit integer.
    if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
}

// Every top-level window below the root (with or without a window manager, the client window
// is at most a frame deep), searched for the mapped windows of `pid`; `area` is the size of the
// one found.
void find_windows(Display* d, Window parent, pid_t pid, int depth, std::optional<Window>& found,
                  long& area) {
    // `found` and `area` are carried through the whole recursion, so a window replaces the best
    // one so far only if it is strictly larger; of equal ones the first stays. The caller must
    // start with `area` at 0.
    Window root_return = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        // IsViewable also requires mapped ancestors, so skipping an unmapped window together with
        // its subtree loses no candidate.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
        auto owner = cardinal_property(d, children[i], "_NET_WM_PID");
        // A window of the process that is 100 pixels wide or less is no candidate, but its
        // children are still searched. A match is not searched any deeper.
        if (owner && static_cast<pid_t>(*owner) == pid && attrs.width > 100) {
            const long size = static_cast<long>(attrs.width) * attrs.height;
            if (size > area) {
                area = size;
                found = children[i];
            }
        } else if (depth > 0) {
            find_windows(d, children[i], pid, depth - 1, found, area);
        }
    }
    if (children) XFree(children);
}

// The main window of `pid`: of its mapped windows the largest (a panel window of the same
// process, such as the approval panel, is smaller).
std::optional<Window> find_window(Display* d, Window parent, pid_t pid, int depth) {
    // With a depth of 2 the walk covers three levels below the root. Of an 800x600 window (480000)
    // and a 300x200 one (60000) the first is returned, whatever order the tree lists them in.
    std::optional<Window> found;
    long area = 0;
    find_windows(d, parent, pid, depth, found, area);
    return found;
}

// Returns false, with nothing pressed, when no key of the current layout yields the symbol.
bool key_stroke(Display* d, KeySym sym, bool control, bool shift) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    // A character on the shifted level of its key needs Shift.
    if (!shift && XkbKeycodeToKeysym(d, code, 0, 0) != sym &&
        XkbKeycodeToKeysym(d, code, 0, 1) == sym)
        shift = true;
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode shft = XKeysymToKeycode(d, XK_Shift_L);
    // Modifiers go down before the key and come up after it, so the key event carries them and
    // none stays held for the next stroke.
    if (control) XTestFakeKeyEvent(d, ctrl, True, 0);
    if (shift) XTestFakeKeyEvent(d, shft, True, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    if (shift) XTestFakeKeyEvent(d, shft, False, 0);
    if (control) XTestFakeKeyEvent(d, ctrl, False, 0);
    XSync(d, False);
    return true;
}

KeySym keysym_of(char c) {
    switch (c) {
        case '\n':
            return XK_Return;
        case '\t':
            return XK_Tab;
        case ' ':
            return XK_space;
        default:
            break;
    }
    // Latin-1 keysyms equal their character codes.
    return static_cast<KeySym>(static_cast<unsigned char>(c));
}

}  // namespace

std::optional<ScreenPoint> window_origin(pid_t pid) {
    auto d = open_display();
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d.get());
    auto window = find_window(d.get(), root, pid, 2);
    if (!window) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // A window's own position is relative to its parent, which may be a window manager's frame.
    // Translating its corner (0, 0) to the root gives the place on the screen.
    if (!XTranslateCoordinates(d.get(), *window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return ScreenPoint{x, y};
}

// The width is returned in x and the height in y, without any frame around the window.
std::optional<ScreenPoint> window_size(pid_t pid) {
    auto d = open_display();
    if (!d) return std::nullopt;
    auto window = find_window(d.get(), DefaultRootWindow(d.get()), pid, 2);
    XWindowAttributes attrs;
    if (!window || !XGetWindowAttributes(d.get(), *window, &attrs)) return std::nullopt;
    return ScreenPoint{attrs.width, attrs.height};
}

// True means that the request was sent, not that the window has the size: a window manager may
// adjust or delay it. Both values must be positive, as the casts would turn a negative one into a
// huge size.
bool resize_window(pid_t pid, int width, int height) {
    auto d = open_display();
    if (!d) return false;
    auto window = find_window(d.get(), DefaultRootWindow(d.get()), pid, 2);
    if (!window) return false;
    XResizeWindow(d.get(), *window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d.get(), False);
    return true;
}

bool click_at(ScreenPoint at) {
    auto d = open_display();
    if (!d) return false;
    // Button events carry no position and act where the pointer is, so the motion comes first.
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(d.get(), -1, at.x, at.y, 0);
    XTestFakeButtonEvent(d.get(), 1, True, 0);
    XTestFakeButtonEvent(d.get(), 1, False, 0);
    XSync(d.get(), False);
    return true;
}

bool drag_to(ScreenPoint from, ScreenPoint to, int button, bool alt) {
    auto d = open_display();
    if (!d) return false;
    const auto held = static_cast<unsigned>(button);
    const KeyCode alt_key = XKeysymToKeycode(d.get(), XK_Alt_L);
    // Checked before anything is pressed, so this failure leaves no key or button held.
    if (alt && alt_key == 0) return false;
    // The pace of a quick hand: the toolkit sees a press, a run of motions and a pause over the
    // target before the release, as the drag protocol expects between its messages.
    constexpr int kSteps = 24;
    constexpr auto kStepPause = std::chrono::milliseconds(15);
    constexpr auto kHover = std::chrono::milliseconds(300);
    XTestFakeMotionEvent(d.get(), -1, from.x, from.y, 0);
    // Alt must be down before the button for the press to count as an Alt drag, and below it is
    // released only after the button.
    if (alt) XTestFakeKeyEvent(d.get(), alt_key, True, 0);
    XTestFakeButtonEvent(d.get(), held, True, 0);
    XSync(d.get(), False);
    for (int i = 1; i <= kSteps; ++i) {
        std::this_thread::sleep_for(kStepPause);
        // Multiplying before dividing makes the last step land on the target: for a distance of
        // -160, step 1 moves -6 and step 24 exactly -160. Dividing first would give -6 * 24 =
        // -144.
        XTestFakeMotionEvent(d.get(), -1, from.x + (to.x - from.x) * i / kSteps,
                             from.y + (to.y - from.y) * i / kSteps, 0);
        // Sends each motion before the next pause; left in Xlib's buffer, the motions could reach
        // the server in one burst.
        XSync(d.get(), False);
    }
    std::this_thread::sleep_for(kHover);
    // One more motion after the pause, a pixel to the right, gives a real change of position over
    // the target. The button is therefore released at to.x + 1.
    XTestFakeMotionEvent(d.get(), -1, to.x + 1, to.y, 0);
    XSync(d.get(), False);
    std::this_thread::sleep_for(kHover);
    XTestFakeButtonEvent(d.get(), held, False, 0);
    if (alt) XTestFakeKeyEvent(d.get(), alt_key, False, 0);
    XSync(d.get(), False);
    return true;
}

bool type_text(const std::string& text) {
    auto d = open_display();
    if (!d) return false;
    for (char c : text) {
        // Stops at the first character without a key; those before it have already been typed.
        if (!key_stroke(d.get(), keysym_of(c), false, false)) return false;
    }
    return true;
}

bool press_key(const std::string& keysym, bool control, bool shift) {
    auto d = open_display();
    if (!d) return false;
    // The name is written without the XK_ prefix, such as "Return"; an unknown one gives NoSymbol.
    const KeySym sym = XStringToKeysym(keysym.c_str());
    return sym != NoSymbol && key_stroke(d.get(), sym, control, shift);
}

namespace {

// Prefers the UTF-8 title and falls back to the older WM_NAME when that property is absent. The
// length of 256 counts 32-bit units, so at most 1024 bytes are read.
std::optional<std::string> window_title(Display* d, Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, utf8,
                           &actual, &format, &count, &after, &data) == Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

// Unlike the search by process, this takes the first exact match in depth-first order, whatever
// its size or owner. The loop ends on a match instead of returning, so that the child list is
// still freed.
std::optional<Window> find_titled(Display* d, Window parent, const std::string& title, int depth) {
    Window root_return = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
        // A window without a title gives nullopt, which equals no string, not even an empty one.
        if (window_title(d, children[i]) == title) {
            found = children[i];
        } else if (depth > 0) {
            found = find_titled(d, children[i], title, depth - 1);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool press_key_alt(const std::string& keysym) {
    auto d = open_display();
    if (!d) return false;
    const KeySym sym = XStringToKeysym(keysym.c_str());
    const KeyCode alt = XKeysymToKeycode(d.get(), XK_Alt_L);
    if (sym == NoSymbol || alt == 0) return false;
    XTestFakeKeyEvent(d.get(), alt, True, 0);
    const bool pressed = key_stroke(d.get(), sym, false, false);
    // Released even if the stroke failed, as Alt would otherwise stay down for later input.
    XTestFakeKeyEvent(d.get(), alt, False, 0);
    XSync(d.get(), False);
    return pressed;
}

// The clicks follow each other without a pause, so a count of 2 can arrive as a double click. A
// count of 0 only moves the pointer.
bool click_button_at(ScreenPoint at, int button, int count) {
    auto d = open_display();
    if (!d) return false;
    XTestFakeMotionEvent(d.get(), -1, at.x, at.y, 0);
    for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(d.get(), static_cast<unsigned>(button), True, 0);
        XTestFakeButtonEvent(d.get(), static_cast<unsigned>(button), False, 0);
    }
    XSync(d.get(), False);
    return true;
}

bool move_pointer(ScreenPoint at) {
    auto d = open_display();
    if (!d) return false;
    XTestFakeMotionEvent(d.get(), -1, at.x, at.y, 0);
    XSync(d.get(), False);
    return true;
}

std::optional<ScreenPoint> titled_window_origin(const std::string& title) {
    auto d = open_display();
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d.get());
    auto window = find_titled(d.get(), root, title, 2);
    if (!window) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d.get(), *window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return ScreenPoint{x, y};
}

std::optional<unsigned long> window_id(pid_t pid) {
    auto d = open_display();
    if (!d) return std::nullopt;
    auto window = find_window(d.get(), DefaultRootWindow(d.get()), pid, 2);
    if (!window) return std::nullopt;
    // Window ids are valid across the server, so the number stays usable after this connection
    // closes.
    return static_cast<unsigned long>(*window);
}

bool minimize_window(pid_t pid) {
    auto d = open_display();
    if (!d) return false;
    auto window = find_window(d.get(), DefaultRootWindow(d.get()), pid, 2);
    if (!window) return false;
    // This only sends a message asking the window manager to iconify; the result tells whether it
    // was sent. Once the window is unmapped, the lookups by process no longer find it.
    const bool asked = XIconifyWindow(d.get(), *window, DefaultScreen(d.get())) != 0;
    XSync(d.get(), False);
    return asked;
}

// The shared_ptr takes over the deleter, so the last copy closes the connection; it is empty if
// the display could not be opened. While it is held the server keeps at least one client, and so
// does not reset when the short-lived connections of the other calls close.
std::shared_ptr<void> hold_display() {
    return std::shared_ptr<void>(open_display());
}

bool window_manager_running() {
    auto d = open_display();
    if (!d) return false;
    // A window manager following the ICCCM convention owns the selection WM_Sn for its screen n;
    // this asks about screen 0 only.
    const Atom selection = XInternAtom(d.get(), "WM_S0", False);
    return XGetSelectionOwner(d.get(), selection) != None;
}

}  // namespace tolvarin::e2e_ui
