#include "conn/ssh/ppk.hpp"

#include <openssl/crypto.h>

namespace tolvarin::conn::ssh::ppk {

void SecretText::wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

bool is_ppk(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<SecretText, std::string> decode(std::string_view, const std::optional<std::string>&) {
    return std::unexpected(std::string("PuTTY key files are not supported yet"));
}

}  // namespace tolvarin::conn::ssh::ppk
