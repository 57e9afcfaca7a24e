// The display control channel processor.
#include "tessel/displaycontrol/client.hpp"

namespace tessel::displaycontrol {

namespace {
constexpr std::string_view PROCESS =
    "<tessel_displaycontrol::client::DisplayControlClient as "
    "tessel_dvc::DvcProcessor>::process::{{closure}}";
constexpr std::string_view CAPS_DECODE =
    "<tessel_displaycontrol::pdu::DisplayControlCapabilities as "
    "tessel_core::decode::Decode<'_>>::decode";
}  // namespace

std::expected<dvc::DvcMessages, core::PduError> DisplayControlClient::process(std::uint32_t,
                                                                              core::Bytes payload) {
    core::ReadCursor src{payload};
    if (auto r = src.ensure(CAPS_DECODE, 8); !r)
        return std::unexpected(core::PduError::decode(PROCESS, r.error()));
    src.advance(8);  // the header
    auto caps = DisplayControlCapabilities::decode(src);
    if (!caps) return std::unexpected(core::PduError::decode(PROCESS, std::move(caps).error()));
    ready_ = true;
    capabilities_ = *caps;
    if (!callback_) return dvc::DvcMessages{};
    return callback_(*caps);
}

}  // namespace tessel::displaycontrol
