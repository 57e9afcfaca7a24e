#include "open/dispatch.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "command/call.hpp"
#include "core/log.hpp"
#include "open/command_line.hpp"
#include "open/pending_path.hpp"
#include "pure/url.hpp"

namespace tolvarin::open {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::open";
constexpr std::string_view kPlugTarget = "tolvarin_desktop_lib::plug";
constexpr std::string_view kDeepLinkScheme = "tolvarin";

// The link as the URL standard serialises it, when `text` parses as a URL of the product's
// scheme; nothing otherwise.
std::optional<std::string> product_link(std::string_view text) {
    auto url = util::Url::parse(text);
    if (!url || url->scheme() != kDeepLinkScheme) return std::nullopt;
    return url->href();
}

}  // namespace

std::expected<std::string, command::CommandError> validate_open_dir(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty() || path.front() != '/') {
        return std::unexpected(
            command::CommandError::invalid_parameter("path must be absolute: " + path));
    }
    std::error_code ec;
    fs::path p(path);
    if (fs::is_regular_file(p, ec)) {
        fs::path parent = p.parent_path();
        if (parent.empty()) {
            return std::unexpected(
                command::CommandError::invalid_parameter("file has no parent dir: " + path));
        }
        return parent.string();
    }
    if (fs::is_directory(p, ec)) return path;
    return std::unexpected(
        command::CommandError::invalid_parameter("path does not exist: " + path));
}

void dispatch(shell::App& app, const std::string& path) {
    const std::string fields = ", trimmed: " + command::debug_quoted(path);
    TLOG_INFO(kTarget, "=>open::dispatch{}", fields);
    auto dir = validate_open_dir(path);
    if (!dir) {
        TLOG_ERROR(kTarget, "open::dispatch failed: {}{}", dir.error().to_string(), fields);
        return;
    }
    set_pending_open_path(*dir);
    auto main = app.window("main");
    if (!main) return;
    shell::OrderedJson payload;
    payload["path"] = *dir;
    app.emit("open-path", payload);
    TLOG_INFO(kTarget, "[open] emit open-path: path={}", *dir);
    main->unminimize();
    main->show();
    main->set_focus();
}

void handle_second_instance(shell::App& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
    // A lone link of the product's scheme goes to the page as the deep-link event.
    if (args.size() == 2) {
        if (auto link = product_link(args[1])) {
            shell::OrderedJson urls = shell::OrderedJson::array({*link});
            app.emit("deep-link://new-url", urls);
        }
    }
    auto main = app.window("main");
    if (!main) {
        TLOG_WARN(kPlugTarget, "[SingleInstance] no main window to focus");
        return;
    }
    main->set_focus();
    if (auto dir = parse_command_line(args)) dispatch(app, *dir);
}

}  // namespace tolvarin::open
