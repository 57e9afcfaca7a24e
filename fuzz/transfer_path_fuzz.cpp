// Fuzz entry point: a server file name made a relative path; whatever comes out must be safe.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rdp/transfer/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::rdp::transfer;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    auto path = sanitize_relative_path(name);
    if (!path) return 0;
    if (path->empty() || path->find('/') != std::string::npos || path->front() == '\\' ||
        path->find('\0') != std::string::npos) {
        __builtin_trap();
    }
    for (const auto& c : split_relative_path(*path)) {
        if (c.empty() || c == "." || c == ".." || c.find(':') != std::string::npos)
            __builtin_trap();
    }
    if (path->find("\\\\") != std::string::npos) __builtin_trap();
    return 0;
}
