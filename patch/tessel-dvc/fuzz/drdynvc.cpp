// Fuzz entry point: records (u16 little-endian length, then the bytes) fed as drdynvc channel
// messages to a client with one registered processor named "ECHO".
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/dvc/drdynvc_client.hpp"

namespace {
class Sink final : public tessel::dvc::DvcProcessor {
  public:
    std::string_view channel_name() const override { return "ECHO"; }
    std::expected<tessel::dvc::DvcMessages, tessel::core::PduError> start(std::uint32_t) override {
        return tessel::dvc::DvcMessages{};
    }
    std::expected<tessel::dvc::DvcMessages, tessel::core::PduError> process(
        std::uint32_t, tessel::core::Bytes) override {
        return tessel::dvc::DvcMessages{};
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::dvc::DrdynvcClient client{1 << 16};
    client.attach(std::make_unique<Sink>());
    tessel::core::ReadCursor cur{{data, size}};
    while (cur.len() >= 2) {
        const std::size_t n = cur.read_u16();
        if (n > cur.len()) break;
        (void)client.process(cur.read_slice(n));
    }
    return 0;
}
