// The full-screen pattern (see the header).
#include "full_screen_pattern.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvarin::bench {

struct FullScreenPattern::State {
    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    int width = 0;
    int height = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> scrolling{false};

    // The scrolled area moves up by a few rows and gets a new line of "words" at its bottom.
    void scroll_step(unsigned step) {
        constexpr int W = 640, H = 400, STEP = 8;
        const int x0 = (width - W) / 2, y0 = (height - H) / 2;
        if (step == 0) {
            XSetForeground(dpy, gc, 0x202020);
            XFillRectangle(dpy, win, gc, 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height));
        }
        XCopyArea(dpy, win, win, gc, x0, y0 + STEP, W, H - STEP, x0, y0);
        XSetForeground(dpy, gc, 0xf8f8f0);
        XFillRectangle(dpy, win, gc, x0, y0 + H - STEP, W, STEP);
        XSetForeground(dpy, gc, 0x303040);
        for (int x = x0 + 4; x < x0 + W - 40;) {
            const int word = 12 + static_cast<int>((step * 7 + static_cast<unsigned>(x)) % 40);
            XFillRectangle(dpy, win, gc, x, y0 + H - STEP + 1, static_cast<unsigned>(word), 6);
            x += word + 6;
        }
    }

    void run() {
        unsigned scrolled = 0;
        static constexpr unsigned long COLOURS[] = {0xff3030, 0x30c040, 0x3050ff, 0xf0e020,
                                                    0xe040e0, 0x20e0e0, 0xffffff, 0x804010};
        const int bars = 16;
        const int bar = (width + bars - 1) / bars;
        for (unsigned step = 0; !stopping; ++step) {
            if (scrolling) {
                scroll_step(scrolled++);
                XSync(dpy, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
                continue;
            }
            // Bars that move by a fifth of their width each step: every pixel changes colour
            // within a few steps, and every tile of the screen changes on each one.
            const int shift = static_cast<int>(step % 5) * bar / 5;
            for (int i = -1; i < bars; ++i) {
                XSetForeground(dpy, gc, COLOURS[static_cast<unsigned>(i + 1 + step / 5) % 8]);
                XFillRectangle(dpy, win, gc, i * bar + shift, 0, static_cast<unsigned>(bar),
                               static_cast<unsigned>(height));
            }
            for (int y = 0; y < height; y += 90) {
                XSetForeground(dpy, gc, 0x000000);
                XFillRectangle(dpy, win, gc, static_cast<int>((step * 23 + y) % width), y, 60, 60);
            }
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }
};

FullScreenPattern::FullScreenPattern(const std::string& display)
    : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.dpy = XOpenDisplay(display.c_str());
    if (!s.dpy) return;
    const int screen = DefaultScreen(s.dpy);
    s.width = DisplayWidth(s.dpy, screen);
    s.height = DisplayHeight(s.dpy, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    s.win = XCreateWindow(s.dpy, RootWindow(s.dpy, screen), 0, 0, static_cast<unsigned>(s.width),
                          static_cast<unsigned>(s.height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(s.dpy, s.win);
    s.gc = XCreateGC(s.dpy, s.win, 0, nullptr);
    XSync(s.dpy, False);
    s.thread = std::thread([&s] { s.run(); });
}

FullScreenPattern::~FullScreenPattern() {
    auto& s = *state_;
    s.stopping = true;
    if (s.thread.joinable()) s.thread.join();
    if (!s.dpy) return;
    XFreeGC(s.dpy, s.gc);
    XDestroyWindow(s.dpy, s.win);
    XCloseDisplay(s.dpy);
}

void FullScreenPattern::scroll() {
    state_->scrolling = true;
}

bool FullScreenPattern::ok() const {
    return state_->dpy != nullptr;
}

}  // namespace tolvarin::bench
