// The in-process shell: calls go through the dispatcher as from the bridge, and whatever the
// native side sends back (answers, events, channel messages) is recorded in the hub.
#include "shell/testing/test_app.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "shell/testing/hub.hpp"

namespace tolvarin::shell::testing {
namespace {

// The label of a calling web view that is not in a window.
constexpr std::string_view kDetachedWebview = "detached";
// How often a wait looks at its condition when nothing in the app changed.
constexpr std::chrono::milliseconds RECHECK{50};

// The sending end of a channel for in-process calls. It holds no channel state itself: closed ids,
// send limits and page watches sit in the hub under the channel id, so two sinks made for one id
// obey the same limit and the same close.
class ChannelSink final : public Channel::Sink {
  public:
    ChannelSink(std::shared_ptr<detail::Hub> hub, std::string webview)
        : hub_(std::move(hub)), webview_(std::move(webview)) {}

    // A false return means the message was neither recorded nor counted. The closed checks come
    // before the limit, so a send to a closed channel uses up none of its allowance.
    bool send(std::uint32_t id, ChannelMessage message) override {
        std::lock_guard lock(hub_->mutex);
        if (hub_->closed || hub_->closed_channels.contains(id)) return false;
        // The stored number is what is left, counted down in place. With a limit of 2, two sends
        // take it to 1 and then 0 and return true, and the third finds 0 and returns false. An id
        // without an entry has no limit.
        if (auto limit = hub_->refuse_after.find(id); limit != hub_->refuse_after.end()) {
            if (limit->second == 0) return false;
            --limit->second;
        }
        hub_->messages.push_back(SentMessage{id, webview_, std::move(message)});
        hub_->bump();
        return true;
    }

    // Either stores the watch for close_channel to call or, when the channel is closed already,
    // calls it at once. The closed check and the insertion share one lock with close_channel, so a
    // close cannot slip between them and leave the watch uncalled. The immediate call comes after
    // the lock is released, because the hub's mutex is not recursive and the watch may need it.
    void watch_page(std::uint32_t id, const Channel::PageWatch& watch) override {
        if (!watch) return;
        {
            std::lock_guard lock(hub_->mutex);
            if (!hub_->closed_channels.contains(id)) {
                // The hub holds watches weakly, so dead entries of any channel are swept out here;
                // otherwise they would stay until their own channel is closed.
                std::erase_if(hub_->page_watches,
                              [](const auto& entry) { return entry.second.expired(); });
                hub_->page_watches.emplace(id, watch);
                return;
            }
        }
        (*watch)();
    }

  private:
    std::shared_ptr<detail::Hub> hub_;
    std::string webview_;
};

// "__CHANNEL__:<decimal id>", nothing else.
std::optional<std::uint32_t> parse_channel_ref(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    if (first == last) return std::nullopt;
    std::uint32_t id = 0;
    // The id is unsigned, so "-1" is refused, and 4294967296 is refused as out of range for 32
    // bits. Trailing text such as "12x" parses as 12 but stops short of the end, which the check
    // below catches.
    auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || end != last) return std::nullopt;
    return id;
}

Answer timed_out_answer() {
    Answer answer;
    answer.timed_out = true;
    return answer;
}

}  // namespace

namespace detail {

// The whole queue is swapped out under the lock and run without it, since queued work may post,
// emit or answer, and each of those takes the same mutex. If three functions are queued and the
// second posts another, this returns 3 and the new one stays queued.
std::size_t Hub::pump() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(main_queue);
    }
    // Work posted while this batch runs waits for the next pump, so one pump always ends.
    for (auto& fn : batch) fn();
    return batch.size();
}

// Each round drains the main queue, notes the generation, tests the condition and then sleeps. The
// condition is tested at least once, even when the deadline has already passed.
bool Hub::wait_until(const std::function<bool()>& done,
                     std::chrono::steady_clock::time_point deadline, bool pump_main) {
    for (;;) {
        if (pump_main) pump();
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex);
            // The generation must be read before done() is called. A change that lands after the
            // test then makes the wait's predicate true at once, instead of being slept through
            // until the next recheck.
            seen = generation;
        }
        if (done()) return true;
        // Conditions outside the app (another process, a file, the desktop clipboard) change
        // no generation: they are looked at again every RECHECK, not only at the deadline.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + RECHECK);
        // With 120 ms left and nothing changing, the sleeps end at about 50, 100 and 120 ms. A
        // queued main-thread function also ends the sleep when this thread is the one that pumps.
        std::unique_lock lock(mutex);
        (void)changed.wait_until(
            lock, until, [&] { return generation != seen || (pump_main && !main_queue.empty()); });
        if (std::chrono::steady_clock::now() >= deadline) {
            // done() may take the hub's mutex itself, so the lock has to go before this last test.
            lock.unlock();
            return done();
        }
    }
}

}  // namespace detail

// Empty text and text that does not parse both give null, so a caller cannot tell them from an
// answer that is literally null.
Json Answer::json() const {
    if (text.empty()) return nullptr;
    auto value = core::parse_json(text);
    return value ? std::move(*value) : Json(nullptr);
}

// Anything but a JSON string, a number or null included, gives an empty string.
std::string Answer::string() const {
    Json value = json();
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Null for a message that carries bytes, and also for JSON text that does not parse.
Json SentMessage::json() const {
    const auto* text = std::get_if<JsonText>(&message);
    if (text == nullptr) return nullptr;
    auto value = core::parse_json(text->text);
    return value ? std::move(*value) : Json(nullptr);
}

// The length is passed along with the pointer, so zero bytes inside the data survive. A JSON
// message gives an empty string.
std::string SentMessage::bytes_as_string() const {
    const auto* bytes = std::get_if<std::vector<std::byte>>(&message);
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A call that was not made through the app has no hub and counts as unanswered. The answer is
// written by whichever thread responds, hence the hub's lock around the read.
bool PendingCall::answered() const {
    if (!hub_) return false;
    std::lock_guard lock(hub_->mutex);
    return state_->answer.has_value();
}

// On the main thread the wait pumps the queue itself, because a command that posts its work there
// could otherwise not finish while this thread blocks. On another thread it only waits, and
// somebody on the main thread has to pump.
Answer PendingCall::wait(std::chrono::milliseconds limit) const {
    if (!hub_) return timed_out_answer();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    hub_->wait_until(
        [this] {
            std::lock_guard lock(hub_->mutex);
            return state_->answer.has_value();
        },
        deadline, runtime::on_main_thread());
    std::lock_guard lock(hub_->mutex);
    // Looked at afresh rather than trusting the result of the wait, so an answer that arrives just
    // after the deadline is still returned.
    if (!state_->answer) return timed_out_answer();
    return *state_->answer;
}

TestApp::TestApp() : TestApp(Options{}) {}

// The constructing thread becomes the main thread, so waits on it are the ones that pump. The
// poster captures the hub and not the app, so a post does not depend on the app object being
// alive.
TestApp::TestApp(Options options) : hub_(std::make_shared<detail::Hub>()) {
    runtime::start();
    runtime::mark_main_thread();
    runtime::set_main_poster([hub = hub_](std::function<void()> fn) {
        std::lock_guard lock(hub->mutex);
        if (hub->closed) return;
        hub->main_queue.push_back(std::move(fn));
        hub->bump();
    });
    for (auto& label : options.windows) add_window(std::move(label));
    // The real shell's configuration of "main", as it writes it.
    configured_["main"] = Json{{"label", "main"},
                               {"url", "index.html"},
                               {"title", "Tolvarin"},
                               {"width", 900},
                               {"height", 600},
                               {"minWidth", 520},
                               {"minHeight", 504},
                               {"visible", true},
                               {"decorations", true},
                               {"additionalBrowserArgs", nullptr},
                               {"dataDirectory", nullptr},
                               {"browserExtensionsEnabled", false},
                               {"scrollBarStyle", "default"}};
}

// The poster is removed first, then the hub is marked closed and its queue emptied. Responders and
// sinks share ownership of the hub, so a late answer or channel send from another thread still
// finds valid state, and the send is refused.
TestApp::~TestApp() {
    runtime::set_main_poster({});
    std::lock_guard lock(hub_->mutex);
    hub_->closed = true;
    hub_->main_queue.clear();
    hub_->bump();
}

// Builds the call and runs the handler on the calling thread before returning, so the result may
// be answered already. An unknown window label still becomes the web view's label, but leaves the
// call's window null.
PendingCall TestApp::send(std::string_view command, Payload payload, std::string json_text,
                          const std::optional<std::string>& window) {
    PendingCall pending;
    pending.hub_ = hub_;
    pending.state_ = std::make_shared<detail::CallState>();

    Invoke invoke;
    invoke.command = std::string(command);
    invoke.payload = std::move(payload);
    invoke.json_text = std::move(json_text);
    invoke.webview_label = window ? *window : std::string(kDetachedWebview);
    if (window) invoke.window = this->window(*window);
    // The responder and the pending call share the answer slot, so either may be destroyed first.
    // The bump wakes a thread blocked in wait.
    invoke.responder = Responder([hub = hub_, state = pending.state_](bool ok, std::string text) {
        std::lock_guard lock(hub->mutex);
        Answer answer;
        answer.ok = ok;
        answer.text = std::move(text);
        state->answer = std::move(answer);
        hub->bump();
    });
    // Turns a channel reference in the arguments into a channel whose messages are recorded under
    // the calling web view's label. A value that is not a well-formed reference gives nothing.
    invoke.channel_from =
        [hub = hub_, webview = invoke.webview_label](const Json& value) -> std::optional<Channel> {
        auto id = parse_channel_ref(value);
        if (!id) return std::nullopt;
        return Channel(*id, std::make_shared<ChannelSink>(hub, webview));
    };

    // A handler that returns false has declined the command, and the responder is then used here,
    // so such a handler must not have answered or moved it away. Having no handler counts as
    // declining.
    if (!handler_ || !handler_(invoke)) {
        invoke.responder.reject(OrderedJson(fmt::format("Command {} not found", command)));
    }
    return pending;
}

// Makes a channel without a call. It shares the hub's record, limits and closed state with
// channels of the same id that arrive in arguments.
Channel TestApp::channel_for_page(std::uint32_t id, const std::string& webview) {
    return Channel(id, std::make_shared<ChannelSink>(hub_, webview));
}

PendingCall TestApp::start(std::string_view command, const Json& args,
                           std::optional<std::string> window) {
    return send(command, args, args.dump(), window);
}

// A raw body has no JSON form, so the text that goes with it is empty.
PendingCall TestApp::start(std::string_view command, RawBody body,
                           std::optional<std::string> window) {
    return send(command, std::move(body), std::string(), window);
}

// The text is parsed here but also passed on unchanged, so a handler can read exactly what the
// page wrote. Nesting that is too deep is answered without reaching the handler.
PendingCall TestApp::start_text(std::string_view command, std::string json_text,
                                std::optional<std::string> window) {
    auto args = core::parse_json(json_text);
    if (!args && args.error().kind == core::JsonReadError::Kind::TooDeep) {
        // Refused before dispatch, as the GTK shell refuses it.
        PendingCall refused;
        refused.hub_ = hub_;
        refused.state_ = std::make_shared<detail::CallState>();
        Answer answer;
        // Dumped as a JSON string, quotes included, so Answer::string reads it back like any other
        // answer.
        answer.text = OrderedJson(too_deep_body_text(command)).dump();
        std::lock_guard lock(hub_->mutex);
        refused.state_->answer = std::move(answer);
        hub_->bump();
        return refused;
    }
    // Text that fails to parse for another reason is still dispatched, with an empty object as the
    // arguments and the original text beside it.
    return send(command, args ? std::move(*args) : Json::object(), std::move(json_text), window);
}

Answer TestApp::call(std::string_view command, const Json& args, std::optional<std::string> window,
                     std::chrono::milliseconds limit) {
    return start(command, args, std::move(window)).wait(limit);
}

Answer TestApp::call(std::string_view command, RawBody body, std::optional<std::string> window,
                     std::chrono::milliseconds limit) {
    return start(command, std::move(body), std::move(window)).wait(limit);
}

Answer TestApp::call_text(std::string_view command, std::string json_text,
                          std::optional<std::string> window, std::chrono::milliseconds limit) {
    return start_text(command, std::move(json_text), std::move(window)).wait(limit);
}

std::uint32_t TestApp::new_channel_id() {
    std::lock_guard lock(hub_->mutex);
    return hub_->next_channel++;
}

// The inverse of parse_channel_ref: id 7 becomes the prefix followed by "7", ready to be placed in
// a call's arguments.
std::string TestApp::channel_ref(std::uint32_t id) {
    return fmt::format("{}{}", kChannelPrefix, id);
}

// Marks the id closed and takes its watches out in one locked step, then calls them unlocked,
// because a watch may come back into the hub. Closing the same id again finds no stored watches,
// so none is called twice from here.
void TestApp::close_channel(std::uint32_t id) {
    std::vector<std::weak_ptr<std::function<void()>>> watches;
    {
        std::lock_guard lock(hub_->mutex);
        hub_->closed_channels.insert(id);
        const auto [first, last] = hub_->page_watches.equal_range(id);
        for (auto it = first; it != last; ++it) watches.push_back(it->second);
        hub_->page_watches.erase(first, last);
        hub_->bump();
    }
    for (const auto& weak : watches) {
        // The strong reference keeps the watch alive during its call; one whose owner has already
        // dropped it is skipped.
        if (auto watch = weak.lock()) (*watch)();
    }
}

// The count starts from this call, not from the channel's first message, and 0 refuses the very
// next send. Calling it again replaces what was left.
void TestApp::refuse_channel_after(std::uint32_t id, std::size_t delivered) {
    std::lock_guard lock(hub_->mutex);
    hub_->refuse_after[id] = delivered;
}

// Returns a copy, so the caller can go through it while other threads keep emitting.
std::vector<EmittedEvent> TestApp::events() const {
    std::lock_guard lock(hub_->mutex);
    return hub_->events;
}

std::vector<EmittedEvent> TestApp::events_named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    std::lock_guard lock(hub_->mutex);
    for (const auto& event : hub_->events) {
        if (event.name == name) out.push_back(event);
    }
    return out;
}

// Joins the byte messages in the order they were sent; JSON messages add nothing.
std::string TestApp::bytes_sent(std::uint32_t channel) const {
    std::string out;
    for (const auto& m : messages(channel)) out += m.bytes_as_string();
    return out;
}

std::vector<SentMessage> TestApp::messages(std::uint32_t channel) const {
    std::vector<SentMessage> out;
    std::lock_guard lock(hub_->mutex);
    for (const auto& message : hub_->messages) {
        if (message.channel == channel) out.push_back(message);
    }
    return out;
}

// Satisfied by at least this many messages, counting those recorded before the call. The condition
// takes the hub's lock through messages(), which works because the wait tests it unlocked.
bool TestApp::wait_messages(std::uint32_t channel, std::size_t count,
                            std::chrono::milliseconds limit) {
    return wait_until([&] { return messages(channel).size() >= count; }, limit);
}

bool TestApp::wait_event(std::string_view name, std::size_t count,
                         std::chrono::milliseconds limit) {
    return wait_until([&] { return events_named(name).size() >= count; }, limit);
}

bool TestApp::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return hub_->wait_until(done, std::chrono::steady_clock::now() + limit,
                            runtime::on_main_thread());
}

std::size_t TestApp::pump() {
    return hub_->pump();
}

// Adding a label that is in use replaces the app's entry for it; the refusal of duplicates is in
// build_window. The window is given a callback that takes mutex_, so that callback must not be run
// while mutex_ is held.
std::shared_ptr<TestWindow> TestApp::add_window(std::string label) {
    auto window = std::make_shared<TestWindow>(
        label, hub_, [this](const std::string& gone) { remove_window(gone); });
    std::lock_guard lock(mutex_);
    // The label is moved only now, after the window has been constructed from it.
    windows_[std::move(label)] = window;
    return window;
}

std::shared_ptr<TestWindow> TestApp::test_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// Drops the app's reference only: a caller that still holds the window keeps it alive. An unknown
// label is ignored.
void TestApp::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

// The handlers are copied out and run without the lock, so a handler may itself listen, look up a
// window or close one. Text listeners are not reached from here.
void TestApp::page_emit(std::string_view event, const Json& payload) {
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = listeners_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler(payload);
}

// Serves both kinds of listener, JSON ones first. They get null if the text does not parse, while
// text listeners get it untouched.
void TestApp::page_emit_text(std::string_view event, const std::string& json_text) {
    std::vector<std::function<void(const Json&)>> handlers;
    std::vector<std::function<void(const std::string&)>> text_handlers;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = listeners_.equal_range(event);
        for (auto it = first; it != last; ++it) handlers.push_back(it->second);
        auto [tfirst, tlast] = text_listeners_.equal_range(event);
        for (auto it = tfirst; it != tlast; ++it) text_handlers.push_back(it->second);
    }
    if (!handlers.empty()) {
        auto parsed = core::parse_json(json_text);
        const Json payload = parsed ? std::move(*parsed) : Json(nullptr);
        for (auto& handler : handlers) handler(payload);
    }
    for (auto& handler : text_handlers) handler(json_text);
}

void TestApp::listen_text(std::string event,
                          std::function<void(const std::string& json_text)> handler) {
    std::lock_guard lock(mutex_);
    text_listeners_.emplace(std::move(event), std::move(handler));
}

void TestApp::set_configured_window(const std::string& label, std::optional<Json> config) {
    std::lock_guard lock(mutex_);
    if (config) {
        configured_[label] = std::move(*config);
    } else {
        configured_.erase(label);
    }
}

std::optional<Json> TestApp::configured_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = configured_.find(label);
    if (it == configured_.end()) return std::nullopt;
    return it->second;
}

// Stays in force for each later build until it is set back to nullopt.
void TestApp::set_build_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(text);
}

std::vector<WindowBuild> TestApp::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

void TestApp::set_primary_monitor(std::expected<std::optional<Monitor>, std::string> monitor) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(monitor);
}

std::expected<std::optional<Monitor>, ShellError> TestApp::primary_monitor() const {
    std::lock_guard lock(mutex_);
    return failed_as_shell(primary_);
}

// The attempt is recorded before anything is checked, so builds() also lists refused and failed
// ones. A set build failure comes before the label checks, so it is reported even for a bad
// configuration.
std::expected<std::shared_ptr<Window>, ShellError> TestApp::build_window(const WindowBuild& build) {
    std::optional<Monitor> monitor;
    {
        std::lock_guard lock(mutex_);
        builds_.push_back(build);
        if (build_failure_) return std::unexpected(ShellError::failed(*build_failure_));
        const auto label = build.config.find("label");
        if (label == build.config.end() || !label->is_string() ||
            label->get_ref<const std::string&>().empty()) {
            return std::unexpected(ShellError::refused("a window configuration needs a label"));
        }
        if (windows_.contains(label->get_ref<const std::string&>())) {
            return std::unexpected(ShellError::refused(
                "a window labelled " + label->get<std::string>() + " exists already"));
        }
        // A monitor error set for the test does not fail the build; the window is just given no
        // monitor, as when there is none.
        if (primary_) monitor = *primary_;
    }
    // Called after the block above has released mutex_, which add_window takes again.
    auto window = add_window(build.config["label"].get<std::string>());
    window->set_monitor(monitor);
    // Sizes are read as doubles and cut to whole pixels below, so 900.7 becomes 900. A missing
    // size falls back to 800 by 600.
    const auto width = build.config.value("width", 800.0);
    const auto height = build.config.value("height", 600.0);
    (void)window->set_outer_size(PhysicalSize{static_cast<int>(width), static_cast<int>(height)});
    window->set_decorated(build.config.value("decorations", true));
    window->set_resizable(build.config.value("resizable", true));
    // Building is not work the window's counters are for.
    window->reset_counts();
    return window;
}

void TestApp::fire_ready() {
    fire_run_event(RunEventKind::Ready, 0);
}

std::optional<int> TestApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::shared_ptr<Window> TestApp::window(std::string_view label) {
    return test_window(label);
}

// The payload is turned into text here, so the record keeps it as it was at the time of the event.
void TestApp::emit(std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(hub_->mutex);
    hub_->events.push_back(EmittedEvent{std::string(event), payload.dump(), std::string()});
    hub_->bump();
}

void TestApp::listen(std::string event, std::function<void(const Json& payload)> handler) {
    std::lock_guard lock(mutex_);
    listeners_.emplace(std::move(event), std::move(handler));
}

// Nothing runs here, even on the main thread: the work waits for the next pump, and the bump wakes
// a main-thread wait so that it pumps soon.
void TestApp::post_main(std::function<void()> fn) {
    std::lock_guard lock(hub_->mutex);
    if (hub_->closed) return;
    hub_->main_queue.push_back(std::move(fn));
    hub_->bump();
}

// Handlers may veto the exit; then no exit code is stored and no Exit event follows.
void TestApp::request_exit(int code) {
    if (fire_run_event(RunEventKind::ExitRequested, code)) return;
    exit_now(code);
}

// The first code wins. After exit_now(3), a call of exit_now(0) returns early, so exit_code()
// stays 3 and the Exit event is not fired again, even if an Exit handler calls back in here. The
// lock is released first because fire_run_event takes it.
void TestApp::exit_now(int code) {
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) return;
        exit_code_ = code;
    }
    fire_run_event(RunEventKind::Exit, code);
}

void TestApp::on_run_event(RunEventHandler handler) {
    std::lock_guard lock(mutex_);
    run_handlers_.push_back(std::move(handler));
}

// Runs a copy of the handler list without the lock, so a handler may register another, which first
// hears the next event.
bool TestApp::fire_run_event(RunEventKind kind, int code) {
    std::vector<RunEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = run_handlers_;
    }
    // Copies of the event share this flag, so a handler can set it on its own copy. It is read as
    // soon as the handlers return, so setting it later has no effect, and a veto does not stop the
    // remaining handlers from running.
    RunEvent event{kind, code, std::make_shared<std::atomic<bool>>(false)};
    for (auto& handler : handlers) handler(*this, event);
    return kind == RunEventKind::ExitRequested && event.prevent_exit->load();
}

}  // namespace tolvarin::shell::testing
