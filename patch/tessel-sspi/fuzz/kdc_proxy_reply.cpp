// Fuzz entry point: the bytes are a KDC proxy's answer (KDC-PROXY-MESSAGE).
#include <cstddef>
#include <cstdint>

#include "tessel/sspi/kerberos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tessel::sspi::kdc_proxy_reply({data, size});
    return 0;
}
