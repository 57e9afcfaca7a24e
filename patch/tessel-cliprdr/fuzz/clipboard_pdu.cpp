// Fuzz entry point: one clipboard PDU decoded and re-encoded, then the same bytes fed to a
// processor that has negotiated everything.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"

namespace {

class NullBackend final : public tessel::cliprdr::ClipboardBackend {
  public:
    std::string temp_dir_text() const override { return "/tmp/rdp-clipboard"; }
    void on_channel_ready() override {}
    void on_request_format_list() override {}
    void on_capabilities_agreed(tessel::cliprdr::ClipboardGeneralCapabilityFlags) override {}
    void on_remote_copy(std::span<const tessel::cliprdr::ClipboardFormat>) override {}
    void on_data_request(tessel::cliprdr::ClipboardFormatId) override {}
    void on_data_response(const tessel::cliprdr::FormatDataResponse&) override {}
    void on_contents_request(const tessel::cliprdr::FileContentsRequest&) override {}
    void on_contents_response(const tessel::cliprdr::FileContentsResponse&) override {}
    void on_lock_data(std::uint32_t) override {}
    void on_unlock_data(std::uint32_t) override {}
    void on_remote_file_list(std::span<const tessel::cliprdr::FileDescriptor>,
                             std::optional<std::uint32_t>) override {}
    std::uint64_t clock_millis() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::cliprdr;
    static const bool quiet = [] {
        (void)tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::core::ReadCursor src{{data, size}};
    if (auto pdu = ClipboardPdu::decode(src)) {
        auto again = tessel::core::encode_vec(*pdu);
        if (!again || again->size() != pdu->size()) __builtin_trap();
        if (const auto* list = pdu->get_if<FormatList>()) {
            (void)list->get_formats(true);
            (void)list->get_formats(false);
        }
    }
    // A ready processor with a remote file list pending, so every branch can be reached.
    Cliprdr cliprdr{std::make_unique<NullBackend>()};
    const std::uint8_t caps[] = {7, 0, 0,  0, 16, 0, 0, 0, 1,    0, 0, 0,
                                 1, 0, 12, 0, 2,  0, 0, 0, 0x3E, 0, 0, 0};
    const std::uint8_t ok[] = {3, 0, 1, 0, 0, 0, 0, 0};
    (void)cliprdr.process(caps);
    (void)cliprdr.process(ok);
    (void)cliprdr.process({data, size});
    return 0;
}
