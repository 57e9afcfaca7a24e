// Recording window of the in-process shell.
#include "shell/testing/test_window.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "shell/testing/hub.hpp"

namespace tolvarin::shell::testing {

namespace {

// Handles of in-memory windows: distinct and never 0.
NativeHandle next_handle() {
    // fetch_add hands back the value before the increment, so the first window gets 0x400001 and
    // the next 0x400002. The counter is atomic, so windows built on several threads at once still
    // get different handles.
    static std::atomic<NativeHandle> next{0x400001};
    return next.fetch_add(1);
}

}  // namespace

// Members are initialised in the order the class declares them, and handle_ is declared before
// parent_handle_, so *handle_ is already set when it is copied. Both handles are therefore equal
// until a test changes one of them.
TestWindow::TestWindow(std::string label, std::shared_ptr<detail::Hub> hub,
                       std::function<void(const std::string&)> on_destroyed)
    : label_(std::move(label)),
      hub_(std::move(hub)),
      on_destroyed_(std::move(on_destroyed)),
      handle_(next_handle()),
      parent_handle_(*handle_) {}

std::expected<PhysicalPosition, ShellError> TestWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    // One failure text serves both geometry queries. The setters do not look at it, so a move or
    // resize is still recorded while the queries fail.
    if (geometry_failure_) return std::unexpected(ShellError::failed(*geometry_failure_));
    return record_.position;
}

std::expected<PhysicalSize, ShellError> TestWindow::outer_size() const {
    std::lock_guard lock(mutex_);
    if (geometry_failure_) return std::unexpected(ShellError::failed(*geometry_failure_));
    return record_.size;
}

std::expected<void, ShellError> TestWindow::set_outer_position(PhysicalPosition position) {
    // An off-main call is only counted; the move still happens.
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.moves;
    record_.position = position;
    return {};
}

std::expected<void, ShellError> TestWindow::set_outer_size(PhysicalSize size) {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.resizes;
    record_.size = size;
    return {};
}

std::expected<std::optional<Monitor>, ShellError> TestWindow::current_monitor() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a set_monitor on another thread cannot change
    // the value halfway through.
    return failed_as_shell(monitor_);
}

std::expected<NativeHandle, ShellError> TestWindow::native_handle() const {
    std::lock_guard lock(mutex_);
    return failed_as_shell(handle_);
}

std::expected<NativeHandle, ShellError> TestWindow::webview_parent_handle() const {
    std::lock_guard lock(mutex_);
    return failed_as_shell(parent_handle_);
}

bool TestWindow::decorated() const {
    std::lock_guard lock(mutex_);
    return decorated_;
}

bool TestWindow::resizable() const {
    std::lock_guard lock(mutex_);
    return resizable_;
}

void TestWindow::set_decorated(bool decorated) {
    check_thread();
    std::lock_guard lock(mutex_);
    // Counted before the refusal is looked at, so a refused call shows up in frame_changes too.
    ++record_.frame_changes;
    // Only taking the frame away is refused; set_decorated(true) passes this line and is decided
    // by the guard below.
    if (!decorated && refuse_frame_removal_) return;
    // The guard turns the frame off again at once, as the real shell's does.
    decorated_ = decorated && !frameless_guard_;
}

void TestWindow::set_resizable(bool resizable) {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.frame_changes;
    if (!resizable && refuse_frame_removal_) return;
    // With the guard on, resizable = true gives true && !true, which is false; without it the
    // argument is stored as given.
    resizable_ = resizable && !frameless_guard_;
}

std::expected<void, ShellError> TestWindow::keep_frameless() {
    check_thread();
    std::lock_guard lock(mutex_);
    // A repeated call succeeds without counting, so frame_guards counts installations and not
    // calls. The guard does not touch decorated_ or resizable_ itself; it acts on the setter calls
    // that follow.
    if (frameless_guard_) return {};
    frameless_guard_ = true;
    ++record_.frame_guards;
    return {};
}

bool TestWindow::keeps_frameless() const {
    std::lock_guard lock(mutex_);
    return frameless_guard_;
}

std::expected<void, ShellError> TestWindow::set_shape(std::span<const PhysicalRect> rects) {
    check_thread();
    std::lock_guard lock(mutex_);
    ++record_.shapes;
    // The rectangles are copied because the span only borrows the caller's memory. Each call
    // replaces the former shape, and an empty span leaves an empty one.
    record_.shape.assign(rects.begin(), rects.end());
    return {};
}

void TestWindow::reset_counts() {
    std::lock_guard lock(mutex_);
    // Position, size, shape and the show, hide and focus counts stay, and so does an installed
    // guard: calling keep_frameless after a reset leaves frame_guards at 0.
    record_.moves = record_.resizes = record_.shapes = record_.frame_changes = 0;
    record_.frame_guards = 0;
}

void TestWindow::fire_moved(PhysicalPosition position) {
    {
        // The lock must end before fire(), which takes the same non-recursive mutex. The position
        // is stored first so that a handler asking outer_position() gets the new place.
        // record_.moves stays as it is, since it counts set_outer_position calls.
        std::lock_guard lock(mutex_);
        record_.position = position;
    }
    WindowEvent event{WindowEventKind::Moved, nullptr};
    event.position = position;
    fire(std::move(event));
}

void TestWindow::set_monitor(std::expected<std::optional<Monitor>, std::string> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
}

void TestWindow::set_native_handle(std::expected<NativeHandle, std::string> handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
}

void TestWindow::set_webview_parent_handle(std::expected<NativeHandle, std::string> handle) {
    std::lock_guard lock(mutex_);
    parent_handle_ = std::move(handle);
}

void TestWindow::set_geometry_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    geometry_failure_ = std::move(text);
}

void TestWindow::check_thread() {
    // Runs before the callers take mutex_; the counter is atomic, so it needs no lock.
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

// The lock is taken in short pieces because the handlers and on_destroyed_ run in between and may
// call back into this window.
void TestWindow::close() {
    check_thread();
    {
        std::lock_guard lock(mutex_);
        // A window that is already destroyed fires no further events and does not report its end
        // again.
        if (record_.destroyed) return;
    }
    // When a handler prevents the close, nothing has been changed yet and the window stays as it
    // was.
    if (fire(WindowEventKind::CloseRequested)) return;
    {
        std::lock_guard lock(mutex_);
        // Set before Destroyed fires, so that handlers of that event already see a destroyed,
        // invisible window.
        record_.destroyed = true;
        visible_ = false;
    }
    fire(WindowEventKind::Destroyed);
    // Comes last, after every handler has seen Destroyed, and is skipped when no callback was
    // given.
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
        // A destroyed window answers nothing, yet the script has been recorded all the same.
        result = record_.destroyed ? std::nullopt : eval_result_;
    }
    // The callback runs on the calling thread before eval returns, outside the lock so that it may
    // use the window again.
    if (done) done(std::move(result));
}

void TestWindow::emit(std::string_view event, const OrderedJson& payload) {
    // Events go to the hub shared with the application, so its mutex guards them, not mutex_.
    // label_ is const and can be read without a lock.
    std::lock_guard lock(hub_->mutex);
    hub_->events.push_back(EmittedEvent{std::string(event), payload.dump(), label_});
    hub_->bump();
}

void TestWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

bool TestWindow::fire(WindowEventKind kind) {
    return fire(WindowEvent{kind, nullptr});
}

bool TestWindow::fire(WindowEvent event) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        // The loop runs over a copy, so a handler may register another one without upsetting it;
        // the new handler gets the next event, not this one.
        handlers = handlers_;
    }
    // The flag is shared by pointer, so what one handler sets is seen by the later ones and by the
    // return below. A flag supplied by the caller is kept. The other overload passes nullptr and
    // gets a fresh one here.
    if (!event.prevent_close) event.prevent_close = std::make_shared<std::atomic<bool>>(false);
    // Handlers run outside the lock: they may call back into this window.
    for (auto& handler : handlers) handler(*this, event);
    // All handlers have run by now, even after one prevented the close. For other kinds the result
    // is false whatever the flag says.
    return event.kind == WindowEventKind::CloseRequested && event.prevent_close->load();
}

void TestWindow::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    // Changes the state without counting a show or hide, unlike show() and hide().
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

// Answers at once with the value the test set; the time bound has no effect.
bool TestWindow::probe_renderer(std::chrono::milliseconds /*bound*/) {
    std::lock_guard lock(mutex_);
    return renderer_alive_;
}

TestWindow::Record TestWindow::record() const {
    // The caller gets a copy, a snapshot that later calls do not change.
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace tolvarin::shell::testing
