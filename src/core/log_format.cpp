// Record layout, filter and log file names (see log_format.hpp).
#include "core/log_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tolvarin::log {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts in years that begin on 1 March, which puts the leap day last, and in eras of 400 years
// (146097 days), after which the calendar repeats. Day 0 becomes 719468: era 4, day 135080 of the
// era, year 369 of it, day 306 of that year, which is month 10 counted from March, day 1, hence
// 1970-01-01.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    // Division truncates toward zero, so a negative count is shifted first to get the floor; doe
    // then stays within 0 to 146096 for such counts too.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on take 153 days (31+30+31+30+31); this ratio turns a day of the year
    // into a month number with March as 0.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    return {m <= 2 ? y + 1 : y, m, d};
}

// Rounds down where the built-in division rounds toward zero: -1 over 1'000'000 gives -1, not 0.
// format_timestamp needs this so that its remainders are not negative for instants before 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Fills exactly `width` characters from the right, with leading zeros and no terminator; higher
// digits that do not fit are dropped. 7 in width 2 becomes "07".
void put_digits(char* out, std::uint64_t value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

constexpr char kHex[] = "0123456789ABCDEF";

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not start one (stray continuation, overlong form, surrogate, > U+10FFFF).
std::size_t decode_utf8(std::string_view s, char32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` catches the overlong forms that the first byte lets through: E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Calls sink(data, size) with each piece of the escaped text; stops when the sink says false.
template <class Sink>
void escape_pieces(std::string_view text, Sink&& sink) noexcept {
    // Bytes from plain_start up to i need no escape and have not reached the sink yet; they go out
    // as one piece instead of byte by byte.
    std::size_t plain_start = 0;
    std::size_t i = 0;
    auto flush_plain = [&](std::size_t end) {
        if (end > plain_start) return sink(text.data() + plain_start, end - plain_start);
        return true;
    };
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char esc[8];
        std::size_t esc_len = 0;
        // Stays 1 for a byte that starts no valid sequence, so scanning resumes at the very next
        // byte and a good character after a bad one is kept.
        std::size_t consumed = 1;
        if (b < 0x80) {
            if (b == '\n') {
                esc[0] = '\\', esc[1] = 'n', esc_len = 2;
            } else if (b == '\r') {
                esc[0] = '\\', esc[1] = 'r', esc_len = 2;
            } else if (b == '\t') {
                esc[0] = '\\', esc[1] = 't', esc_len = 2;
            } else if (b == '\\') {
                // Doubled so that a backslash followed by an n in the text stays distinct from an
                // escaped line feed.
                esc[0] = '\\', esc[1] = '\\', esc_len = 2;
            } else if (b < 0x20 || b == 0x7F) {
                esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[b >> 4], esc[3] = kHex[b & 0xF];
                esc_len = 4;
            }
        } else {
            char32_t cp = 0;
            const std::size_t len = decode_utf8(text.substr(i), cp);
            if (len == 0) {
                esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[b >> 4], esc[3] = kHex[b & 0xF];
                esc_len = 4;
            } else {
                consumed = len;
                // decode_utf8 yields nothing below 0x80, so the first test covers just 0x80 to
                // 0x9F; no value that gets in here needs more than four hex digits.
                if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
                    esc[0] = '\\', esc[1] = 'u', esc[2] = '{';
                    esc[3] = kHex[(cp >> 12) & 0xF], esc[4] = kHex[(cp >> 8) & 0xF];
                    esc[5] = kHex[(cp >> 4) & 0xF], esc[6] = kHex[cp & 0xF], esc[7] = '}';
                    esc_len = 8;
                }
            }
        }
        if (esc_len != 0) {
            if (!flush_plain(i)) return;
            if (!sink(esc, esc_len)) return;
            plain_start = i + consumed;
        }
        i += consumed;
    }
    flush_plain(text.size());
}

}  // namespace

bool passes_filter(Level level, std::string_view target) noexcept {
    if (!target.starts_with(kFilterTarget)) return false;
    return level == Level::Error || level == Level::Warn || level == Level::Info;
}

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only with a value outside the enumeration. Names must stay at six characters or
    // fewer, or the padding length in format_line would wrap around.
    return "INFO";
}

std::string_view file_name_of(std::string_view path) noexcept {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t format_timestamp(char (&out)[kTimestampLength], std::int64_t unix_micros,
                             std::int32_t utc_offset) noexcept {
    const std::int64_t local_micros = unix_micros + std::int64_t{utc_offset} * 1'000'000;
    // Floors keep the parts in range before 1970: -1 microsecond in UTC gives second -1 and 999999
    // microseconds, then day -1 and its second 86399, so 1969-12-31T23:59:59.999999.
    const std::int64_t secs = floor_div(local_micros, 1'000'000);
    const auto micros = static_cast<std::uint64_t>(local_micros - secs * 1'000'000);
    const std::int64_t days = floor_div(secs, 86400);
    const auto sod = static_cast<std::uint64_t>(secs - days * 86400);
    const Civil c = civil_from_days(days);

    // Rounded to whole minutes, half away from zero.
    const std::int32_t abs_offset = utc_offset < 0 ? -utc_offset : utc_offset;
    const std::int32_t minutes = (abs_offset + 30) / 60;
    // An offset of -20 seconds rounds to 0 minutes and is shown as "+00:00"; -19800 gives 330
    // minutes and "-05:30".
    const bool negative = utc_offset < 0 && minutes != 0;

    char* p = out;
    put_digits(p, static_cast<std::uint64_t>(c.year < 0 ? 0 : c.year % 10000), 4);
    p[4] = '-';
    put_digits(p + 5, c.month, 2);
    p[7] = '-';
    put_digits(p + 8, c.day, 2);
    p[10] = 'T';
    put_digits(p + 11, sod / 3600, 2);
    p[13] = ':';
    put_digits(p + 14, sod / 60 % 60, 2);
    p[16] = ':';
    put_digits(p + 17, sod % 60, 2);
    p[19] = '.';
    put_digits(p + 20, micros, 6);
    p[26] = negative ? '-' : '+';
    put_digits(p + 27, static_cast<std::uint64_t>(minutes / 60 % 100), 2);
    p[29] = ':';
    put_digits(p + 30, static_cast<std::uint64_t>(minutes % 60), 2);
    return kTimestampLength;
}

std::int32_t local_utc_offset(std::chrono::system_clock::time_point time) noexcept {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // When the conversion fails, 0 makes the line show UTC with "+00:00", so it still names the
    // right instant.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void append_escaped(std::string& out, std::string_view text) {
    escape_pieces(text, [&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
    });
}

std::size_t escape_into(char* out, std::size_t capacity, std::string_view text) noexcept {
    std::size_t used = 0;
    escape_pieces(text, [&](const char* data, std::size_t size) {
        // Plain runs may be cut; an escape is written whole or not at all.
        std::size_t n = size;
        if (n > capacity - used) {
            // Plain runs never begin with a backslash, since escape_pieces escapes each one, so
            // the first byte tells the two apart. With capacity 5, "abcd" and a line feed yield 4
            // characters: the two of the escape no longer fit.
            if (data[0] == '\\' && size <= 8) return false;
            n = capacity - used;
        }
        for (std::size_t k = 0; k < n; ++k) out[used + k] = data[k];
        used += n;
        return used < capacity;
    });
    return used;
}

std::string format_line(const Record& record, std::int32_t utc_offset) {
    std::string line;
    line.reserve(64 + record.target.size() + record.file.size() + record.message.size());
    char ts[kTimestampLength];
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(record.time.time_since_epoch())
            .count();
    // `ts` has no terminator, so the returned length bounds the copy.
    line.append(ts, format_timestamp(ts, micros, utc_offset));
    line += ' ';
    const std::string_view level = level_name(record.level);
    line.append(6 - level.size(), ' ');
    line += level;
    line += ' ';
    line += record.target;
    line += ": ";
    line += record.file;
    line += ':';
    line += fmt::format_int(record.line).c_str();
    line += ' ';
    append_escaped(line, record.message);
    for (const auto& [key, value] : record.fields) {
        line += ' ';
        append_escaped(line, key);
        line += '=';
        append_escaped(line, value);
    }
    line += '\n';
    return line;
}

std::string current_file_name() {
    return fmt::format("{}.{}", kFilePrefix, kFileSuffix);
}

std::string archive_file_name(std::uint64_t n) {
    return fmt::format("{}.{}.{}", kFilePrefix, n, kFileSuffix);
}

std::optional<std::uint64_t> parse_log_file_name(std::string_view name) noexcept {
    if (!name.starts_with(kFilePrefix)) return std::nullopt;
    name.remove_prefix(kFilePrefix.size());
    if (!name.starts_with('.')) return std::nullopt;
    name.remove_prefix(1);
    if (!name.ends_with(kFileSuffix)) return std::nullopt;
    name.remove_suffix(kFileSuffix.size());
    if (name.empty()) return 0;  // "tolvarin.log"
    // "tolvarin.12.log" has come down to "12." here; "tolvarin.12log" lacks the dot and is
    // refused.
    if (!name.ends_with('.')) return std::nullopt;
    name.remove_suffix(1);
    // Numbers of at most 18 digits stay below 10^18, so the sum in the loop cannot overflow 64
    // bits.
    if (name.empty() || name.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n == 0) return std::nullopt;  // "tolvarin.0.log" is neither the current file nor an archive
    return n;
}

}  // namespace tolvarin::log
