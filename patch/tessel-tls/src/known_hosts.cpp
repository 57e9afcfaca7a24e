// The pinned server keys file.
#include "tessel/tls/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessel::tls {

namespace {
// A line longer than this is not ours; reading stops there.
constexpr std::size_t MAX_LINE = 4096;

std::string errno_text(std::string_view what, const std::filesystem::path& p) {
    return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

struct Line {
    std::string name;
    std::string fingerprint;
};

std::expected<std::vector<Line>, std::string> read_lines(const std::filesystem::path& p) {
    std::vector<Line> out;
    std::ifstream in(p);
    if (!in) {
        if (errno == ENOENT) return out;
        return std::unexpected(errno_text("cannot read", p));
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > MAX_LINE) return std::unexpected("line too long in " + p.string());
        if (line.empty() || line[0] == '#') continue;
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        out.push_back({line.substr(0, sp), line.substr(sp + 1)});
    }
    return out;
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& p,
                                                  const std::string& text) {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::string tmp = p.string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::unexpected(errno_text("cannot create", tmp));
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto e = errno_text("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto e = errno_text("cannot write", tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        auto e = errno_text("cannot replace", p);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return {};
}
}  // namespace

std::string key_fingerprint(std::span<const std::uint8_t> spki_der) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(spki_der.data(), spki_der.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    return "SHA256:" +
           std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

std::string known_host_name(std::string_view host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string out = v6 ? "[" + std::string(host) + "]" : std::string(host);
    return out + ":" + std::to_string(port);
}

std::expected<std::optional<std::string>, std::string> KnownHosts::lookup(
    std::string_view name) const {
    auto lines = read_lines(file_);
    if (!lines) return std::unexpected(lines.error());
    for (const auto& l : *lines) {
        if (l.name == name) return l.fingerprint;
    }
    return std::nullopt;
}

std::expected<void, std::string> KnownHosts::pin(std::string_view name,
                                                 std::string_view fingerprint) const {
    auto lines = read_lines(file_);
    if (!lines) return std::unexpected(lines.error());
    std::ostringstream text;
    bool replaced = false;
    for (const auto& l : *lines) {
        if (l.name == name) {
            text << name << ' ' << fingerprint << '\n';
            replaced = true;
        } else {
            text << l.name << ' ' << l.fingerprint << '\n';
        }
    }
    if (!replaced) text << name << ' ' << fingerprint << '\n';
    return write_atomically(file_, text.str());
}

}  // namespace tessel::tls
