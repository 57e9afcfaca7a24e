#include "plug/deep_link.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace tolvarin::plug {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::plug";

std::filesystem::path default_applications_dir() {
    // $HOME as it is (not only an absolute one), and no password-database fallback.
    auto data = platform::xdg_base(platform::XdgBase::Data,
                                   {.absolute_only = false, .password_database = false});
    if (!data) return {};
    return *data / "applications";
}

std::expected<std::filesystem::path, std::string> running_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("read /proc/self/exe: " + ec.message());
    return exe;
}

// Runs xdg-mime with the arguments, without a shell; the exit status or -1 when it could not
// be started (127 means not found, as a shell would say).
int run_xdg_mime(const std::string& entry, std::string_view scheme) {
    platform::SpawnOptions options;
    options.argv = {"xdg-mime", "default", entry, fmt::format("x-scheme-handler/{}", scheme)};
    // The child's output would only reach our terminal: silence it.
    options.out = options.err = platform::Stdio::Null;
    auto child = platform::Process::spawn(options);
    if (!child) return child.error().stage == platform::SpawnError::Stage::Exec ? 127 : -1;
    auto status = child->wait();
    if (!status || !*status) return -1;
    return (*status)->exited() ? (*status)->code : -1;
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    // Inside a quoted argument, these four need a backslash; % is doubled as a field code.
    std::string quoted = "\"";
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return std::unexpected(
                fmt::format("executable path \"{}\" has a control character", path));
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" %u";
    // The Exec value is a string value too: its backslashes are escaped once more.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::expected<std::string, std::string> desktop_entry(std::string_view scheme,
                                                      const std::filesystem::path& executable) {
    auto exec = desktop_exec_line(executable);
    if (!exec) return std::unexpected(exec.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tolvarin\n"
        "Exec={}\n"
        "MimeType=x-scheme-handler/{};\n"
        "NoDisplay=true\n"
        "Terminal=false\n",
        *exec, scheme);
}

std::string desktop_entry_name(std::string_view scheme) {
    return fmt::format("tolvarin-{}-handler.desktop", scheme);
}

std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                 const DeepLinkOptions& options) {
    std::filesystem::path dir =
        options.applications_dir.empty() ? default_applications_dir() : options.applications_dir;
    if (dir.empty()) return std::unexpected(std::string("no data directory: HOME is not set"));
    std::filesystem::path exe = options.executable;
    if (exe.empty()) {
        auto running = running_executable();
        if (!running) return std::unexpected(running.error());
        exe = *running;
    }
    auto text = desktop_entry(scheme, exe);
    if (!text) return std::unexpected(text.error());

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    const std::string name = desktop_entry_name(scheme);
    auto written = platform::write_file_atomically(dir / name, *text, 0644);
    if (!written) return std::unexpected(written.error());

    if (!options.set_default) return {};
    int status = run_xdg_mime(name, scheme);
    if (status == 127) {
        TLOG_WARN(kTarget, "register deep_link: xdg-mime not found; {} is not the default handler",
                  name);
    } else if (status != 0) {
        TLOG_WARN(kTarget, "register deep_link: xdg-mime default {} ended with status {}", name,
                  status);
    }
    return {};
}

}  // namespace tolvarin::plug
