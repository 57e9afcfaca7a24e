#include "panel/island_window.hpp"

#include <fmt/format.h>

#include "command/call.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/strict_json.hpp"
#include "panel/island_frame.hpp"
#include "panel/island_requests.hpp"
#include "panel/island_state.hpp"

namespace tolvarin::panel {
namespace {

using command::CommandCall;
using command::CommandResult;
using command::PlainFailure;
using core::StrictJson;

// The island page's error reporter, before any of the page's own scripts.
constexpr std::string_view kIslandErrorScript = R"js((() => {
  const report = (text) => {
    try {
      const bridge = window.__TOLVARIN__;
      if (!bridge) return;
      bridge.invoke('log', { level: 'Error', content: '[dynamic-island] renderer ' + text })
        .catch(() => {});
    } catch (e) { /* reporting must never fail the page */ }
  };
  window.addEventListener('error', (event) => {
    if (event.message) { report(event.message); return; }
    const t = event.target || {};
    report('resource failed: ' + (t.src || t.href || t.tagName || ''));
  }, true);
  window.addEventListener('unhandledrejection', (event) => {
    report(String(event.reason));
  });
})();)js";

// A strict tree whose objects name no key twice, at any depth.
bool keys_unique(const StrictJson& v) {
    if (v.is_array()) {
        for (const auto& item : v.items()) {
            if (!keys_unique(item)) return false;
        }
    }
    if (!v.is_object()) return true;
    const auto& members = v.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            if (members[i].first == members[j].first) return false;
        }
        if (!keys_unique(members[i].second)) return false;
    }
    return true;
}

bool is_number(const StrictJson& v) {
    using K = StrictJson::Kind;
    return v.kind() == K::Integer || v.kind() == K::Unsigned || v.kind() == K::Float;
}

double number_of(const StrictJson& v) {
    using K = StrictJson::Kind;
    if (v.kind() == K::Integer) return static_cast<double>(v.integer());
    if (v.kind() == K::Unsigned) return static_cast<double>(v.unsigned_value());
    return v.float_value();
}

// The payload's fields by name, from an object or from an array in declared order (absent
// fields: null pointers).
std::expected<std::vector<const StrictJson*>, std::string> fields_of(
    const StrictJson& tree, std::initializer_list<std::string_view> names) {
    std::vector<const StrictJson*> out(names.size(), nullptr);
    if (tree.is_array()) {
        if (tree.items().size() > names.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected at most {}",
                                               tree.items().size(), names.size()));
        }
        for (std::size_t i = 0; i < tree.items().size(); ++i) out[i] = &tree.items()[i];
        return out;
    }
    if (!tree.is_object()) return std::unexpected("invalid type: " + tree.describe());
    std::size_t i = 0;
    for (std::string_view name : names) out[i++] = tree.find_last(name);
    return out;
}

std::expected<StrictJson, std::string> strict_tree(std::string_view text) {
    auto tree = core::parse_strict_json(text);
    if (!tree) return std::unexpected(tree.error());
    if (!keys_unique(*tree)) return std::unexpected(std::string("duplicate field"));
    return std::move(*tree);
}

std::expected<std::optional<std::string>, std::string> optional_text(const StrictJson* v,
                                                                     std::string_view key) {
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(fmt::format("`{}`: expected a string", key));
    return std::optional<std::string>(v->string());
}

std::expected<std::optional<double>, std::string> optional_number(const StrictJson* v,
                                                                  std::string_view key) {
    if (!v || v->is_null()) return std::optional<double>();
    if (!is_number(*v)) return std::unexpected(fmt::format("`{}`: expected a number", key));
    return std::optional<double>(number_of(*v));
}

// The main-thread half of the two island events: frame, then answer.
void apply_frame_for_event(shell::App& app, const std::shared_ptr<DynamicIslandState>& state,
                           const std::optional<std::string>& request_id) {
    ensure_island_window_listener(app, *state);
    auto r = island_frame_guard(app, *state->frame);
    emit_island_frame_ready(app, request_id, r);
}

void on_island_init_event(shell::App& app, const std::shared_ptr<DynamicIslandState>& state,
                          const std::string& text) {
    // An invalid request is an empty one: the frame is applied again, nobody is answered.
    FrameRequest request = parse_frame_request(text).value_or(FrameRequest{});
    app.post_main([&app, state, request] {
        invalidate_island_frame(*state->frame, request.reset);
        apply_frame_for_event(app, state, request.request_id);
    });
}

void on_island_resize_event(shell::App& app, const std::shared_ptr<DynamicIslandState>& state,
                            const std::string& text) {
    auto payload = parse_resize_payload(text);
    if (!payload) return;
    app.post_main([&app, state, p = *payload] {
        {
            std::lock_guard lock(state->frame->mutex);
            auto& s = state->frame->state;
            s.expanded = p.expanded;
            s.height = p.height;
            s.width = p.width;
            s.surface_width = p.surface_width;
        }
        apply_frame_for_event(app, state, p.request_id);
    });
}

// What the main thread's half of ensure_windows_dynamic_island found.
struct BuildOutcome {
    enum class Kind { Exists, Built, Failed } kind = Kind::Failed;
    std::string error;
};

BuildOutcome build_island_window(shell::App& app, const shell::Json& options) {
    if (app.window(kIslandLabel)) {
        TLOG_INFO(kIslandTarget, "[dynamic-island] native window already exists");
        return {BuildOutcome::Kind::Exists, {}};
    }
    auto main = app.configured_window(kMainLabel);
    if (!main) return {BuildOutcome::Kind::Failed, "main window configuration unavailable"};
    // The members that define the web view environment come from the main window, so that
    // the island runs in the main window's environment whatever the page sent.
    shell::Json config = options;
    config["label"] = kIslandLabel;
    for (const char* key :
         {"additionalBrowserArgs", "dataDirectory", "browserExtensionsEnabled", "scrollBarStyle"}) {
        config[key] = main->contains(key) ? (*main)[key] : shell::Json(nullptr);
    }
    const auto present = [&](const char* key) {
        return main->contains(key) && !(*main)[key].is_null();
    };
    TLOG_INFO(kIslandTarget,
              "[dynamic-island] native window creation started with main WebView2 environment; "
              "custom_browser_args={} custom_data_directory={}",
              present("additionalBrowserArgs"), present("dataDirectory"));
    auto built =
        app.build_window(shell::WindowBuild{std::move(config), std::string(kIslandErrorScript)});
    if (!built) {
        TLOG_ERROR(kIslandTarget, "[dynamic-island] native window creation failed: {}",
                   built.error());
        return {BuildOutcome::Kind::Failed, built.error().to_string()};
    }
    return {BuildOutcome::Kind::Built, {}};
}

void post_build(shell::App& app, shell::Json options,
                std::shared_ptr<core::OneShot<BuildOutcome>::Sender> sender) {
    app.post_main([&app, options = std::move(options), sender = std::move(sender)] {
        (void)sender->send(build_island_window(app, options));
    });
}

boost::asio::awaitable<CommandResult> ensure_island_command(std::shared_ptr<CommandCall> call,
                                                            shell::Json options,
                                                            std::shared_ptr<shell::Window> window) {
    if (window->label() != kMainLabel) {
        co_return std::unexpected(
            PlainFailure{"only the main window may create the Windows island"});
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = core::OneShot<BuildOutcome>::make(executor);
    post_build(call->app(), std::move(options),
               std::make_shared<core::OneShot<BuildOutcome>::Sender>(std::move(sender)));
    std::optional<BuildOutcome> outcome = co_await receiver.receive();
    if (!outcome) co_return std::unexpected(PlainFailure{"channel closed"});
    if (outcome->kind == BuildOutcome::Kind::Exists) co_return shell::OrderedJson(nullptr);
    if (outcome->kind == BuildOutcome::Kind::Failed) {
        co_return std::unexpected(PlainFailure{std::move(outcome->error)});
    }
    TLOG_INFO(kIslandTarget,
              "[dynamic-island] native window creation dispatched, checking readiness");
    auto ready = co_await prepare_island_frame(call->app(), false);
    if (!ready) {
        co_return std::unexpected(PlainFailure{
            "native window creation did not produce a usable window: " + ready.error()});
    }
    TLOG_INFO(kIslandTarget, "[dynamic-island] native window created and ready");
    co_return shell::OrderedJson(nullptr);
}

std::expected<shell::Json, command::ArgError> read_options(const CommandCall& call) {
    auto options = call.arg<shell::Json>("options");
    if (!options) return std::unexpected(std::move(options.error()));
    if (!options->is_object()) {
        return std::unexpected(
            command::invalid_args("options", call.name(),
                                  fmt::format("invalid type: {}, expected a window configuration",
                                              options->type_name())));
    }
    return std::move(*options);
}

}  // namespace

std::expected<FrameRequest, std::string> parse_frame_request(std::string_view json_text) {
    auto tree = strict_tree(json_text);
    if (!tree) return std::unexpected(tree.error());
    auto f = fields_of(*tree, {"requestId", "reset"});
    if (!f) return std::unexpected(f.error());
    FrameRequest r;
    auto id = optional_text((*f)[0], "requestId");
    if (!id) return std::unexpected(id.error());
    r.request_id = std::move(*id);
    if (const StrictJson* reset = (*f)[1]; reset && !reset->is_null()) {
        if (reset->kind() != StrictJson::Kind::Boolean) {
            return std::unexpected(std::string("`reset`: expected a boolean"));
        }
        r.reset = reset->boolean();
    }
    return r;
}

std::expected<DynamicIslandResizePayload, std::string> parse_resize_payload(
    std::string_view json_text) {
    auto tree = strict_tree(json_text);
    if (!tree) return std::unexpected(tree.error());
    auto f = fields_of(*tree, {"expanded", "height", "width", "surfaceWidth", "requestId"});
    if (!f) return std::unexpected(f.error());
    DynamicIslandResizePayload p;
    const StrictJson* expanded = (*f)[0];
    if (!expanded) return std::unexpected(std::string("missing field `expanded`"));
    if (expanded->kind() != StrictJson::Kind::Boolean) {
        return std::unexpected(std::string("`expanded`: expected a boolean"));
    }
    p.expanded = expanded->boolean();
    const StrictJson* height = (*f)[1];
    if (!height) return std::unexpected(std::string("missing field `height`"));
    if (!is_number(*height)) return std::unexpected(std::string("`height`: expected a number"));
    p.height = number_of(*height);
    auto width = optional_number((*f)[2], "width");
    if (!width) return std::unexpected(width.error());
    p.width = *width;
    auto surface = optional_number((*f)[3], "surfaceWidth");
    if (!surface) return std::unexpected(surface.error());
    p.surface_width = *surface;
    auto id = optional_text((*f)[4], "requestId");
    if (!id) return std::unexpected(id.error());
    p.request_id = std::move(*id);
    return p;
}

std::string_view island_error_script() {
    return kIslandErrorScript;
}

void install_island_controller(shell::App& app) {
    auto state = std::make_shared<DynamicIslandState>();
    if (!app.state().manage(state)) state = app.try_state<DynamicIslandState>();
    TLOG_INFO(kIslandTarget, "[dynamic-island] native controller installed");
    app.listen_text(std::string(kResizeEvent), [&app, state](const std::string& text) {
        on_island_resize_event(app, state, text);
    });
    app.listen_text(std::string(kInitEvent), [&app, state](const std::string& text) {
        on_island_init_event(app, state, text);
    });
    ensure_island_window_listener(app, *state);
    if (auto main = app.window(kMainLabel)) {
        main->on_window_event(main_window_handler(app, state->frame));
    }
}

void declare_commands(command::Registry& r) {
    r.add(command::task("ensure_windows_dynamic_island",
                        command::unlogged("tolvarin_desktop_lib::panel::windows"),
                        &ensure_island_command,
                        command::custom<shell::Json>("options", &read_options), command::window()));
    declare_frame_request_command(r);
}

}  // namespace tolvarin::panel
