// Bytes that hold key material: wiped when destroyed or cleared, never copied implicitly. Growth
// (append, reserve) moves the bytes to a larger buffer and wipes the old one first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace tolvarin::pure {

class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n) {}
    explicit SecretBytes(std::span<const std::uint8_t> from) : bytes_(from.begin(), from.end()) {}
    // Takes over the vector's buffer, so no copy is left behind.
    explicit SecretBytes(std::vector<std::uint8_t>&& from) noexcept : bytes_(std::move(from)) {}
    ~SecretBytes() { clear(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }

    [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }

    void reserve(std::size_t n) {
        if (n <= bytes_.capacity()) return;
        std::vector<std::uint8_t> grown;
        grown.reserve(n);
        grown.assign(bytes_.begin(), bytes_.end());
        clear();
        bytes_ = std::move(grown);
    }
    void append(std::span<const std::uint8_t> more) {
        const std::size_t need = bytes_.size() + more.size();
        if (need > bytes_.capacity()) reserve(std::max(need, 2 * bytes_.capacity()));
        bytes_.insert(bytes_.end(), more.begin(), more.end());
    }
    void push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

    void clear() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tolvarin::pure
