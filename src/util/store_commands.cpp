// store_get and store_set: the page's plain settings, keys used unchanged.
#include <string>

#include "lib/dispatcher.hpp"
#include "util/log.hpp"
#include "util/store.hpp"

namespace tolvarin::util::store {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::store";

lib::CommandResult store_get_command(lib::CommandCall& call) {
    auto store = call.state<Store>();
    auto key = call.arg<std::string>("key");
    if (!key) return std::unexpected(lib::CommandFailure(std::move(key.error())));
    // Its own record form: the key as written, not quoted. Log escaping keeps it on one line.
    TLOG_INFO(kTarget, "=>store_get, key: {}", *key);
    auto value = store->get(*key);
    if (!value) return shell::OrderedJson(nullptr);
    return shell::OrderedJson(*value);
}

lib::CommandResult store_set_command(lib::CommandCall& call) {
    auto store = call.state<Store>();
    auto key = call.arg<std::string>("key");
    if (!key) return std::unexpected(lib::CommandFailure(std::move(key.error())));
    auto value = call.arg<shell::Json>("value");
    if (!value) return std::unexpected(lib::CommandFailure(std::move(value.error())));
    call.show("key", *key);  // the value is never logged
    call.log_entry();
    store->set(std::move(*key), std::move(*value));
    // A failed save keeps the value in memory; the automatic save and the exit save retry.
    (void)store->save();
    return shell::OrderedJson(nullptr);
}

const lib::CommandBinder kBind([](lib::Dispatcher& d) {
    d.bind_at_once("store_get", &store_get_command);
    d.bind_at_once("store_set", &store_set_command);
});

}  // namespace
}  // namespace tolvarin::util::store
