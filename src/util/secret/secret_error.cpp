// Secret store errors and the one place that turns them into command errors.
#include "util/secret/secret_error.hpp"

namespace tolvarin::util::secret {

using command::CommandError;

namespace {

// The step each caused kind names before its cause: "<step>: <cause>".
std::string_view step_of(SecretError::Kind kind) {
    switch (kind) {
        case SecretError::Kind::NotString:
            return "value is not string";
        case SecretError::Kind::InvalidBase64:
            return "invalid base64";
        case SecretError::Kind::SaltSave:
            return "save init salt";
        case SecretError::Kind::StoreSave:
            return "save secret store";
        case SecretError::Kind::Decrypt:
            return "decrypt";
        case SecretError::Kind::Encrypt:
            return "encrypt";
        case SecretError::Kind::NonUtf8:
            return "non-utf8 data";
        case SecretError::Kind::NotFound:
        case SecretError::Kind::Truncated:
            break;
    }
    return "secret store";
}

}  // namespace

SecretError SecretError::with_key(Kind kind, std::string_view key) {
    SecretError error(kind);
    error.key_ = std::string(key);
    return error;
}

SecretError SecretError::caused(Kind kind, core::ErrorSource source) {
    SecretError error(kind);
    error.source_ = std::move(source);
    return error;
}

SecretError SecretError::not_string() {
    return SecretError(Kind::NotString);
}

CommandError to_command_error(const SecretError& error) {
    switch (error.kind()) {
        case SecretError::Kind::NotFound:
            return CommandError::not_found(fmt::format("store key {}", error.key()));
        case SecretError::Kind::Truncated:
            return CommandError::internal_error(fmt::format("secret {} is truncated", error.key()));
        case SecretError::Kind::NotString:
            return CommandError::internal_error(
                fmt::format("{}: the value is None", step_of(error.kind())));
        default:
            break;
    }
    const std::string_view cause = error.source() ? std::string_view(error.source()->to_string())
                                                  : std::string_view("the value is None");
    return CommandError::internal_error(fmt::format("{}: {}", step_of(error.kind()), cause));
}

std::string_view SecretError::code() const {
    return CommandError::code_of(to_command_error(*this).kind());
}

std::string SecretError::to_string() const {
    return to_command_error(*this).to_string();
}

}  // namespace tolvarin::util::secret
