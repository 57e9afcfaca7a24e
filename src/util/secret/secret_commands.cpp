// secret_get, secret_set and secret_delete. The key derivation and the store's saves block
// (D-Bus, fsync), so the two task commands do their work on the blocking pool.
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
    call->show("key", key);
    call->log_entry();
    auto text = co_await read_secret_async(store, std::move(key));
    if (!text) co_return std::unexpected(CommandFailure(std::move(text.error())));
    shell::OrderedJson answer(std::move(*text));
    co_return answer;
}

boost::asio::awaitable<CommandResult> secret_set_command(std::shared_ptr<CommandCall> call,
                                                         std::string key, std::string value) {
    auto store = call->state<store::Store>();
    call->show("key", key);  // the value is never logged
    call->log_entry();
    auto work = [store, k = std::move(key), v = std::move(value)]() mutable {
        auto result = write_secret(*store, std::move(k), v);
        OPENSSL_cleanse(v.data(), v.size());
        return result;
    };
    auto written = co_await runtime::run_blocking(std::move(work));
    if (!written) co_return std::unexpected(CommandFailure(std::move(written.error())));
    co_return shell::OrderedJson(nullptr);
}

CommandResult secret_delete_command(CommandCall& call, const std::string& key) {
    auto store = call.state<store::Store>();
    call.show("key", key);
    call.log_entry();
    auto deleted = delete_secret(*store, key);
    if (!deleted) return std::unexpected(CommandFailure(std::move(deleted.error())));
    return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::task("secret_get", &secret_get_command, command::value<std::string>("key")));
    r.add(command::task("secret_set", &secret_set_command, command::value<std::string>("key"),
                        command::value<std::string>("value")));
    r.add(command::at_once("secret_delete", &secret_delete_command,
                           command::value<std::string>("key")));
}
}  // namespace tolvarin::util::secret
