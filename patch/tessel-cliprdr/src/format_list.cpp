// The format list body: building it from formats and reading formats back out of it.
#include "tessel/cliprdr/format_list.hpp"

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

using pdu::utils::CharacterSet;

constexpr std::string_view DECODE_CTX =
    "<tessel_cliprdr::pdu::format_list::FormatList<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view GET_FORMATS_CTX =
    "tessel_cliprdr::pdu::format_list::FormatList<'_>::get_formats::{{closure}}";

// A long-name entry is at least its id and a NUL unit.
constexpr std::size_t MIN_LONG_ENTRY_SIZE = 6;

std::optional<std::string> name_or_none(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::expected<FormatList, core::EncodeError> FormatList::from_formats(
    std::span<const ClipboardFormat> formats, bool use_long_names) {
    FormatList list;
    if (use_long_names) {
        std::size_t total = 0;
        for (const auto& f : formats) {
            total +=
                4 + pdu::utils::encoded_str_len(f.name.value_or(""), CharacterSet::Unicode, true);
        }
        list.entries.resize(total);
        core::WriteCursor dst{list.entries};
        for (const auto& f : formats) {
            dst.write_u32(f.id);
            auto n =
                pdu::utils::encode_string(dst, f.name.value_or(""), CharacterSet::Unicode, true);
            if (!n) return std::unexpected(std::move(n).error());
        }
        return list;
    }
    list.entries.resize(SHORT_FORMAT_ENTRY_SIZE * formats.size());
    core::WriteCursor dst{list.entries};
    for (const auto& f : formats) {
        dst.write_u32(f.id);
        // The name is written into its own field, so an over-long one cannot spill over.
        core::WriteCursor field{dst.inner().subspan(dst.pos(), SHORT_FORMAT_NAME_SIZE)};
        if (f.name && !f.name->empty()) {
            auto n = pdu::utils::encode_string(field, *f.name, CharacterSet::Unicode, true);
            if (!n) return std::unexpected(std::move(n).error());
        }
        dst.advance(SHORT_FORMAT_NAME_SIZE);
    }
    return list;
}

std::expected<std::vector<ClipboardFormat>, core::PduError> FormatList::get_formats(
    bool use_long_names) const {
    const CharacterSet set = ascii_names ? CharacterSet::Ansi : CharacterSet::Unicode;
    std::vector<ClipboardFormat> out;
    core::ReadCursor src{entries};
    if (use_long_names) {
        while (src.len() >= MIN_LONG_ENTRY_SIZE) {
            const ClipboardFormatId id = src.read_u32();
            auto name = pdu::utils::decode_string(src, set, true);
            if (!name)
                return std::unexpected(core::PduError::decode(GET_FORMATS_CTX, name.error()));
            out.push_back({id, name_or_none(std::move(*name))});
        }
        return out;
    }
    const std::size_t count = src.len() / SHORT_FORMAT_ENTRY_SIZE;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ClipboardFormatId id = src.read_u32();
        core::ReadCursor field = src.split(SHORT_FORMAT_NAME_SIZE);
        auto name = pdu::utils::decode_string(field, set, true);
        if (!name) return std::unexpected(core::PduError::decode(GET_FORMATS_CTX, name.error()));
        out.push_back({id, name_or_none(std::move(*name))});
    }
    return out;
}

std::expected<FormatList, core::DecodeError> FormatList::decode(core::ReadCursor& src,
                                                                std::uint32_t data_len,
                                                                bool ascii_names) {
    if (auto r = src.ensure(DECODE_CTX, data_len); !r) return std::unexpected(std::move(r).error());
    const core::Bytes body = src.read_slice(data_len);
    return FormatList{ascii_names, {body.begin(), body.end()}};
}

}  // namespace tessel::cliprdr
