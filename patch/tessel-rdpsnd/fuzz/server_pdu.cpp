// Fuzz entry point: one server PDU decoded, then the same bytes fed to a processor that has
// negotiated and trained, as one message and as the Wave after a lone WaveInfo.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/core/log.hpp"
#include "tessel/rdpsnd/client.hpp"

namespace {

class NullHandler final : public tessel::rdpsnd::RdpsndClientHandler {
  public:
    std::string debug_string() const override { return "NullHandler"; }
    std::uint32_t get_flags() const override { return 0; }
    std::span<const tessel::rdpsnd::AudioFormat> get_formats() const override { return formats_; }
    void set_negotiated_formats(std::span<const tessel::rdpsnd::AudioFormat>) override {}
    void wave(std::size_t, std::uint32_t, std::span<const std::uint8_t>) override {}
    void set_volume(std::uint16_t, std::uint16_t) override {}
    void set_pitch(std::uint32_t) override {}
    void close() override {}

  private:
    std::vector<tessel::rdpsnd::AudioFormat> formats_{{{1}, 2, 22050, 88200, 4, 16, std::nullopt}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::rdpsnd;
    static const bool quiet = [] {
        (void)tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::core::ReadCursor src{{data, size}};
    (void)ServerAudioOutputPdu::decode(src);

    // Formats (version 8, one PCM format) and a training, so the Ready branches are reached.
    const std::uint8_t formats[] = {7,    0,    38, 0, 0,    0,    0, 0, 0, 0, 0,  0, 0, 0,
                                    0,    0,    0,  0, 1,    0,    0, 8, 0, 0, 1,  0, 2, 0,
                                    0x22, 0x56, 0,  0, 0x88, 0x58, 1, 0, 4, 0, 16, 0, 0, 0};
    const std::uint8_t training[] = {6, 0, 4, 0, 1, 0, 0, 0};
    const std::uint8_t wave_info[] = {2, 0, 20, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4};
    for (int round = 0; round < 2; ++round) {
        Rdpsnd rdpsnd{std::make_unique<NullHandler>()};
        (void)rdpsnd.process(formats);
        (void)rdpsnd.process(training);
        if (round == 1) (void)rdpsnd.process(wave_info);
        (void)rdpsnd.process({data, size});
    }
    return 0;
}
