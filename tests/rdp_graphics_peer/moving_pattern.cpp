// The moving pattern (see the header).
#include "moving_pattern.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvarin::testing {

struct MovingPattern::State {
    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};

    void run() {
        static constexpr unsigned long COLOURS[] = {0xff3030, 0x30c040, 0x3050ff, 0xf0e020,
                                                    0xe040e0, 0x20e0e0, 0xffffff, 0x804010};
        for (unsigned step = 0;; ++step) {
            const bool last = stopping;
            for (unsigned bar = 0; bar < 8; ++bar) {
                XSetForeground(dpy, gc, COLOURS[(bar + step) % 8]);
                XFillRectangle(dpy, win, gc, static_cast<int>(bar * 52), 0, 52, 300);
            }
            XSetForeground(dpy, gc, 0x000000);
            XFillRectangle(dpy, win, gc, static_cast<int>((step * 7) % 380), 120, 40, 40);
            XSync(dpy, False);
            if (last) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the drawing's pace
        }
    }
};

MovingPattern::MovingPattern(const std::string& display) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.dpy = XOpenDisplay(display.c_str());
    if (!s.dpy) return;
    const int screen = DefaultScreen(s.dpy);
    s.win = XCreateSimpleWindow(s.dpy, RootWindow(s.dpy, screen), 96, 80, 420, 300, 0, 0, 0x202020);
    XMapWindow(s.dpy, s.win);
    s.gc = XCreateGC(s.dpy, s.win, 0, nullptr);
    XSync(s.dpy, False);
    s.thread = std::thread([&s] { s.run(); });
}

MovingPattern::~MovingPattern() {
    stop();
    auto& s = *state_;
    if (!s.dpy) return;
    XFreeGC(s.dpy, s.gc);
    XDestroyWindow(s.dpy, s.win);
    XCloseDisplay(s.dpy);
}

bool MovingPattern::ok() const {
    return state_->dpy != nullptr;
}

void MovingPattern::stop() {
    if (!state_->thread.joinable()) return;
    state_->stopping = true;
    state_->thread.join();
}

}  // namespace tolvarin::testing
