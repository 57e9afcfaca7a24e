// Text that holds a credential (a password, a pass phrase, a key file in memory): wiped when
// destroyed, reassigned or moved from, never converted to std::string implicitly, and printed
// by fmt as a redaction only, so that it cannot reach a log record by accident.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tolvarin::core {

// Overwrites every byte `text` owns (its whole capacity, so that a short text kept in the
// string object itself is covered too) and leaves it empty. The buffer is kept.
inline void wipe_string(std::string& text) {
    // Resizing to the capacity never reallocates and makes the tail part of the string, so the
    // cleanse below stays within the bytes the string may be written through.
    text.resize(text.capacity());
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Owns its bytes. A copy is a second owner that wipes its own bytes (credentials travel inside
// request records that are copied); a move leaves the source empty and wiped. Distinct objects
// may be used from distinct threads; one object is not synchronised.
class SecretString {
  public:
    SecretString() = default;
    // Takes over `text`'s buffer and wipes what is left in `text` (a short text is copied out
    // of the string object, not moved).
    SecretString(std::string&& text) noexcept : text_(std::move(text)) { wipe_string(text); }
    SecretString(const char* text) : text_(text) {}
    SecretString(const std::string& text) : text_(text) {}
    explicit SecretString(std::string_view text) : text_(text) {}
    ~SecretString() { wipe_string(text_); }

    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe_string(text_);
            text_ = other.text_;
        }
        return *this;
    }
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
        wipe_string(other.text_);
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe_string(text_);
            text_ = std::move(other.text_);
            wipe_string(other.text_);
        }
        return *this;
    }

    // Views stay valid until this object is changed or destroyed.
    [[nodiscard]] std::string_view view() const { return text_; }
    [[nodiscard]] const char* c_str() const { return text_.c_str(); }
    [[nodiscard]] const char* data() const { return text_.data(); }
    [[nodiscard]] std::size_t size() const { return text_.size(); }
    [[nodiscard]] bool empty() const { return text_.empty(); }

    void clear() { wipe_string(text_); }

    // Compares in time that depends on the lengths only.
    [[nodiscard]] bool equals(std::string_view other) const {
        return other.size() == text_.size() &&
               (text_.empty() || CRYPTO_memcmp(text_.data(), other.data(), text_.size()) == 0);
    }
    friend bool operator==(const SecretString& a, const SecretString& b) {
        return a.equals(b.view());
    }
    friend bool operator==(const SecretString& a, std::string_view b) { return a.equals(b); }
    friend bool operator==(const SecretString& a, const std::string& b) { return a.equals(b); }
    friend bool operator==(const SecretString& a, const char* b) {
        return a.equals(std::string_view(b));
    }
    // Streams (test output, a stray log line) see the redaction as well.
    friend std::ostream& operator<<(std::ostream& out, const SecretString&);

  private:
    std::string text_;
};

// What a formatted secret looks like wherever one slips into a format string.
inline constexpr std::string_view kRedacted = "<redacted>";

inline std::ostream& operator<<(std::ostream& out, const SecretString&) {
    return out << kRedacted;
}

}  // namespace tolvarin::core

// Prints the redaction, never the text.
template <>
struct fmt::formatter<tolvarin::core::SecretString> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::core::SecretString&, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(tolvarin::core::kRedacted, ctx);
    }
};
