// The page's JSON form of a forwarding rule, with loopback as the default listening address.
#include "conn/ssh/forward/forward_rule_reader.hpp"

#include <array>
#include <optional>

namespace tolvarin::conn::ssh::forward {

namespace reader = command::reader;

namespace {

constexpr std::array<std::string_view, 3> kKindNames = {"Local", "Remote", "Dynamic"};
constexpr std::array<std::string_view, 3> kExpected = {"struct variant ForwardRule::Local",
                                                       "struct variant ForwardRule::Remote",
                                                       "struct variant ForwardRule::Dynamic"};
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
// The server resolves this itself, so a remote forward listens on both of its loopbacks.
constexpr std::string_view kServerLoopback = "localhost";

}  // namespace

reader::Read<ForwardRule> read_forward_rule(const reader::StrictJson& value) {
    ForwardRule rule;
    std::optional<std::string> bind_host;
    auto r = reader::tagged(
        value, "ForwardRule", kKindNames,
        [&](std::size_t index, const reader::StrictJson* content) -> reader::Read<void> {
            rule.kind = static_cast<ForwardRule::Kind>(index);
            if (rule.kind == ForwardRule::Kind::Dynamic) {
                const std::array fields = {
                    reader::field_into("bindHost", false, bind_host),
                    reader::field_into("bindPort", true, rule.bind_port),
                };
                return reader::struct_content(content, fields, kExpected[index]);
            }
            const std::array fields = {
                reader::field_into("bindHost", false, bind_host),
                reader::field_into("bindPort", true, rule.bind_port),
                reader::field_into("host", true, rule.host),
                reader::field_into("port", true, rule.port),
            };
            return reader::struct_content(content, fields, kExpected[index]);
        });
    if (!r) return std::unexpected(r.error());
    if (bind_host) {
        rule.bind_host = std::move(*bind_host);
    } else {
        rule.bind_host = rule.kind == ForwardRule::Kind::Remote ? kServerLoopback : kLoopbackV4;
    }
    return rule;
}

}  // namespace tolvarin::conn::ssh::forward
