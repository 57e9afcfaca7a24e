// Fuzz entry point: the bytes are an ssh_config file; it is parsed and one host is queried.
// Include lines resolve against a folder that does not exist, so no file is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conn/ssh/config/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::conn::ssh::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SshConfig config(DefaultAlgorithms{{"ssh-ed25519", "rsa-sha2-512", "ecdsa-sha2-nistp256"}});
    const SourceInfo source{"/nonexistent/tolvarin-fuzz/config", "/nonexistent/tolvarin-fuzz",
                            std::nullopt};
    if (!config.parse_text(text, source)) return 0;
    (void)config.query("host.example", QueryEnv{"user"});
    return 0;
}
