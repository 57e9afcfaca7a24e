// Fuzz entry point: the bytes are a JSON text for both readers (the strict tree and the
// depth-limited nlohmann one); what they accept is described and dumped, then discarded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_read.hpp"
#include "core/strict_json.hpp"

namespace {

void walk(const tolvarin::core::StrictJson& value) {
    (void)value.describe();
    for (const auto& item : value.items()) walk(item);
    for (const auto& [key, member] : value.members()) walk(member);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto strict = tolvarin::core::parse_strict_json(text)) walk(*strict);
    if (auto plain = tolvarin::core::parse_json(text)) {
        (void)plain->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
