// The errors of the sealed-secret store (secret_store.hpp): each kind with the store key or the
// lower-layer error it came from. The secret commands turn one into a CommandError with
// to_command_error; the texts are those of internal-error and not-found.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command/command_error.hpp"
#include "core/error.hpp"

namespace tolvarin::util::secret {

class SecretError {
  public:
    enum class Kind : std::uint8_t {
        // The store has no entry under the key: nothing was ever written there. not-found.
        NotFound,
        // The entry is not a JSON string: written by something else; overwrite it.
        NotString,
        // The entry is not Base64 (source: the decoder's reason); overwrite it.
        InvalidBase64,
        // The new salt could not be saved (source: the store's error); it stays in memory, so
        // this process still works, but secrets sealed now will not open after a restart.
        SaltSave,
        // The store could not be saved after a write or delete (source: the store's error);
        // the change stays in memory and the next save retries it.
        StoreSave,
        // The sealed value is shorter than its tag and nonce: damaged; overwrite it.
        Truncated,
        // No candidate key opens the value (source: the first key's cipher error): sealed on
        // another machine or for another user, or damaged.
        Decrypt,
        // Sealing failed (source: the cipher's error): nothing was stored.
        Encrypt,
        // The opened value is not UTF-8 text (source: the reason); it is not returned.
        NonUtf8,
    };

    // For NotFound and Truncated: the store key.
    [[nodiscard]] static SecretError with_key(Kind kind, std::string_view key);
    // For the kinds with a lower-layer cause (NotString takes none).
    [[nodiscard]] static SecretError caused(Kind kind, core::ErrorSource source);
    [[nodiscard]] static SecretError not_string();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }

    // The code and display text of the command error this becomes.
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SecretError&, const SecretError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const SecretError& error) {
        return out << error.to_string();
    }

  private:
    explicit SecretError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string key_;
    std::optional<core::ErrorSource> source_;
};

[[nodiscard]] command::CommandError to_command_error(const SecretError& error);

}  // namespace tolvarin::util::secret

template <>
struct fmt::formatter<tolvarin::util::secret::SecretError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::util::secret::SecretError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
