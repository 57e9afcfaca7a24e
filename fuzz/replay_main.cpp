// Replays a fuzz entry point without libFuzzer: every file of the given corpus folders, then
// deterministic mutations of each (each bit flipped, each truncation). A crash, a sanitizer
// report or a hang fails the test; returning normally passes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Beyond this size only truncations are tried: bit flips of big inputs add time, not cases.
constexpr std::size_t kMaxFlipSize = 4096;

void run(const std::vector<std::uint8_t>& input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

void replay(const std::vector<std::uint8_t>& input) {
    run(input);
    for (std::size_t n = 0; n < input.size(); ++n) {
        run(std::vector<std::uint8_t>(input.begin(),
                                      input.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    if (input.size() > kMaxFlipSize) return;
    std::vector<std::uint8_t> flipped = input;
    for (std::size_t i = 0; i < input.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            flipped[i] ^= static_cast<std::uint8_t>(1U << bit);
            run(flipped);
            flipped[i] ^= static_cast<std::uint8_t>(1U << bit);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 0;
    for (int a = 1; a < argc; ++a) {
        std::filesystem::path root(argv[a]);
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) paths.push_back(e.path());
            }
        } else {
            paths.push_back(root);
        }
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
            replay(bytes);
            ++files;
        }
    }
    run({});
    std::printf("replayed %zu corpus files with their mutations\n", files);
    return files == 0 ? 1 : 0;
}
