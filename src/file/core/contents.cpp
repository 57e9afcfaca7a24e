// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/contents.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "command/nul_guard.hpp"
#include "command/raw_body.hpp"
#include "core/log.hpp"
#include "corvash/sftp/cursor.hpp"

namespace tolvarin::file {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

CommandError offset_error(std::string_view reason) {
    return CommandError::invalid_parameter(fmt::format("FileOffset is not `u64`: {}", reason));
}

std::expected<std::uint64_t, CommandError> parse_u64(std::string_view text) {
    if (text.empty())
        return std::unexpected(offset_error("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(offset_error("invalid digit found in string"));
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected(offset_error("invalid digit found in string"));
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Every digit is checked first: "99999999999999999999x" is a bad digit, not too large.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) too_large = true;
        value = value * 10 + d;
    }
    if (too_large) return std::unexpected(offset_error("number too large to fit in target type"));
    return value;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(static_cast<std::uint8_t>(text[i]));
    }
    return corvash::sftp::utf8_lossy(bytes);
}

std::expected<std::string, CommandError> path_header(const shell::Headers& headers) {
    auto raw = command::header_str(headers, "FilePath");
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::string path = percent_decode(*raw);
    if (auto ok = command::refuse_nul("FilePath", path); !ok) return std::unexpected(ok.error());
    return path;
}

std::expected<std::optional<std::uint64_t>, CommandError> file_offset(
    const shell::Headers& headers) {
    if (!headers.get("FileOffset")) return std::optional<std::uint64_t>{};
    auto text = command::header_str(headers, "FileOffset");
    if (!text) return std::unexpected(CommandError::invalid_parameter("FileOffset"));
    auto value = parse_u64(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::uint64_t>{*value};
}

Outcome<void> read_to_channel(Target target, std::uint64_t offset, shell::Channel ch,
                              std::shared_ptr<command::CommandCall> call) {
    auto opening = open(OpenOptions::read(), std::move(target));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    FileHandle file = std::move(*opened);
    auto seeking = file.seek(SeekFrom::start(offset));
    auto at = context_io_error_value(co_await std::move(seeking), "seek");
    if (!at) co_return std::unexpected(std::move(at.error()));
    std::array<std::uint8_t, kReadPiece> buffer{};
    for (;;) {
        auto reading = file.read(buffer);
        auto n = context_io_read(co_await std::move(reading));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        const auto* first = reinterpret_cast<const std::byte*>(buffer.data());
        if (!ch.send_bytes(std::vector<std::byte>(first, first + *n))) {
            co_return std::unexpected(
                context_error("send", "the page that owns the channel is gone"));
        }
    }
    TLOG_INFO(call->target(), "{} finish{}", call->name(), call->shown());
    file.release();
    co_return std::expected<void, CommandError>{};
}

Outcome<void> write_from_body(Target target, const shell::RawBody* body,
                              std::shared_ptr<command::CommandCall> call) {
    auto offset = file_offset(body->headers);
    if (!offset) co_return std::unexpected(std::move(offset.error()));
    call->show("offset", *offset);
    const command::BodyBytes bytes = command::body_bytes(*body);
    call->log_entry();
    auto opening = open(*offset ? OpenOptions::write() : OpenOptions::append(), std::move(target));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    FileHandle file = std::move(*opened);
    const SeekFrom to = *offset ? SeekFrom::start(**offset) : SeekFrom::end(0);
    auto seeking = file.seek(to);
    auto at = context_io_error_value(co_await std::move(seeking), "seek");
    if (!at) co_return std::unexpected(std::move(at.error()));
    const auto data =
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.bytes().data()), bytes.size());
    auto writing = file.write_all(data);
    auto written = context_io_error(co_await std::move(writing), "write");
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Answer only once the data is confirmed: a late WRITE status or a failing close is a
    // failed write, not a silent loss.
    auto closing = file.close();
    auto closed = context_io_error(co_await std::move(closing), "write");
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return std::expected<void, CommandError>{};
}

}  // namespace tolvarin::file
