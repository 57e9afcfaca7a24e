// font_list and font_get: each hands its walk to the blocking pool and waits for it.
#include "util/font/font_commands.hpp"

#include <exception>

#include "core/runtime.hpp"
#include "util/font/font_get.hpp"
#include "util/font/font_list.hpp"

namespace tolvarin::util::font {
namespace {

using command::CommandCall;
using command::CommandError;
using command::CommandFailure;
using command::CommandResult;
using Outcome = std::expected<void, CommandError>;

// The blocking work cannot throw by design; should a library throw anyway, the command answers
// as for work that could not be joined instead of ending the runtime's thread.
template <class F>
boost::asio::awaitable<CommandResult> run_font_work(F work) {
    auto guarded = [work = std::move(work)]() -> std::expected<Outcome, std::string> {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown exception"));
        }
    };
    auto joined = co_await runtime::run_blocking(std::move(guarded));
    if (!joined) {
        co_return std::unexpected(
            CommandFailure(CommandError::internal_error("wait handle: " + joined.error())));
    }
    if (!*joined) co_return std::unexpected(CommandFailure(std::move(joined->error())));
    co_return shell::OrderedJson(nullptr);
}

boost::asio::awaitable<CommandResult> font_list_command(std::shared_ptr<CommandCall> /*call*/,
                                                        shell::Channel ch) {
    // Built apart from the co_await: g++ 12 mishandles a capturing lambda made in that expression.
    auto work = [ch] { return list_fonts_blocking(ch); };
    co_return co_await run_font_work(std::move(work));
}

boost::asio::awaitable<CommandResult> font_get_command(std::shared_ptr<CommandCall> /*call*/,
                                                       std::string postscript_name,
                                                       shell::Channel ch) {
    auto work = [name = std::move(postscript_name), ch] { return get_font_blocking(name, ch); };
    co_return co_await run_font_work(std::move(work));
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::task("font_list", command::logged("tolvarin_desktop_lib::util::font"),
                        &font_list_command, command::channel("ch")));
    r.add(command::task("font_get", command::logged("tolvarin_desktop_lib::util::font"),
                        &font_get_command,
                        // Only the failure record carries the name (under this key, unlike
                        // the argument's own key).
                        command::after_entry(command::shown(
                            command::value<std::string>("postscriptName"), "postscript_name")),
                        command::channel("ch")));
}

}  // namespace tolvarin::util::font
