// known_hosts lookup, revoked keys and append.
#include "conn/ssh/config/known_hosts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/ssh/config/ssh_config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_fs.hpp"
#include "platform/owned_fd.hpp"
#include "pure/base64.hpp"
#include "pure/utf8.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::config";
// Files are streamed through a buffer of this size, never read whole.
constexpr std::size_t kReadBufferBytes = 8192;
// Longer lines cannot hold a key we know (an RSA-16384 key is under 3 KB); they are skipped.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kSha1Bytes = 20;
constexpr std::size_t kSaltBytes = 20;
// An OpenSSH binary key revocation list starts with "SSHKRL\n\0": its first line is this.
constexpr std::string_view kKrlFirstLine{"SSHKRL"};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

using Fd = platform::OwnedFd;

// The file for reading, or the errno of the failed open.
std::expected<Fd, int> open_for_reading(const std::filesystem::path& path) {
    auto opened = platform::fs::open_file(path, {.read = true});
    if (!opened) return std::unexpected(opened.error().code);
    return std::move(*opened);
}

// Reads lines through a fixed buffer. A line ends at "\n"; a "\r" before it is dropped.
class LineReader {
  public:
    // Borrows `fd`, which must outlive the reader.
    explicit LineReader(const Fd& fd) : fd_(fd) {}
    enum class Result { Line, End, Error };

    // On Line, `line` holds the line and `too_long` says it was cut (it must be skipped).
    Result next(std::string& line, bool& too_long, int& error) {
        line.clear();
        too_long = false;
        bool any = false;
        while (true) {
            if (pos_ == len_) {
                if (eof_) break;
                const auto n = platform::read_some(fd_.get(), std::span<char>(buf_));
                if (!n) {
                    error = n.error().code;
                    return Result::Error;
                }
                if (*n == 0) {
                    eof_ = true;
                    break;
                }
                pos_ = 0;
                len_ = *n;
            }
            any = true;
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            const std::size_t take =
                nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start)
                              : len_ - pos_;
            if (!too_long) {
                if (line.size() + take > kMaxLineBytes) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(start, take);
                }
            }
            pos_ += take;
            if (nl != nullptr) {
                ++pos_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Result::Line;
            }
        }
        if (!any) return Result::End;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Result::Line;
    }

  private:
    const Fd& fd_;
    std::array<char, kReadBufferBytes> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

std::array<std::uint8_t, kSha1Bytes> hmac_sha1(std::span<const std::uint8_t> key,
                                               std::string_view message) {
    std::array<std::uint8_t, kSha1Bytes> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

// `broad`: every pattern is compared with the text form, as OpenSSH does, so that "*" also
// covers "[name]:port". Used for @revoked lines, where missing a match would lose a
// revocation; trusted entries keep the narrower rule (plain patterns only on port 22).
bool pattern_matches(std::string_view pattern, const LookupName& name, bool broad) {
    if (pattern.empty()) return name.port == 22 && name.name.empty();
    const std::string lowered = ascii_lower(pattern);
    if (broad) return wildcard_match(lowered, name.text());
    if (lowered.front() == '[' && lowered.find(']') != std::string::npos) {
        return wildcard_match(lowered, name.port != 22 ? name.text() : name.name);
    }
    return name.port == 22 && wildcard_match(lowered, name.name);
}

enum class Marker { None, Revoked, CertAuthority };

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::string_view variant_name(HostKeyStatus s) {
    switch (s) {
        case HostKeyStatus::Known:
            return "Known";
        case HostKeyStatus::Unknown:
            return "Unknown";
        case HostKeyStatus::Mismatch:
            return "Mismatch";
        case HostKeyStatus::Revoked:
            return "Revoked";
    }
    return "Unknown";
}

std::string_view wire_name(HostKeyStatus s) {
    switch (s) {
        case HostKeyStatus::Known:
            return "known";
        case HostKeyStatus::Unknown:
            return "unknown";
        case HostKeyStatus::Mismatch:
            return "mismatch";
        case HostKeyStatus::Revoked:
            return "revoked";
    }
    return "unknown";
}

std::string LookupName::text() const {
    if (port == 22) return name;
    return fmt::format("[{}]:{}", name, port);
}

LookupName lookup_name_for(const HostOptions& options, std::string_view host, std::uint16_t port) {
    return LookupName{ascii_lower(options.host_key_alias ? *options.host_key_alias : host), port};
}

HostKeyStatus combine_statuses(std::span<const HostKeyStatus> statuses) {
    HostKeyStatus out = HostKeyStatus::Unknown;
    for (const HostKeyStatus s : statuses) {
        switch (s) {
            case HostKeyStatus::Revoked:
                return HostKeyStatus::Revoked;
            case HostKeyStatus::Known:
                out = HostKeyStatus::Known;
                break;
            case HostKeyStatus::Mismatch:
                if (out != HostKeyStatus::Known) out = HostKeyStatus::Mismatch;
                break;
            case HostKeyStatus::Unknown:
                break;
        }
    }
    return out;
}

namespace known_hosts {
namespace {
bool field_matches(std::string_view field, const LookupName& name, bool broad);
}  // namespace

bool host_field_matches(std::string_view field, const LookupName& name) {
    return field_matches(field, name, false);
}

bool revoked_field_matches(std::string_view field, const LookupName& name) {
    return field_matches(field, name, true);
}

namespace {

bool field_matches(std::string_view field, const LookupName& name, bool broad) {
    if (field.size() >= 3 && field.starts_with("|1|")) {
        const std::string_view rest = field.substr(3);
        const auto bar = rest.find('|');
        if (bar == std::string_view::npos) return false;
        auto salt = util::base64_decode(rest.substr(0, bar));
        auto hash = util::base64_decode(rest.substr(bar + 1));
        if (!salt || !hash || hash->size() != kSha1Bytes) return false;
        const auto mac = hmac_sha1(*salt, name.text());
        return CRYPTO_memcmp(mac.data(), hash->data(), kSha1Bytes) == 0;
    }
    bool matched = false;
    // Pieces between commas, empty ones included; a comma at the very end adds none.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = field.find(',', start);
        std::string_view piece = field.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const bool negated = !piece.empty() && piece.front() == '!';
        if (negated) piece.remove_prefix(1);
        if (pattern_matches(piece, name, broad)) {
            if (negated) return false;
            matched = true;
        }
        if (comma == std::string_view::npos || comma + 1 == field.size()) break;
        start = comma + 1;
    }
    return matched;
}

}  // namespace

HostKeyStatus lookup_file(const std::filesystem::path& path, const LookupName& name,
                          const PublicKey& key) {
    auto opened = open_for_reading(path);
    if (!opened) {
        const int err = opened.error();
        if (err != ENOENT) {
            TLOG_WARN(kLogTarget, "known_hosts `{}` not readable: {}", path.string(),
                      errno_text(err));
        }
        return HostKeyStatus::Unknown;
    }
    HostKeyStatus status = HostKeyStatus::Unknown;
    LineReader reader(*opened);
    std::string line;
    bool too_long = false;
    int err = 0;
    while (true) {
        const auto r = reader.next(line, too_long, err);
        if (r != LineReader::Result::Line) break;  // end, or a read error: what we have
        // A line we cannot decode is skipped alone; the rest of the file still counts.
        if (too_long || util::utf8_error(line)) continue;
        std::string_view rest = line;
        Marker marker = Marker::None;
        if (rest.starts_with('@')) {
            const auto sp = rest.find(' ');
            if (sp == std::string_view::npos) continue;
            const std::string_view word = rest.substr(0, sp);
            if (word == "@revoked") {
                marker = Marker::Revoked;
            } else if (word == "@cert-authority") {
                marker = Marker::CertAuthority;
            } else {
                continue;
            }
            rest.remove_prefix(sp + 1);
        }
        const auto sp = rest.find(' ');
        if (sp == std::string_view::npos || sp == 0) continue;
        const std::string_view field = rest.substr(0, sp);
        auto line_key = PublicKey::from_openssh(rest.substr(sp + 1));
        if (!line_key) continue;
        if (marker == Marker::CertAuthority) continue;
        if (marker == Marker::Revoked) {
            if (*line_key == key && revoked_field_matches(field, name))
                return HostKeyStatus::Revoked;
            continue;
        }
        if (!host_field_matches(field, name)) continue;
        if (!line_key->same_type(key)) continue;
        if (*line_key == key) {
            status = HostKeyStatus::Known;
        } else if (status != HostKeyStatus::Known) {
            status = HostKeyStatus::Mismatch;
        }
    }
    return status;
}

bool is_revoked_file(const std::filesystem::path& path, const PublicKey& key) {
    auto opened = open_for_reading(path);
    if (!opened) {
        const int err = opened.error();
        if (err == ENOENT) return false;
        TLOG_WARN(kLogTarget,
                  "revoked_host_keys `{}` not readable: {}; treating the key as revoked",
                  path.string(), errno_text(err));
        return true;
    }
    LineReader reader(*opened);
    std::string line;
    bool too_long = false;
    int err = 0;
    bool first = true;
    while (true) {
        const auto r = reader.next(line, too_long, err);
        if (r == LineReader::Result::End) return false;
        if (r == LineReader::Result::Error) {
            TLOG_WARN(kLogTarget,
                      "revoked_host_keys `{}` not readable: {}; treating the key as revoked",
                      path.string(), errno_text(err));
            return true;
        }
        if (first && line == kKrlFirstLine) {
            TLOG_WARN(kLogTarget,
                      "revoked_host_keys `{}` is a binary revocation list, which is not supported; "
                      "treating the key as revoked",
                      path.string());
            return true;
        }
        first = false;
        if (too_long || util::utf8_error(line)) continue;
        std::string_view v = line;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\v' ||
                              v.front() == '\f' || v.front() == '\r')) {
            v.remove_prefix(1);
        }
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\v' ||
                              v.back() == '\f' || v.back() == '\r')) {
            v.remove_suffix(1);
        }
        if (v.empty() || v.front() == '#') continue;
        auto listed = PublicKey::from_openssh(v);
        if (listed && *listed == key) return true;
    }
}

std::string hashed_host_field(std::string_view plain, std::span<const std::uint8_t> salt) {
    const auto mac = hmac_sha1(salt, plain);
    return fmt::format("|1|{}|{}", util::base64_encode(salt), util::base64_encode(mac));
}

std::expected<void, std::string> append_entry_blocking(const HostOptions& options,
                                                       std::string_view host, std::uint16_t port,
                                                       const PublicKey& key) {
    if (options.user_known_hosts.empty()) {
        return std::unexpected(
            std::string("known_hosts: no user known_hosts file configured, skip writing"));
    }
    const std::filesystem::path& target = options.user_known_hosts.front();
    const LookupName name = lookup_name_for(options, host, port);
    auto key_text = key.to_openssh();
    if (!key_text) {
        return std::unexpected(fmt::format("known_hosts: failed to encode public key: {}",
                                           key_text.error().to_string()));
    }
    auto fail = [](std::string what) {
        return std::unexpected(fmt::format("known_hosts: failed to write entry: {}", what));
    };

    std::string field = name.text();
    if (options.hash_known_hosts) {
        std::array<std::uint8_t, kSaltBytes> salt{};
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
            return fail("no random salt available");
        }
        field = hashed_host_field(field, salt);
    }
    const std::string line = field + " " + *key_text + "\n";

    if (const auto parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(parent, ec)) {
            std::filesystem::create_directories(parent, ec);
            if (ec)
                return fail(
                    fmt::format("create directory `{}`: {}", parent.string(), ec.message()));
            // A new ~/.ssh is private, as ssh itself makes it.
            if (parent.filename() == ".ssh") {
                std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
            }
        }
    }
    auto opened = platform::fs::open_file(
        target, {.read = true, .append = true, .create = true, .create_mode = 0644});
    if (!opened) {
        return fail(fmt::format("open `{}`: {}", target.string(), errno_text(opened.error().code)));
    }
    const Fd fd = std::move(*opened);
    // Serialises our own appenders, so the end-of-file check and the write stay together.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) break;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(fmt::format("stat `{}`: {}", target.string(), errno_text(errno)));
    }
    std::string out;
    if (st.st_size > 0) {
        std::byte last{0};
        const auto n = platform::read_at(fd.get(), std::span(&last, 1),
                                         static_cast<std::uint64_t>(st.st_size - 1));
        if (!n || *n != 1) {
            return fail(fmt::format("read `{}`: {}", target.string(),
                                    !n ? errno_text(n.error().code) : std::string("short read")));
        }
        if (last != std::byte{'\n'}) out.push_back('\n');
    }
    out += line;
    if (auto written = platform::write_all(fd.get(), out); !written) {
        return fail(
            fmt::format("write `{}`: {}", target.string(), errno_text(written.error().code)));
    }
    return {};
}

namespace {

// A job on the blocking pool works on a key of its own, decoded afresh from the key's text:
// the jobs of one verification run side by side, and a copy of a libssh key (ssh_key_dup) is
// not promised to share nothing with its original. Empty when the key cannot be encoded.
std::string key_text_of(const PublicKey& key) {
    auto text = key.to_openssh();
    return text ? std::move(*text) : std::string();
}

std::optional<PublicKey> own_key(const std::string& text) {
    auto key = PublicKey::from_openssh(text);
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

boost::asio::awaitable<HostKeyStatus> lookup(std::filesystem::path path, LookupName name,
                                             PublicKey key) {
    auto work = [path = std::move(path), name = std::move(name), text = key_text_of(key)] {
        try {
            const auto own = own_key(text);
            if (!own) return HostKeyStatus::Unknown;
            return lookup_file(path, name, *own);
        } catch (const std::exception& e) {
            TLOG_WARN(kLogTarget, "known_hosts `{}` not readable: {}", path.string(), e.what());
            return HostKeyStatus::Unknown;
        }
    };
    auto op = runtime::run_blocking(std::move(work));
    co_return co_await std::move(op);
}

boost::asio::awaitable<bool> is_revoked(std::filesystem::path path, PublicKey key) {
    auto work = [path = std::move(path), text = key_text_of(key)] {
        try {
            // A key that cannot be compared is taken as revoked, as an unreadable file is.
            const auto own = own_key(text);
            if (!own) return true;
            return is_revoked_file(path, *own);
        } catch (const std::exception& e) {
            TLOG_WARN(kLogTarget, "revoked_host_keys `{}` not readable: {}", path.string(),
                      e.what());
            return true;
        }
    };
    auto op = runtime::run_blocking(std::move(work));
    co_return co_await std::move(op);
}

boost::asio::awaitable<void> append_entry(HostOptions options, std::string host, std::uint16_t port,
                                          PublicKey key) {
    auto work = [options = std::move(options), host = std::move(host), port,
                 text = key_text_of(key)]() -> std::expected<void, std::string> {
        try {
            const auto own = own_key(text);
            if (!own) {
                return std::unexpected(
                    std::string("known_hosts: failed to encode public key: no key text"));
            }
            return append_entry_blocking(options, host, port, *own);
        } catch (const std::exception& e) {
            return std::unexpected(
                fmt::format("known_hosts: spawn_blocking panicked: {}", e.what()));
        }
    };
    auto op = runtime::run_blocking(std::move(work));
    auto result = co_await std::move(op);
    if (!result) TLOG_WARN(kLogTarget, "{}", result.error());
}

}  // namespace known_hosts

namespace {

// Every file's lookup at once, on the strand this runs on. Boost 1.81's ranged parallel group
// still walks its vector of operations after launching the last one; were a lookup to complete
// on another thread meanwhile, this coroutine would resume there and free the vector under
// the launching loop. On a strand no completion runs before the launch has returned.
boost::asio::awaitable<std::vector<HostKeyStatus>> lookup_all(
    std::vector<std::filesystem::path> files, LookupName name, PublicKey key) {
    auto executor = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(
        executor, known_hosts::lookup(files.front(), name, key), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(files.size());
    for (const auto& f : files) {
        ops.push_back(boost::asio::co_spawn(executor, known_hosts::lookup(f, name, key),
                                            boost::asio::deferred));
    }
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops))
                     .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
    auto [order, errors, statuses] = co_await std::move(group);
    (void)order;
    std::vector<HostKeyStatus> results;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        // A lookup that threw gives no information about its file.
        results.push_back(errors[i] ? HostKeyStatus::Unknown : statuses[i]);
    }
    co_return results;
}

}  // namespace

boost::asio::awaitable<HostKeyStatus> host_key_status(HostOptions options, std::string host,
                                                      std::uint16_t port, PublicKey key) {
    const LookupName name = lookup_name_for(options, host, port);
    if (options.revoked_host_keys) {
        // Awaitables are made in their own statements: g++ 12 mishandles temporaries inside
        // an awaited expression.
        auto check = known_hosts::is_revoked(*options.revoked_host_keys, key);
        if (co_await std::move(check)) co_return HostKeyStatus::Revoked;
    }
    std::vector<std::filesystem::path> files = options.user_known_hosts;
    files.insert(files.end(), options.global_known_hosts.begin(), options.global_known_hosts.end());
    if (files.empty()) co_return HostKeyStatus::Unknown;

    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    auto all = boost::asio::co_spawn(strand, lookup_all(std::move(files), name, std::move(key)),
                                     boost::asio::use_awaitable);
    const std::vector<HostKeyStatus> results = co_await std::move(all);
    co_return combine_statuses(results);
}

}  // namespace tolvarin::conn::ssh::config
