// Local terminals: a shell of this machine on a pseudo terminal. pty_start picks the shell,
// reserves the page's terminal id in PtyManager's "pty" registry, starts the shell with the
// composed environment and carries its output pump until the output ends; pty_input,
// pty_resize, pty_stop and pty_ack reach the terminal through that entry; pty_shells lists the
// shells a terminal can start.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "command/declaration.hpp"
#include "registry/soft_map.hpp"
#include "term/core/throttler.hpp"
#include "term/windows/conpty_process.hpp"

namespace tolvarin::term::local {

inline constexpr std::string_view kLocalTarget = "tolvarin_desktop_lib::term::local";

// The registry's value: the window of the terminal's output and its shell. The registry holds
// the one long-lived reference; commands hold short ones, so the last of them may be the one
// that releases the shell.
class LocalTerminal {
  public:
    LocalTerminal(Throttler throttler, std::shared_ptr<windows::ConptyProcess> session)
        : throttler_(std::move(throttler)), session_(std::move(session)) {}

    [[nodiscard]] const Throttler& throttler() const { return throttler_; }
    [[nodiscard]] windows::ConptyProcess& session() const { return *session_; }

  private:
    Throttler throttler_;
    std::shared_ptr<windows::ConptyProcess> session_;
};

// Managed state, one per process: terminal id to its LocalTerminal.
struct PtyManager {
    std::shared_ptr<registry::SlotMap<LocalTerminal>> ptys =
        registry::SlotMap<LocalTerminal>::make("pty");
};

// One operation on a running terminal.
namespace op {
struct Input {
    std::vector<std::byte> bytes;
};
struct Resize {
    std::uint16_t rows = 0, cols = 0;
    std::uint32_t xpixel = 0, ypixel = 0;  // carried, not used
};
struct Stop {};
struct Ack {
    std::uint64_t count = 0;
};
}  // namespace op
using PtyOp = std::variant<op::Input, op::Resize, op::Stop, op::Ack>;

// Applies `operation` to the terminal `id`. Errors: not-found "pty `<id>`" for an id that is
// not registered or only reserved; internal-error "Error: pty closed" for input once the
// shell's writer has stopped; internal-error "Error: <cause>" for a failed resize or stop (a
// stopped terminal has left the registry and had its window released all the same).
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> session_op(
    std::shared_ptr<PtyManager> manager, std::string id, PtyOp operation);

void declare_commands(command::Registry& r);

}  // namespace tolvarin::term::local
