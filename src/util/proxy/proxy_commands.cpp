// system_proxy_get: the system proxy settings as four texts or nulls. Never fails.
#include "util/proxy/proxy_commands.hpp"

#include "net/proxy/proxy_system.hpp"

namespace tolvarin::util::proxy {
namespace {

shell::OrderedJson text_or_null(const std::optional<std::string>& v) {
    return v ? shell::OrderedJson(*v) : shell::OrderedJson(nullptr);
}

boost::asio::awaitable<command::CommandResult> system_proxy_get_command(
    std::shared_ptr<command::CommandCall> /*call*/) {
    const net::proxy::SystemProxySettings s = net::proxy::read_system_proxy();
    shell::OrderedJson answer = shell::OrderedJson::object();
    answer["http"] = text_or_null(s.http);
    answer["https"] = text_or_null(s.https);
    answer["socks"] = text_or_null(s.socks);
    answer["noProxy"] = text_or_null(s.no_proxy);
    co_return answer;
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::task("system_proxy_get", command::logged("tolvarin_desktop_lib::util::proxy"),
                        &system_proxy_get_command));
}
}  // namespace tolvarin::util::proxy
