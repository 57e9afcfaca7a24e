// Fuzz entry point: the bytes are a server's NTLM CHALLENGE_MESSAGE, read and answered.
#include <cstddef>
#include <cstdint>

#include "tessel/sspi/ntlm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::sspi;
    (void)read_challenge({data, size});
    NtlmRandom fixed{[] { return Challenge8{}; }, [] { return Key16{}; },
                     [] { return std::uint64_t{0}; }};
    NtlmClient client(NtlmIdentity{{'u', 0}, {'d', 0}, {'p', 0}, {}}, fixed);
    (void)client.negotiate();
    (void)client.authenticate({data, size});
    return 0;
}
