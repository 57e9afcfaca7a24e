// A text that holds a secret (password, PIN): wiped when destroyed or reassigned, never
// printed. Copies are explicit so that every copy of a credential is deliberate.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tessel::core {

class SecretString {
  public:
    // Shown in place of the value in every debug or text form.
    static constexpr std::string_view PLACEHOLDER = "<redacted>";

    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    ~SecretString() { wipe(); }
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    [[nodiscard]] SecretString clone() const { return SecretString{value_}; }
    // The secret itself; the view is valid while this object is unchanged.
    [[nodiscard]] std::string_view expose() const noexcept { return value_; }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
    bool operator==(const SecretString& o) const noexcept { return value_ == o.value_; }

    friend std::ostream& operator<<(std::ostream& os, const SecretString&) {
        return os << PLACEHOLDER;
    }

    // Overwrites the bytes (through a volatile pointer, so the stores are kept) and empties.
    void wipe() noexcept {
        volatile char* p = value_.data();
        for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
        value_.clear();
    }

  private:
    std::string value_;
};

}  // namespace tessel::core
