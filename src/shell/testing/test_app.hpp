// The in-process shell: an App with recording windows and no GUI, through which tests call
// commands exactly as a page would (name, JSON object or raw body with headers, calling window)
// and read back the answers, the events emitted and the channel messages sent.
//
// Threads: the thread that constructs the TestApp is the main thread. At-once commands run on it
// inside call(); tasks run on the runtime's workers. Work posted to the main thread (post_main,
// runtime::run_on_main) waits in a queue that the main thread drains whenever a test waits
// (wait, call, pump). Recorded events and messages may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/testing/test_window.hpp"

namespace tolvarin::shell::testing {

namespace detail {
struct CallState;
}

inline constexpr auto kDefaultWait = std::chrono::milliseconds(10'000);
// The bridge's form of a channel argument.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The answer of one call as the page receives it.
struct Answer {
    bool ok = false;
    // The answer's JSON text exactly as sent.
    std::string text;
    // True when no answer came within the wait's limit (ok and text are then empty).
    bool timed_out = false;

    [[nodiscard]] Json json() const;  // null when text is empty or not JSON
    // The JSON string of a plain rejection ("Command x not found", an invalid-args text); empty
    // when the answer is not a JSON string.
    [[nodiscard]] std::string string() const;
};

// A call that has been sent and may not have been answered yet.
class PendingCall {
  public:
    [[nodiscard]] bool answered() const;
    // Waits (draining the main-thread queue meanwhile) for the answer, at most `limit`.
    [[nodiscard]] Answer wait(std::chrono::milliseconds limit = kDefaultWait) const;

  private:
    friend class TestApp;
    std::shared_ptr<detail::Hub> hub_;
    std::shared_ptr<detail::CallState> state_;
};

// An event sent to pages: to every page (`window` empty) or to one window's page.
struct EmittedEvent {
    std::string name;
    std::string payload;  // JSON text
    std::string window;
};

// A message that a channel delivered to a page.
struct SentMessage {
    std::uint32_t channel;
    std::string webview;  // the page that owns the channel
    ChannelMessage message;

    [[nodiscard]] bool is_json() const { return std::holds_alternative<JsonText>(message); }
    [[nodiscard]] Json json() const;                    // null for raw bytes
    [[nodiscard]] std::string bytes_as_string() const;  // empty for JSON
};

class TestApp : public App {
  public:
    struct Options {
        // Windows created at start; the first is "main".
        std::vector<std::string> windows = {"main"};
    };

    TestApp();
    explicit TestApp(Options options);
    // Uninstalls the main-thread poster. An owner of a handler that starts tasks waits for them
    // first (wait_until), while what they use still exists.
    ~TestApp() override;
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    // The invoke handler that serves calls (none at first). Set it before the first call.
    void set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

    // Calls a command as a page in window `window` would (std::nullopt: a caller that is not a
    // window, with webview label "detached"). The call is answered "Command {} not found" when
    // the handler does not take the name. call() waits for the answer at most `limit`.
    [[nodiscard]] Answer call(std::string_view command, const Json& args,
                              std::optional<std::string> window = "main",
                              std::chrono::milliseconds limit = kDefaultWait);
    [[nodiscard]] Answer call(std::string_view command, RawBody body,
                              std::optional<std::string> window = "main",
                              std::chrono::milliseconds limit = kDefaultWait);
    // A JSON body given as text: the call's json_text is exactly this text (duplicate keys and
    // number forms survive for strict readers); text that is not JSON arrives as {}.
    [[nodiscard]] Answer call_text(std::string_view command, std::string json_text,
                                   std::optional<std::string> window = "main",
                                   std::chrono::milliseconds limit = kDefaultWait);
    // The same without waiting.
    [[nodiscard]] PendingCall start(std::string_view command, const Json& args,
                                    std::optional<std::string> window = "main");
    [[nodiscard]] PendingCall start(std::string_view command, RawBody body,
                                    std::optional<std::string> window = "main");
    [[nodiscard]] PendingCall start_text(std::string_view command, std::string json_text,
                                         std::optional<std::string> window = "main");

    // A fresh channel id and its argument value "__CHANNEL__:<id>".
    [[nodiscard]] std::uint32_t new_channel_id();
    [[nodiscard]] static std::string channel_ref(std::uint32_t id);
    // The channel `id` as a command would get it from the page in `webview`.
    [[nodiscard]] Channel channel_for_page(std::uint32_t id, const std::string& webview = "main");
    // Makes later sends on channel `id` fail, as when the page went away, and calls the
    // channel's page watches (Channel::on_page_gone) on this thread.
    void close_channel(std::uint32_t id);
    // Lets channel `id` deliver `delivered` more messages, then refuses every later send.
    void refuse_channel_after(std::uint32_t id, std::size_t delivered);

    // Recorded traffic, in order.
    [[nodiscard]] std::vector<EmittedEvent> events() const;
    [[nodiscard]] std::vector<EmittedEvent> events_named(std::string_view name) const;
    [[nodiscard]] std::vector<SentMessage> messages(std::uint32_t channel) const;
    // The raw-bytes messages of channel `channel` joined in order (JSON messages left out).
    [[nodiscard]] std::string bytes_sent(std::uint32_t channel) const;
    // Waits until channel `id` has at least `count` messages / an event `name` was emitted
    // `count` times; false when the limit passed first.
    [[nodiscard]] bool wait_messages(std::uint32_t channel, std::size_t count,
                                     std::chrono::milliseconds limit = kDefaultWait);
    [[nodiscard]] bool wait_event(std::string_view name, std::size_t count = 1,
                                  std::chrono::milliseconds limit = kDefaultWait);
    // Waits until `done()` holds, draining the main-thread queue; false when the limit passed.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = kDefaultWait);
    // Runs everything queued for the main thread now; returns how many ran. Main thread only.
    std::size_t pump();

    // Windows.
    std::shared_ptr<TestWindow> add_window(std::string label);
    [[nodiscard]] std::shared_ptr<TestWindow> test_window(std::string_view label);
    // A page sends an event (the bridge's emit from script): the listeners run here, now.
    void page_emit(std::string_view event, const Json& payload);
    // The same with the payload's JSON text as the page sent it: the text listeners get it
    // as it is; the others get it parsed (null when it is not JSON).
    void page_emit_text(std::string_view event, const std::string& json_text);
    // Fires the Ready run event.
    void fire_ready();

    // The window configurations of the application (configured_window); "main" at first, in
    // the shape the real shell gives it. None removes one.
    void set_configured_window(const std::string& label, std::optional<Json> config);
    // Makes the next build_window calls fail with `text` (nothing: they succeed again).
    void set_build_failure(std::optional<std::string> text);
    // Every build_window request, in order, also the refused ones.
    [[nodiscard]] std::vector<WindowBuild> builds() const;
    // The primary monitor (none: the window system names none; an error: the query fails).
    // New windows start on it.
    void set_primary_monitor(std::expected<std::optional<Monitor>, std::string> monitor);
    // The code that the loop ended with (exit_now), if it ended.
    [[nodiscard]] std::optional<int> exit_code() const;

    // App.
    [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, const OrderedJson& payload) override;
    void listen(std::string event, std::function<void(const Json& payload)> handler) override;
    void post_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    void exit_now(int code) override;
    void on_run_event(RunEventHandler handler) override;
    void listen_text(std::string event,
                     std::function<void(const std::string& json_text)> handler) override;
    [[nodiscard]] std::string_view shell_name() const override { return "testing"; }
    [[nodiscard]] std::optional<Json> configured_window(std::string_view label) const override;
    // A window labelled by the configuration's `label` (which must be a new, non-empty
    // string), on the primary monitor, with the configuration's `width` and `height`.
    [[nodiscard]] std::expected<std::shared_ptr<Window>, ShellError> build_window(
        const WindowBuild& build) override;
    [[nodiscard]] std::expected<std::optional<Monitor>, ShellError> primary_monitor()
        const override;

  private:
    PendingCall send(std::string_view command, Payload payload, std::string json_text,
                     const std::optional<std::string>& window);
    void remove_window(const std::string& label);
    // Runs the run-event handlers in order (outside the lock); true when one prevented.
    bool fire_run_event(RunEventKind kind, int code);

    // Recorded traffic, the main-thread queue and the signal that wakes waiters; shared with
    // responders, channel sinks and windows, which may outlive this object.
    std::shared_ptr<detail::Hub> hub_;

    mutable std::mutex mutex_;  // windows, listeners, run handlers, exit code
    std::map<std::string, std::shared_ptr<TestWindow>, std::less<>> windows_;
    std::multimap<std::string, std::function<void(const Json&)>, std::less<>> listeners_;
    std::multimap<std::string, std::function<void(const std::string&)>, std::less<>>
        text_listeners_;
    std::map<std::string, Json, std::less<>> configured_;
    std::optional<std::string> build_failure_;
    std::vector<WindowBuild> builds_;
    std::expected<std::optional<Monitor>, std::string> primary_ =
        std::optional<Monitor>(Monitor{"in-memory", PhysicalRect{0, 0, 1920, 1040}, 1.0});
    std::vector<RunEventHandler> run_handlers_;
    std::optional<int> exit_code_;

    InvokeHandler handler_;
};

}  // namespace tolvarin::shell::testing
