// The IPC scheme. A call is POST tolvarin-ipc://localhost/<command>; a JSON body
// (Content-Type application/json) carries the named arguments, any other body is raw and comes
// with its request headers. The answer is the JSON value with status 200 (resolved) or 400
// (rejected). Six reserved paths start with a dot, which no command name does: ".pull" (the
// page fetches its waiting channel messages), ".wait" (the same, held while none wait),
// ".drain" (how many were queued for the page so far), ".emit" (the page sends an event), ".open"
// (the opener hands a URL to the system) and ".restore-window-state" (the window takes the
// size and position saved for it at the last exit).
//
// Only pages of the application's own origins may call: the request's Origin header, which
// page scripts cannot set, must name the asset scheme or the configured development server.
#include <charconv>
#include <memory>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/config.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/protocols.hpp"
#include "shell/gtk/window_state.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr const char* kTarget = "tolvarin_desktop_lib::shell::gtk";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

void respond_json(WebKitURISchemeRequest* request, int status, std::string json,
                  const std::string& allow_origin) {
    auto* text = new std::string(std::move(json));
    GBytes* body = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    finish_request(request, status, "application/json", body, allow_origin);
    g_bytes_unref(body);
}

std::string json_string(std::string_view text) {
    return OrderedJson(std::string(text))
        .dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// One call waiting for its answer. The answer may come from any thread; the request is finished
// on the main thread. A call whose responder is dropped unanswered is rejected, never left open.
class PendingCall {
  public:
    PendingCall(GtkApp& app, WebKitURISchemeRequest* request, std::string origin,
                std::string command)
        : app_(app),
          request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
          origin_(std::move(origin)),
          command_(std::move(command)) {}

    ~PendingCall() {
        if (!request_) return;
        TLOG_ERROR(kTarget, "command {:?} ended without an answer", command_);
        app_.post_main([request = request_, origin = origin_, command = command_] {
            respond_json(request, 500,
                         json_string("Command " + command + " ended without an answer"), origin);
            g_object_unref(request);
        });
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // Main thread.
    void finish(bool ok, std::string json) {
        if (!request_) return;
        respond_json(request_, ok ? 200 : 400, std::move(json), origin_);
        g_object_unref(request_);
        request_ = nullptr;
    }
    [[nodiscard]] GtkApp& app() const { return app_; }

  private:
    GtkApp& app_;
    WebKitURISchemeRequest* request_;
    std::string origin_;
    std::string command_;
};

std::vector<std::byte> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::byte> bytes;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return bytes;
    // WebKit declares no length for these bodies. Most are a few bytes (a key, a small JSON
    // object): filling a 64 KiB buffer for each cost a tenth of a millisecond per keystroke.
    constexpr std::size_t kFirstBuffer = 4096;
    bytes.resize(kFirstBuffer);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const gssize n =
            g_input_stream_read(stream, bytes.data() + used, bytes.size() - used, nullptr, nullptr);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    g_object_unref(stream);
    return bytes;
}

std::optional<std::uint32_t> channel_id(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return id;
}

// The page's fetch of its waiting channel messages, answered at once.
void handle_pull(WebKitURISchemeRequest* request, const std::shared_ptr<WebWindow>& window,
                 const std::string& origin) {
    auto batch = window ? window->channels()->take() : ChannelQueue::Batch{};
    answer_pull(request, std::move(batch.bytes), origin);
}

// The loaded page's standing fetch of its channel messages: what waits goes at once; with
// nothing waiting it is held until a message comes (WebWindow::notify_channels).
void handle_wait(WebKitURISchemeRequest* request, const std::shared_ptr<WebWindow>& window,
                 const std::string& origin) {
    if (!window) {
        respond_json(request, 404, json_string("The page is not in a window"), origin);
        return;
    }
    window->note_standing_fetch();
    auto batch = window->channels()->take();
    if (batch.bytes.size() <= 1 && window->alive()) {
        window->hold_pull(request, origin);
        return;
    }
    answer_pull(request, std::move(batch.bytes), origin);
}

// How many channel messages were queued for the page so far: it has every message queued
// before it asked once it has been handed that many.
void handle_drain(WebKitURISchemeRequest* request, const std::shared_ptr<WebWindow>& window,
                  const std::string& origin) {
    const std::uint64_t queued = window ? window->channels()->queued_count() : 0;
    respond_json(request, 200, std::to_string(queued), origin);
}

// The JSON body of an event or an opener request; null when it is not JSON (or nests too deep).
Json page_body(const std::vector<std::byte>& bytes) {
    auto body = core::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return body ? std::move(*body) : Json();
}

// JSON text of a strict tree, members and number forms kept as read.
void write_strict(const core::StrictJson& v, std::string& out) {
    using Kind = core::StrictJson::Kind;
    switch (v.kind()) {
        case Kind::Null:
            out += "null";
            return;
        case Kind::Boolean:
            out += v.boolean() ? "true" : "false";
            return;
        case Kind::Integer:
            out += std::to_string(v.integer());
            return;
        case Kind::Unsigned:
            out += std::to_string(v.unsigned_value());
            return;
        case Kind::Float:
            out += v.string();
            return;
        case Kind::String:
            out += Json(v.string()).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.items()) {
                if (!std::exchange(first, false)) out += ',';
                write_strict(item, out);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.members()) {
                if (!std::exchange(first, false)) out += ',';
                out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ':';
                write_strict(item, out);
            }
            out += '}';
            return;
        }
    }
}

// The payload's own text out of an event body, keys given twice included ("null" without one).
std::string payload_text(const std::vector<std::byte>& bytes) {
    auto tree = core::parse_strict_json(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!tree || !tree->is_object()) return "null";
    const core::StrictJson* payload = tree->find_last("payload");
    if (!payload) return "null";
    std::string out;
    write_strict(*payload, out);
    return out;
}

void handle_emit(WebKitURISchemeRequest* request, GtkApp& app, const std::string& origin) {
    const auto bytes = read_body(request);
    const Json body = page_body(bytes);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
        respond_json(request, 400, json_string("An event needs a name"), origin);
        return;
    }
    respond_json(request, 200, "null", origin);
    app.deliver_page_event(body["event"].get<std::string>(),
                           body.contains("payload") ? body["payload"] : Json(),
                           payload_text(bytes));
}

void handle_open(WebKitURISchemeRequest* request, const std::string& origin) {
    const Json body = page_body(read_body(request));
    const std::string url = body.is_object() && body.contains("url") && body["url"].is_string()
                                ? body["url"].get<std::string>()
                                : "";
    if (!opener_accepts(url)) {
        respond_json(request, 400, json_string("Only http, https, mailto and tel links are opened"),
                     origin);
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        TLOG_WARN(kTarget, "cannot open {}: {}", url, error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    respond_json(request, 200, "null", origin);
}

void handle_restore_window_state(WebKitURISchemeRequest* request, GtkApp& app,
                                 const std::shared_ptr<WebWindow>& window,
                                 const std::string& origin) {
    if (!window) {
        respond_json(request, 400, json_string("The page is not in a window"), origin);
        return;
    }
    if (auto restored = restore_window_state(app, *window); !restored) {
        respond_json(request, 400, json_string(restored.error()), origin);
        return;
    }
    respond_json(request, 200, "null", origin);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<GtkApp*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_c = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::string origin = origin_c ? origin_c : "";
    char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    std::string command = unescaped ? unescaped : "";
    g_free(unescaped);
    if (command.starts_with('/')) command.erase(0, 1);

    if (origin.empty() || !app.origin_allowed(origin)) {
        TLOG_WARN(kTarget, "refused the call {:?} from origin {:?}", command,
                  origin.empty() ? "(none)" : origin);
        respond_json(request, 403,
                     json_string("Calls are accepted only from the application's own pages"), "");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
        respond_json(request, 405, json_string("Calls are POST requests"), origin);
        return;
    }
    auto window = app.window_of_view(webkit_uri_scheme_request_get_web_view(request));
    if (command == ".pull") return handle_pull(request, window, origin);
    if (command == ".wait") return handle_wait(request, window, origin);
    if (command == ".drain") return handle_drain(request, window, origin);
    if (command == ".emit") return handle_emit(request, app, origin);
    if (command == ".open") return handle_open(request, origin);
    if (command == ".restore-window-state")
        return handle_restore_window_state(request, app, window, origin);

    Invoke invoke;
    invoke.command = command;
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    auto body = read_body(request);
    if (type && std::string_view(type) == "application/json") {
        invoke.json_text.assign(reinterpret_cast<const char*>(body.data()), body.size());
        std::expected<Json, core::JsonReadError> parsed = Json::object();
        if (!invoke.json_text.empty()) parsed = core::parse_json(invoke.json_text);
        if (!parsed && parsed.error().kind == core::JsonReadError::Kind::TooDeep) {
            respond_json(request, 400, json_string(too_deep_body_text(command)), origin);
            return;
        }
        Json args = parsed ? std::move(*parsed) : Json();
        if (!args.is_object()) {
            respond_json(request, 400,
                         json_string("The arguments of " + command + " are not a JSON object"),
                         origin);
            return;
        }
        invoke.payload = std::move(args);
    } else {
        RawBody raw;
        raw.bytes = std::move(body);
        if (headers) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer out) {
                    static_cast<Headers*>(out)->set(name, value);
                },
                &raw.headers);
        }
        invoke.payload = std::move(raw);
    }
    if (window) {
        invoke.webview_label = window->label();
        invoke.window = window;
    }
    auto pending = std::make_shared<PendingCall>(app, request, origin, command);
    invoke.responder = Responder([pending](bool ok, std::string json) mutable {
        GtkApp& owner = pending->app();
        owner.post_main([pending = std::move(pending), ok, json = std::move(json)]() mutable {
            pending->finish(ok, std::move(json));
        });
    });
    std::weak_ptr<WebWindow> weak = window;
    invoke.channel_from = [weak](const Json& value) -> std::optional<Channel> {
        const auto id = channel_id(value);
        if (!id) return std::nullopt;
        if (auto w = weak.lock()) return w->channel(*id);
        return Channel(*id, nullptr);  // the page is gone: every send fails
    };
    app.dispatch(invoke);
}

}  // namespace

void answer_pull(WebKitURISchemeRequest* request, std::vector<std::byte> batch,
                 const std::string& origin) {
    if (batch.empty()) batch.push_back(std::byte{0});
    auto* owned = new std::vector<std::byte>(std::move(batch));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer p) { delete static_cast<std::vector<std::byte>*>(p); }, owned);
    finish_request(request, 200, "application/octet-stream", body, origin);
    g_bytes_unref(body);
}

void register_ipc_scheme(WebKitWebContext* context, GtkApp& app) {
    const std::string scheme(kIpcScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_ipc_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Pages of the asset scheme and of the development server reach it cross-origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tolvarin::shell::gtk
