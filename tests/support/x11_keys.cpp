#include "support/x11_keys.hpp"

#include <X11/Xlib.h>

namespace tolvarin::testing {

std::optional<std::string> keys_held_on_display() {
    ::Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return std::nullopt;
    XSync(d, False);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    std::string held;
    for (int i = 0; i < 32; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((keys[i] >> bit) & 1) held += std::to_string(i * 8 + bit) + " ";
        }
    }
    return held;
}

}  // namespace tolvarin::testing
