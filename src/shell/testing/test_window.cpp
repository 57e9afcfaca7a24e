// Recording window of the in-process shell.
#include "shell/testing/test_window.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "shell/testing/hub.hpp"

namespace tolvarin::shell::testing {

TestWindow::TestWindow(std::string label, std::shared_ptr<detail::Hub> hub,
                       std::function<void(const std::string&)> on_destroyed)
    : label_(std::move(label)), hub_(std::move(hub)), on_destroyed_(std::move(on_destroyed)) {}

void TestWindow::check_thread() {
    if (!runtime::on_main_thread()) off_main_calls_.fetch_add(1);
}

void TestWindow::show() {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.shown;
    visible_ = true;
}

void TestWindow::hide() {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.hidden;
    visible_ = false;
}

void TestWindow::unminimize() {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.unminimized;
}

void TestWindow::set_focus() {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.focused;
}

void TestWindow::close() {
    check_thread();
    {
        std::lock_guard lock(mutex_);
        if (record_.destroyed) return;
    }
    if (fire(WindowEventKind::CloseRequested)) return;
    {
        std::lock_guard lock(mutex_);
        record_.destroyed = true;
        visible_ = false;
    }
    fire(WindowEventKind::Destroyed);
    if (on_destroyed_) on_destroyed_(label_);
}

bool TestWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

void TestWindow::set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    check_thread();
    std::lock_guard lock(mutex_);
    record_.background = Rgba{r, g, b, a};
}

void TestWindow::set_dark_theme(bool dark) {
    check_thread();
    std::lock_guard lock(mutex_);
    record_.dark_theme = dark;
}

void TestWindow::eval(std::string script, std::function<void(std::optional<std::string>)> done) {
    check_thread();
    std::optional<std::string> result;
    {
        std::lock_guard lock(mutex_);
        record_.scripts.push_back(std::move(script));
        result = record_.destroyed ? std::nullopt : eval_result_;
    }
    if (done) done(std::move(result));
}

void TestWindow::emit(std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(hub_->mutex);
    hub_->events.push_back(EmittedEvent{std::string(event), payload.dump(), label_});
    hub_->bump();
}

void TestWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

bool TestWindow::fire(WindowEventKind kind) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    WindowEvent event{kind, std::make_shared<std::atomic<bool>>(false)};
    // Handlers run outside the lock: they may call back into this window.
    for (auto& handler : handlers) handler(*this, event);
    return kind == WindowEventKind::CloseRequested && event.prevent_close->load();
}

void TestWindow::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
}

void TestWindow::set_eval_result(std::optional<std::string> result) {
    std::lock_guard lock(mutex_);
    eval_result_ = std::move(result);
}

void TestWindow::set_renderer_alive(bool alive) {
    std::lock_guard lock(mutex_);
    renderer_alive_ = alive;
}

bool TestWindow::probe_renderer(std::chrono::milliseconds /*bound*/) {
    std::lock_guard lock(mutex_);
    return renderer_alive_;
}

TestWindow::Record TestWindow::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace tolvarin::shell::testing
