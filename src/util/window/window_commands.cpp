// The page's commands on its own window: bring it forward, set its background, and open the
// desktop's snap overlay by its keyboard shortcut.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/window/window_commands.hpp"

#include "platform/key_synth.hpp"
#include "util/window/hex_color.hpp"

namespace tolvarin::util {
namespace {

using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;

// The pause between the snap shortcut and the Alt press that keeps the overlay open.
constexpr auto kSnapAltDelay = std::chrono::milliseconds(50);

CommandResult window_show_command(CommandCall& /*call*/,
                                  const std::shared_ptr<shell::Window>& window) {
    // GTK reports no failure for these requests; they are carried out or ignored by the
    // window manager.
    window->unminimize();
    window->show();
    window->set_focus();
    return shell::OrderedJson(nullptr);
}

CommandResult window_theme_set_command(CommandCall& /*call*/, bool /*dark*/,
                                       const std::optional<std::string>& background,
                                       const std::shared_ptr<shell::Window>& window) {
    if (!background) return shell::OrderedJson(nullptr);
    auto color = parse_hex_color(*background);
    if (!color) {
        return std::unexpected(
            CommandFailure(CommandError::invalid_parameter("color: " + color.error())));
    }
    window->set_background(color->r, color->g, color->b, color->a);
    return shell::OrderedJson(nullptr);
}

CommandFailure synth_error(const std::string& text) {
    return CommandFailure(CommandError::internal_error("Error: " + text));
}

boost::asio::awaitable<CommandResult> window_snap_overlay_command(
    std::shared_ptr<CommandCall> /*call*/) {
    auto synth = platform::KeySynth::open();
    if (!synth) co_return std::unexpected(synth_error(synth.error()));
    using platform::Key;
    if (auto r = (*synth)->press(Key::SuperLeft); !r)
        co_return std::unexpected(synth_error(r.error()));
    if (auto r = (*synth)->tap(Key::LetterZ); !r) co_return std::unexpected(synth_error(r.error()));
    if (auto r = (*synth)->release(Key::SuperLeft); !r)
        co_return std::unexpected(synth_error(r.error()));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kSnapAltDelay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Alt stays down until the synthesizer goes away, which releases it.
    if (auto r = (*synth)->press(Key::Alt); !r) co_return std::unexpected(synth_error(r.error()));
    co_return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_window_commands(command::Registry& r) {
    r.add(command::at_once("window_show", command::logged("tolvarin_desktop_lib::util::window"),
                           &window_show_command, command::window()));
    r.add(command::at_once("window_theme_set",
                           command::logged("tolvarin_desktop_lib::util::window"),
                           &window_theme_set_command, command::shown(command::value<bool>("dark")),
                           command::shown(command::value<std::optional<std::string>>("background")),
                           command::window()));
    r.add(command::task("window_snap_overlay",
                        command::logged("tolvarin_desktop_lib::util::window"),
                        &window_snap_overlay_command));
}
}  // namespace tolvarin::util
