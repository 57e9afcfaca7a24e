#include "tessel/svc/chunking.hpp"

#include <algorithm>

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::svc {

namespace {

constexpr std::string_view CHUNK_CTX = "tessel_svc::chunk_and_encode";
constexpr std::string_view FEED_CTX = "tessel_svc::SvcReassembler::feed";

std::expected<void, core::EncodeError> append_frame(std::vector<std::uint8_t>& out,
                                                    std::uint16_t channel_id,
                                                    std::uint16_t user_channel_id,
                                                    const ChannelPduHeader& header,
                                                    core::Bytes payload) {
    std::vector<std::uint8_t> chunk(ChannelPduHeader::SIZE + payload.size());
    core::WriteCursor w{chunk};
    TESSEL_TRY(header.encode(w));
    w.write_slice(payload);
    pdu::x224::X224<pdu::mcs::SendDataRequest> frame{{user_channel_id, channel_id, chunk}};
    const std::size_t at = out.size();
    out.resize(at + frame.size());
    core::WriteCursor fw{core::MutBytes{out}.subspan(at)};
    TESSEL_TRY(frame.encode(fw));
    out.resize(at + fw.pos());
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, core::EncodeError> chunk_and_encode(
    SvcMessages messages, std::uint16_t channel_id, std::uint16_t user_channel_id,
    std::size_t chunk_size) {
    std::vector<std::uint8_t> out;
    if (chunk_size == 0) {
        return std::unexpected(
            core::EncodeError::invalid_field(CHUNK_CTX, "chunk_size", "must not be zero"));
    }
    for (const auto& msg : messages) {
        std::vector<std::uint8_t> bytes(msg.pdu().size());
        core::WriteCursor w{bytes};
        TESSEL_TRY(msg.pdu().encode(w));
        bytes.resize(w.pos());
        TESSEL_TRY_ASSIGN(auto total,
                          core::cast_length<std::uint32_t>(CHUNK_CTX, "length", bytes.size()));
        std::size_t off = 0;
        do {
            const std::size_t n = std::min(chunk_size, bytes.size() - off);
            std::uint32_t flags = msg.flags();
            if (off == 0) flags |= CHANNEL_FLAG_FIRST;
            if (off + n == bytes.size()) flags |= CHANNEL_FLAG_LAST;
            TESSEL_TRY(append_frame(out, channel_id, user_channel_id,
                                    ChannelPduHeader{total, flags},
                                    core::Bytes{bytes}.subspan(off, n)));
            off += n;
        } while (off < bytes.size());
    }
    return out;
}

std::expected<std::optional<core::Bytes>, core::DecodeError> SvcReassembler::feed(
    core::Bytes chunk) {
    core::ReadCursor cur{chunk};
    TESSEL_TRY_ASSIGN(auto header, ChannelPduHeader::decode(cur));
    const core::Bytes payload = cur.read_remaining();
    auto fail = [&](std::string_view field, std::string_view reason) {
        pending_ = false;
        buf_.clear();
        return std::unexpected(core::DecodeError::invalid_field(FEED_CTX, field, reason));
    };
    if ((header.flags & CHANNEL_PACKET_COMPRESSED) != 0) {
        return fail("flags", "compressed channel data is not supported");
    }
    const bool first = (header.flags & CHANNEL_FLAG_FIRST) != 0;
    const bool last = (header.flags & CHANNEL_FLAG_LAST) != 0;
    if (first) {
        pending_ = false;
        buf_.clear();
        if (header.length > max_)
            return fail("length", "message exceeds the channel's maximum size");
        if (payload.size() > header.length)
            return fail("length", "chunk longer than the announced message");
        if (last) {
            if (payload.size() != header.length)
                return fail("length", "chunks do not add up to the announced length");
            return std::optional<core::Bytes>{payload};
        }
        expected_ = header.length;
        buf_.assign(payload.begin(), payload.end());
        pending_ = true;
        return std::optional<core::Bytes>{};
    }
    if (!pending_) return fail("flags", "continuation chunk without a first chunk");
    if (payload.size() > expected_ - buf_.size())
        return fail("length", "chunk longer than the announced message");
    buf_.insert(buf_.end(), payload.begin(), payload.end());
    if (!last) return std::optional<core::Bytes>{};
    if (buf_.size() != expected_)
        return fail("length", "chunks do not add up to the announced length");
    done_.swap(buf_);
    buf_.clear();
    pending_ = false;
    return std::optional<core::Bytes>{core::Bytes{done_}};
}

}  // namespace tessel::svc
