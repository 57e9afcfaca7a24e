// PuTTY private-key files (PPK versions 2 and 3), which libssh does not read: decoded and
// checked here (MAC, and for v3 the Argon2 key derivation), then handed on as an equivalent
// unencrypted OpenSSH private key held in memory that is wiped when released.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::conn::ssh::ppk {

// Text that is wiped when destroyed.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string s) : text_(std::move(s)) {}
    SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
    SecretText& operator=(SecretText&& o) noexcept {
        wipe();
        text_ = std::move(o.text_);
        o.wipe();
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    void wipe();
    std::string text_;
};

[[nodiscard]] bool is_ppk(std::string_view text);

// The key as OpenSSH private-key text. Errors: a malformed file, an unsupported algorithm or
// encryption, a wrong pass phrase (MAC mismatch), a missing pass phrase.
[[nodiscard]] std::expected<SecretText, std::string> decode(std::string_view text,
                                                            const std::optional<std::string>& phrase);

}  // namespace tolvarin::conn::ssh::ppk
