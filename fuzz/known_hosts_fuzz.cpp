// Fuzz entry point: the bytes are a known_hosts file (and a revoked-keys file), looked up for
// one server key. The reader streams a path, so the bytes go to an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "conn/ssh/config/known_hosts.hpp"

namespace {

using namespace tolvarin::conn::ssh;

const PublicKey& server_key() {
    static const PublicKey key = *PublicKey::from_base64(
        "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIPTD2SmL1u/GajZ/OwLybjQebeu1M98eNrebt18ac6lH");
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("known_hosts", 0);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    for (const std::uint16_t port : {22, 2222}) {
        (void)config::known_hosts::lookup_file(path, config::LookupName{"host.example", port},
                                               server_key());
    }
    (void)config::known_hosts::is_revoked_file(path, server_key());
    return 0;
}
