// Fuzz entry point: the bytes are a PuTTY key file, decoded with and without a pass phrase.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conn/ssh/keys/ppk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::conn::ssh;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!ppk::is_ppk(text)) return 0;
    (void)ppk::decode(text, std::nullopt);
    (void)ppk::decode(text, std::string("fuzz"));
    return 0;
}
