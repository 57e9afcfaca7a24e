// Why a PuTTY private-key file could not be turned into a key (conn/ssh/keys/ppk.hpp). The
// display text is built here only; callers quote it inside their own error.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvarin::conn::ssh::ppk {

class PpkError {
  public:
    enum class Kind : std::uint8_t {
        // The file's layout is wrong (detail: what is wrong: a line, a count, a blob, the key
        // fields); the file is damaged or not a PuTTY key. The user picks another file.
        Malformed,
        // A version, key algorithm, encryption or key derivation we do not read (detail: which
        // one, value: its name); the user converts the key with PuTTYgen.
        Unsupported,
        // The key is encrypted and no pass phrase was given: ask the user for one.
        MissingPassPhrase,
        // The MAC does not match an encrypted key: the pass phrase is wrong; ask again.
        WrongPassPhrase,
        // The MAC does not match an unencrypted key: the file was changed or damaged.
        Corrupt,
        // Argon2 refused the file's parameters (detail: its reason).
        KeyDerivation,
        // The cipher failed on the private blob (its length is not a block multiple).
        Decryption,
    };

    [[nodiscard]] static PpkError malformed(std::string what);
    // `what` is "PuTTY key version", "PuTTY key algorithm", "encryption" or "key derivation".
    [[nodiscard]] static PpkError unsupported(std::string_view what, std::string_view value);
    [[nodiscard]] static PpkError key_derivation(std::string reason);
    // The kinds without detail.
    [[nodiscard]] static PpkError of(Kind kind);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] const std::string& value() const { return value_; }

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const PpkError&, const PpkError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const PpkError& error) {
        return out << error.to_string();
    }

  private:
    explicit PpkError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string detail_;
    std::string value_;
};

}  // namespace tolvarin::conn::ssh::ppk
