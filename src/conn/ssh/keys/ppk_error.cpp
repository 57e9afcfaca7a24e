// The display texts of PuTTY key errors.
#include "conn/ssh/keys/ppk_error.hpp"

#include <fmt/format.h>

namespace tolvarin::conn::ssh::ppk {

PpkError PpkError::malformed(std::string what) {
    PpkError error(Kind::Malformed);
    error.detail_ = std::move(what);
    return error;
}

PpkError PpkError::unsupported(std::string_view what, std::string_view value) {
    PpkError error(Kind::Unsupported);
    error.detail_ = std::string(what);
    error.value_ = std::string(value);
    return error;
}

PpkError PpkError::key_derivation(std::string reason) {
    PpkError error(Kind::KeyDerivation);
    error.detail_ = std::move(reason);
    return error;
}

PpkError PpkError::of(Kind kind) {
    return PpkError(kind);
}

std::string PpkError::to_string() const {
    switch (kind_) {
        case Kind::Malformed:
            return detail_;
        case Kind::Unsupported:
            return fmt::format("unsupported {} `{}`", detail_, value_);
        case Kind::MissingPassPhrase:
            return "the key is encrypted and no pass phrase was given";
        case Kind::WrongPassPhrase:
            return "wrong pass phrase (MAC mismatch)";
        case Kind::Corrupt:
            return "corrupt key file (MAC mismatch)";
        case Kind::KeyDerivation:
            return fmt::format("argon2: {}", detail_);
        case Kind::Decryption:
            return "private key decryption failed";
    }
    return "unknown PuTTY key error";
}

}  // namespace tolvarin::conn::ssh::ppk
