/*
 * Sends key events to the X server through XTest and keeps account of the keys that are down. A
 * KeySynth exists only after open() has connected and found the extension, so the other methods
 * use the display without checking it. press and release look up the keycode and hand it to send,
 * which flushes the event and updates held_. The destructor releases what held_ still lists, and
 * only then does the connection close.
 */
#include "platform/key_synth.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace tolvarin::platform {

struct KeySynth::Display {
    ::Display* handle = nullptr;
    ~Display() {
        // The handle is still null when XOpenDisplay failed, and XCloseDisplay needs a real
        // display.
        if (handle != nullptr) XCloseDisplay(handle);
    }
};

std::expected<std::unique_ptr<KeySynth>, std::string> KeySynth::open() {
    auto d = std::make_unique<Display>();
    d->handle = XOpenDisplay(nullptr);
    if (d->handle == nullptr) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (XTestQueryExtension(d->handle, &event, &error, &major, &minor) == 0) {
        // Leaving here destroys `d`, which closes the connection opened above.
        return std::unexpected(std::string("the X server has no XTEST extension"));
    }
    return std::unique_ptr<KeySynth>(new KeySynth(std::move(d)));
}

KeySynth::KeySynth(std::unique_ptr<Display> display) : display_(std::move(display)) {}

KeySynth::~KeySynth() {
    // Newest first, so a modifier pressed before a letter goes up after it.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        XTestFakeKeyEvent(display_->handle, *it, False, CurrentTime);
    }
    XFlush(display_->handle);
}

std::expected<unsigned, std::string> KeySynth::keycode(Key key) const {
    KeySym sym = XK_z;
    switch (key) {
        case Key::SuperLeft:
            sym = XK_Super_L;
            break;
        case Key::Alt:
            sym = XK_Alt_L;
            break;
        case Key::LetterZ:
            sym = XK_z;
            break;
    }
    KeyCode code = XKeysymToKeycode(display_->handle, sym);
    // XKeysymToKeycode answers 0 when no key of the current layout carries the symbol.
    if (code == 0)
        return std::unexpected(std::string("the keyboard layout has no key for ") +
                               XKeysymToString(sym));
    return code;
}

std::expected<void, std::string> KeySynth::send(unsigned code, bool down) {
    if (XTestFakeKeyEvent(display_->handle, code, down ? True : False, CurrentTime) == 0) {
        return std::unexpected(std::string("the X server refused a key event"));
    }
    XFlush(display_->handle);
    if (down) {
        // Recorded only once the event was accepted; a refused press leaves nothing to release.
        held_.push_back(code);
    } else {
        // Drops every copy of the code, so one release settles repeated presses of the same key.
        std::erase(held_, code);
    }
    return {};
}

std::expected<void, std::string> KeySynth::press(Key key) {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return send(*code, true);
}

std::expected<void, std::string> KeySynth::release(Key key) {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return send(*code, false);
}

std::expected<void, std::string> KeySynth::tap(Key key) {
    // A failed press sends no release. If the release fails, the code stays in held_ and the
    // destructor tries again.
    if (auto r = press(key); !r) return r;
    return release(key);
}

}  // namespace tolvarin::platform
