// What enters the connection sequence: the connector configuration `Config` with its
// credentials, the outcome of one step (`WrittenSize`), the licence cache interface and its
// no-op form. Plain data; the debug form of a configuration or a credential never shows a
// password, PIN or private key (core::SecretString::PLACEHOLDER in their place).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessel/connector/error.hpp"
#include "tessel/core/secret.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"
#include "tessel/pdu/license/server_pdus.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/client_info.hpp"

namespace tessel::connector {

struct DesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const DesktopSize&) const = default;
};

// Bytes that must not outlive their use (a private key): move-only, wiped on destruction.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.wipe(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.wipe();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    [[nodiscard]] SecretBytes clone() const { return SecretBytes{bytes_}; }
    [[nodiscard]] const std::vector<std::uint8_t>& expose() const noexcept { return bytes_; }
    void wipe() noexcept;

  private:
    std::vector<std::uint8_t> bytes_;
};

struct SmartCardIdentity {
    std::vector<std::uint8_t> certificate;  // DER X.509
    std::string reader_name;
    std::string container_name;
    std::string csp_name;
    SecretBytes private_key;  // DER RSA private key
    [[nodiscard]] SmartCardIdentity clone() const {
        return {certificate, reader_name, container_name, csp_name, private_key.clone()};
    }
};

struct UsernamePassword {
    std::string username;
    core::SecretString password;
};
struct SmartCard {
    core::SecretString pin;
    std::optional<SmartCardIdentity> config;
};

// Move-only: every copy of a secret is an explicit clone().
class Credentials {
  public:
    Credentials() = default;
    Credentials(UsernamePassword v) : value_(std::move(v)) {}  // NOLINT: a credential is either
    Credentials(SmartCard v) : value_(std::move(v)) {}         // NOLINT
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(Credentials&&) noexcept = default;

    [[nodiscard]] Credentials clone() const;
    [[nodiscard]] const UsernamePassword* username_password() const noexcept {
        return std::get_if<UsernamePassword>(&value_);
    }
    [[nodiscard]] const SmartCard* smart_card() const noexcept {
        return std::get_if<SmartCard>(&value_);
    }
    // The user name of UsernamePassword; empty for a smart card.
    [[nodiscard]] std::string_view username() const noexcept;
    // The password, or the PIN of a smart card (for the Client Info).
    [[nodiscard]] const core::SecretString& secret() const noexcept;
    // Wipes the password, PIN and private key; the user name and the rest stay.
    void forget_secrets() noexcept;
    // "UsernamePassword { username: \"u\", password: <redacted> }" or
    // "SmartCard { pin: <redacted>, config: ... }".
    [[nodiscard]] std::string debug_string() const;

  private:
    std::variant<UsernamePassword, SmartCard> value_;
};

struct BitmapConfig {
    bool lossy_compression = false;
    std::uint32_t color_depth = 32;
    pdu::rdp::BitmapCodecs codecs;
};

class LicenseCache;

// The connector configuration; fields in the order the debug form prints them.
struct Config {
    DesktopSize desktop_size;
    std::uint32_t desktop_scale_factor = 0;
    bool enable_tls = true;
    bool enable_credssp = false;
    Credentials credentials;
    std::optional<std::string> domain;
    std::uint32_t client_build = 0;
    std::string client_name;
    pdu::gcc::KeyboardType keyboard_type = pdu::gcc::KeyboardType::IbmEnhanced;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_functional_keys_count = 12;
    std::uint32_t keyboard_layout = 0;
    std::string ime_file_name;
    std::optional<BitmapConfig> bitmap;
    std::string dig_product_id;
    std::string client_dir;
    std::string alternate_shell;
    std::string work_dir;
    std::uint16_t platform = pdu::rdp::MajorPlatformType::UNSPECIFIED;
    std::optional<std::array<std::uint32_t, 4>> hardware_id;
    std::optional<pdu::nego::NegoRequestData> request_data;
    bool autologon = false;
    bool enable_audio_playback = true;
    pdu::rdp::PerformanceFlags performance_flags;
    std::shared_ptr<LicenseCache> license_cache;
    pdu::rdp::TimezoneInfo timezone_info;
    std::optional<pdu::rdp::CompressionType> compression_type;
    bool enable_server_pointer = true;
    bool pointer_software_rendering = false;
    std::optional<pdu::gcc::MultiTransportFlags> multitransport_flags;

    Config() = default;
    Config(Config&&) noexcept = default;
    Config& operator=(Config&&) noexcept = default;
    // A deep copy (the licence cache handle is shared, as a handle).
    [[nodiscard]] Config clone() const;
    // "Config { desktop_size: ..., credentials: UsernamePassword { username: \"u\",
    // password: <redacted> }, ... }"
    [[nodiscard]] std::string debug_string() const;
};

// The outcome of a successful step: nothing written, or n > 0 bytes.
class WrittenSize {
  public:
    [[nodiscard]] static WrittenSize nothing() noexcept { return WrittenSize{0}; }
    // n must be > 0 (the steps check and fail before they build one from 0).
    [[nodiscard]] static WrittenSize of(std::size_t n) noexcept { return WrittenSize{n}; }
    [[nodiscard]] bool is_nothing() const noexcept { return n_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return n_; }
    bool operator==(const WrittenSize&) const = default;

  private:
    explicit WrittenSize(std::size_t n) : n_(n) {}
    std::size_t n_;
};

// Where licences issued by servers are kept between connections.
class LicenseCache {
  public:
    virtual ~LicenseCache() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    // The stored licence bytes for the key (version, scope, company name, product ID; its
    // licence data is empty), or none.
    [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, ConnectionError>
    lookup(const pdu::license::LicenseInformation& key) = 0;
    [[nodiscard]] virtual std::expected<void, ConnectionError> store(
        pdu::license::LicenseInformation license) = 0;
};

// Finds nothing, keeps nothing.
class NoopLicenseCache final : public LicenseCache {
  public:
    [[nodiscard]] std::string debug_string() const override { return "NoopLicenseCache"; }
    [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, ConnectionError> lookup(
        const pdu::license::LicenseInformation&) override {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    [[nodiscard]] std::expected<void, ConnectionError> store(
        pdu::license::LicenseInformation) override {
        return {};
    }
};

}  // namespace tessel::connector
