// The stream converter beside `sox ... rate -q` on the same samples: 22,050 Hz 16-bit stereo
// (a 440 Hz tone under noise) into 48,000 Hz 32-bit float stereo. The converter takes the
// samples in 20 ms blocks, as a server sends them; sox reads a file and writes /dev/null, and
// runs long enough that its start-up is lost in the figure. Best of several runs each.
//
//   bench_rdpsnd [--seconds N] [--smoke]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "rdp/rdpsnd/converter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tolvarin::rdp::rdpsnd::Converter;

constexpr std::uint32_t RATE_IN = 22050;
constexpr std::size_t BLOCK_BYTES = 441 * 4;

std::vector<std::uint8_t> make_samples(std::size_t seconds) {
    std::mt19937 rng{7};
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<std::uint8_t> out(seconds * RATE_IN * 4);
    for (std::size_t i = 0; i < seconds * RATE_IN; ++i) {
        for (int c = 0; c < 2; ++c) {
            const double v = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / RATE_IN) + noise(rng);
            const auto s =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
            out[i * 4 + 2 * c] = static_cast<std::uint8_t>(s);
            out[i * 4 + 2 * c + 1] = static_cast<std::uint8_t>(s >> 8);
        }
    }
    return out;
}

double run_converter(const std::vector<std::uint8_t>& samples, double& checksum) {
    const auto t0 = Clock::now();
    Converter conv{{2, 16, RATE_IN, 48000, 2}};
    double sum = 0;
    for (std::size_t pos = 0; pos < samples.size(); pos += BLOCK_BYTES) {
        const std::size_t n = std::min(BLOCK_BYTES, samples.size() - pos);
        auto out = conv.convert({samples.data() + pos, n});
        if (!out.empty()) sum += out[out.size() / 2];
    }
    checksum = sum;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_sox(const std::filesystem::path& input) {
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("sox", "sox", "-t", "raw", "-r", "22050", "-e", "signed", "-b", "16", "-c", "2",
                 input.c_str(), "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
                 "-c", "2", "/dev/null", "rate", "-q", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sox failed (install the Debian package sox)\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t seconds = 600;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            seconds = 5;
            runs = 1;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtoul(argv[++i], nullptr, 10);
        }
    }
    const auto samples = make_samples(seconds);
    const auto input = std::filesystem::temp_directory_path() /
                       ("bench_rdpsnd_" + std::to_string(::getpid()) + ".raw");
    {
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size()));
    }
    double ours = 1e9, sox = 1e9, checksum = 0;
    for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, run_converter(samples, checksum));
        sox = std::min(sox, run_sox(input));
    }
    std::filesystem::remove(input);
    std::printf("audio: %zu s of 22050 Hz 16-bit stereo -> 48000 Hz float stereo (checksum %.3f)\n",
                seconds, checksum);
    std::printf("converter: %.3f s  (%.0f x real time)\n", ours, seconds / ours);
    std::printf("sox rate -q: %.3f s  (%.0f x real time)\n", sox, seconds / sox);
    std::printf("throughput ratio converter / sox: %.2f\n", sox / ours);
    return 0;
}
