#include "tessel/core/try.hpp"
#include "tessel/dvc/dvc_processor.hpp"
#include "tessel/dvc/pdu.hpp"

namespace tessel::dvc {

namespace {
constexpr std::string_view CTX = "tessel_dvc::encode_dvc_messages";
}  // namespace

std::expected<svc::SvcMessages, core::EncodeError> encode_dvc_messages(
    std::uint32_t channel_id, DvcMessages messages, std::uint32_t channel_flags) {
    svc::SvcMessages out;
    const std::size_t id_size = channel_id_size(channel_id);
    for (const auto& msg : messages) {
        std::vector<std::uint8_t> bytes(msg.size());
        core::WriteCursor w{bytes};
        TESSEL_TRY(msg.encode(w));
        bytes.resize(w.pos());
        if (1 + id_size + bytes.size() <= MAX_PDU_SIZE) {
            out.emplace_back(Data{channel_id, std::move(bytes)}, channel_flags);
            continue;
        }
        TESSEL_TRY_ASSIGN(auto total,
                          core::cast_length<std::uint32_t>(CTX, "total_length", bytes.size()));
        DataFirst first{channel_id, total, {}};
        const std::size_t first_room = MAX_PDU_SIZE - (first.size());
        first.data.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first_room));
        out.emplace_back(std::move(first), channel_flags);
        const std::size_t room = MAX_PDU_SIZE - 1 - id_size;
        for (std::size_t off = first_room; off < bytes.size(); off += room) {
            const std::size_t n = std::min(room, bytes.size() - off);
            auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(off);
            out.emplace_back(Data{channel_id, std::vector<std::uint8_t>(
                                                  begin, begin + static_cast<std::ptrdiff_t>(n))},
                             channel_flags);
        }
    }
    return out;
}

}  // namespace tessel::dvc
