// secret_get, secret_set and secret_delete. The key derivation and the store's saves block
// (D-Bus, fsync), so the two task commands do their work on the blocking pool.
#include <memory>
#include <string>

#include "util/secret/secret_commands.hpp"

#include "core/runtime.hpp"
#include "util/secret/secret_store.hpp"

namespace tolvarin::util::secret {
namespace {

using command::CommandCall;
using command::CommandFailure;
using command::CommandResult;

boost::asio::awaitable<CommandResult> secret_get_command(std::shared_ptr<CommandCall> call,
                                                         std::string key) {
    auto store = call->state<store::Store>();
    auto text = co_await read_secret_async(store, std::move(key));
    if (!text) co_return std::unexpected(CommandFailure(to_command_error(text.error())));
    // The page asked for the text itself: this copy is the answer's.
    shell::OrderedJson answer(std::string(text->view()));
    co_return answer;
}

boost::asio::awaitable<CommandResult> secret_set_command(std::shared_ptr<CommandCall> call,
                                                         std::string key,
                                                         core::SecretString value) {
    auto store = call->state<store::Store>();
    // Shared, because the blocking pool's task may be copied; the last owner wipes the text.
    auto secret = std::make_shared<core::SecretString>(std::move(value));
    auto work = [store, k = std::move(key), secret]() mutable {
        return write_secret(*store, std::move(k), *secret);
    };
    auto written = co_await runtime::run_blocking(std::move(work));
    if (!written) co_return std::unexpected(CommandFailure(to_command_error(written.error())));
    co_return shell::OrderedJson(nullptr);
}

CommandResult secret_delete_command(CommandCall& call, const std::string& key) {
    auto store = call.state<store::Store>();
    auto deleted = delete_secret(*store, key);
    if (!deleted) return std::unexpected(CommandFailure(to_command_error(deleted.error())));
    return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    // Names and sealed values live in the settings file only: no NUL rule.
    // The value is never logged.
    constexpr std::string_view target = "tolvarin_desktop_lib::util::store";
    const auto key = command::shown(command::data(command::value<std::string>("key")));
    r.add(command::task("secret_get", command::logged(target), &secret_get_command, key));
    r.add(command::task("secret_set", command::logged(target), &secret_set_command, key,
                        command::data(command::secret<core::SecretString>("value"))));
    r.add(command::at_once("secret_delete", command::entry_logged(target), &secret_delete_command,
                           key));
}
}  // namespace tolvarin::util::secret
