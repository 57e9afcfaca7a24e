#include "conn/ssh/forward/forward_spec.hpp"

#include <array>
#include <optional>

namespace tolvarin::conn::ssh::forward {

namespace reader = command::reader;

namespace {

constexpr std::array<std::string_view, 3> kKindNames = {"Local", "Remote", "Dynamic"};
constexpr std::array<std::string_view, 3> kExpected = {"struct variant ForwardSpec::Local",
                                                       "struct variant ForwardSpec::Remote",
                                                       "struct variant ForwardSpec::Dynamic"};
constexpr std::string_view kLoopbackV4 = "127.0.0.1";
// The server resolves this itself, so a remote forward listens on both of its loopbacks.
constexpr std::string_view kServerLoopback = "localhost";

}  // namespace

reader::Read<ForwardSpec> read_forward_spec(const reader::StrictJson& value) {
    ForwardSpec spec;
    std::optional<std::string> bind_host;
    auto r = reader::tagged(
        value, "ForwardSpec", kKindNames,
        [&](std::size_t index, const reader::StrictJson* content) -> reader::Read<void> {
            spec.kind = static_cast<ForwardSpec::Kind>(index);
            if (spec.kind == ForwardSpec::Kind::Dynamic) {
                const std::array fields = {
                    reader::field_into("bindHost", false, bind_host),
                    reader::field_into("bindPort", true, spec.bind_port),
                };
                return reader::struct_content(content, fields, kExpected[index]);
            }
            const std::array fields = {
                reader::field_into("bindHost", false, bind_host),
                reader::field_into("bindPort", true, spec.bind_port),
                reader::field_into("host", true, spec.host),
                reader::field_into("port", true, spec.port),
            };
            return reader::struct_content(content, fields, kExpected[index]);
        });
    if (!r) return std::unexpected(r.error());
    if (bind_host) {
        spec.bind_host = std::move(*bind_host);
    } else {
        spec.bind_host = spec.kind == ForwardSpec::Kind::Remote ? kServerLoopback : kLoopbackV4;
    }
    return spec;
}

}  // namespace tolvarin::conn::ssh::forward
