// The Xlib side of the desktop tests (see x11_window.hpp), apart from the tests themselves:
// Xlib's macros clash with GoogleTest's.
#include "x11_window.hpp"
#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tolvarin::e2e_desktop {
namespace {

struct DisplayCloser {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// A window may go while we look at it: its errors are answers here, not reasons to exit.
int ignore_error(::Display*, XErrorEvent*) {
    return 0;
}

DisplayPtr open_display() {
    XSetErrorHandler(&ignore_error);
    return DisplayPtr(XOpenDisplay(nullptr));
}

// The 32-bit items of property `name` of `window` (of any type), empty when it is absent.
std::vector<unsigned long> cardinal_property(::Display* d, ::Window window, const char* name) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType,
                           &actual_type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            items.assign(values, values + count);
        }
        XFree(data);
    }
    return items;
}

bool send_to_root(::Display* d, ::Window window, const char* message, long l0, long l1) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, message, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    return sent != 0;
}

}  // namespace

std::shared_ptr<void> hold_display(std::chrono::milliseconds limit) {
    std::shared_ptr<void> held;
    (void)testing::eventually(
        [&] {
            if (auto d = open_display()) {
                held = std::shared_ptr<void>(
                    d.release(), [](void* p) { XCloseDisplay(static_cast<::Display*>(p)); });
            }
            return held != nullptr;
        },
        limit, std::chrono::milliseconds(50));
    return held;
}

bool window_manager_running() {
    auto d = open_display();
    if (!d) return false;
    const auto check =
        cardinal_property(d.get(), DefaultRootWindow(d.get()), "_NET_SUPPORTING_WM_CHECK");
    if (check.empty()) return false;
    // The check window points at itself while its manager lives.
    const auto self = cardinal_property(d.get(), check.front(), "_NET_SUPPORTING_WM_CHECK");
    return !self.empty() && self.front() == check.front();
}

std::optional<XWindowId> managed_window_of(pid_t pid) {
    auto d = open_display();
    if (!d) return std::nullopt;
    for (unsigned long window :
         cardinal_property(d.get(), DefaultRootWindow(d.get()), "_NET_CLIENT_LIST")) {
        const auto owner = cardinal_property(d.get(), window, "_NET_WM_PID");
        if (!owner.empty() && owner.front() == static_cast<unsigned long>(pid)) return window;
    }
    return std::nullopt;
}

std::vector<XWindowId> managed_windows_of(pid_t pid) {
    std::vector<XWindowId> found;
    auto d = open_display();
    if (!d) return found;
    for (unsigned long window :
         cardinal_property(d.get(), DefaultRootWindow(d.get()), "_NET_CLIENT_LIST")) {
        const auto owner = cardinal_property(d.get(), window, "_NET_WM_PID");
        if (!owner.empty() && owner.front() == static_cast<unsigned long>(pid)) {
            found.push_back(window);
        }
    }
    return found;
}

std::optional<XRect> root_geometry(XWindowId window) {
    auto d = open_display();
    if (!d) return std::nullopt;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d.get(), window, &attributes) == 0) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    return XRect{x, y, attributes.width, attributes.height};
}

std::optional<std::vector<XRect>> bounding_shape(XWindowId window) {
    auto d = open_display();
    if (!d) return std::nullopt;
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(d.get(), &event_base, &error_base)) return std::nullopt;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d.get(), window, ShapeBounding, &count, &ordering);
    std::vector<XRect> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(XRect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    if (rects) XFree(rects);
    return out;
}

std::optional<std::vector<unsigned long>> frame_extents(XWindowId window) {
    auto d = open_display();
    if (!d) return std::nullopt;
    auto extents = cardinal_property(d.get(), window, "_NET_FRAME_EXTENTS");
    if (extents.size() != 4) return std::nullopt;
    return extents;
}

std::string window_title(XWindowId window) {
    auto d = open_display();
    if (!d) return {};
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d.get(), window, XInternAtom(d.get(), "_NET_WM_NAME", False), 0, 1024,
                           False, AnyPropertyType, &actual_type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 8) title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return title;
}

bool ask_window_manager_to_close(XWindowId window) {
    auto d = open_display();
    // Source 2: a direct user action, as from the title bar.
    return d && send_to_root(d.get(), window, "_NET_CLOSE_WINDOW", CurrentTime, 2);
}

bool minimise(XWindowId window) {
    auto d = open_display();
    if (!d) return false;
    const Status sent = XIconifyWindow(d.get(), window, DefaultScreen(d.get()));
    XSync(d.get(), False);
    return sent != 0;
}

WmState wm_state(XWindowId window) {
    auto d = open_display();
    if (!d) return WmState::Unknown;
    const auto state = cardinal_property(d.get(), window, "WM_STATE");
    if (state.empty()) return WmState::Unknown;
    switch (state.front()) {
        case WithdrawnState:
            return WmState::Withdrawn;
        case NormalState:
            return WmState::Normal;
        case IconicState:
            return WmState::Iconic;
        default:
            return WmState::Unknown;
    }
}

}  // namespace tolvarin::e2e_desktop
