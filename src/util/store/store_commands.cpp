// store_get and store_set: the page's plain settings, keys used unchanged.
#include <string>

#include "util/store/store_commands.hpp"

#include "core/log.hpp"
#include "util/store/store.hpp"

namespace tolvarin::util::store {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::store";

using command::CommandCall;
using command::CommandResult;

CommandResult store_get_command(CommandCall& call, const std::string& key) {
    auto store = call.state<Store>();
    auto value = store->get(key);
    if (!value) return shell::OrderedJson(nullptr);
    return shell::OrderedJson(*value);
}

CommandResult store_set_command(CommandCall& call, std::string key, shell::Json value) {
    auto store = call.state<Store>();
    store->set(std::move(key), std::move(value));
    // A failed save keeps the value in memory; the automatic save and the exit save retry.
    (void)store->save();
    return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    // Keys and values are the page's own data in the settings file: no NUL rule.
    // store_get shows its key as written, not quoted; store_set never shows the value.
    r.add(command::at_once("store_get", command::entry_logged(kTarget), &store_get_command,
                           command::shown_text(command::data(command::value<std::string>("key")))));
    r.add(command::at_once("store_set", command::entry_logged(kTarget), &store_set_command,
                           command::shown(command::data(command::value<std::string>("key"))),
                           command::data(command::value<shell::Json>("value"))));
}

}  // namespace tolvarin::util::store
