// BLAKE3 against b3sum on the lengths of the official test vectors (chunk and tree edges),
// fed at once and in uneven pieces.
#include "pure/blake3.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/hex_text.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::util {
namespace {

using tolvarin::testing::to_hex;

// Returns what the command writes to standard output. The exit status is dropped, so a command
// that fails shows up only as empty or short text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// Byte i is i % 251. As 251 does not divide 1024, chunks start at different values: the second
// starts with 1024 % 251 = 20, not 0.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

TEST(Blake3, MatchesB3sumOnTheStandardLengths) {
    ASSERT_EQ(std::system("command -v b3sum >/dev/null"), 0)
        << "b3sum missing: apt-get install b3sum";
    testing::TempDir dir;
    const std::size_t lengths[] = {0,    1,    1023, 1024,  1025,  2048,  2049, 3072,
                                   3073, 4096, 4097, 5120,  5121,  6144,  6145, 7168,
                                   7169, 8192, 8193, 16384, 31744, 102400};
    for (std::size_t n : lengths) {
        const auto input = pattern(n);
        const auto file = dir.path() / fmt::format("in{}", n);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // b3sum opens it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
        // 64 hex digits are the 32-byte digest; the cut drops the newline after them.
        const std::string expected = run("b3sum --no-names " + file.string()).substr(0, 64);
        EXPECT_EQ(to_hex(Blake3::hash(input), "", false), expected) << "length " << n;

        // Pieces of 1, 63, 64, 65, 1000 bytes in turn reach the same digest.
        Blake3 h;
        const std::size_t pieces[] = {1, 63, 64, 65, 1000};
        std::size_t pos = 0;
        // Length 1025 is fed as 1, 63, 64, 65 and a last piece of 832. Length 0 makes no update
        // call, so finalize works on a fresh hasher.
        for (std::size_t i = 0; pos < n; ++i) {
            const std::size_t take = std::min(pieces[i % 5], n - pos);
            h.update(std::span(input).subspan(pos, take));
            pos += take;
        }
        EXPECT_EQ(to_hex(h.finalize(), "", false), expected) << "length " << n << " in pieces";
    }
}

}  // namespace
}  // namespace tolvarin::util
