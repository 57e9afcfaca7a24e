// PublicKey over libssh's ssh_key.
#include "conn/ssh/keys/public_key.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "pure/base64.hpp"

namespace tolvarin::conn::ssh {
namespace {

// Owner of memory that libssh allocates with malloc for strings.
struct CharFree {
    void operator()(char* p) const { ssh_string_free_char(p); }
};
struct HashFree {
    void operator()(unsigned char* p) const { ssh_clean_pubkey_hash(&p); }
};

// The longest key text we accept (a 16384-bit RSA key is about 2.8 KB of base64).
constexpr std::size_t kMaxKeyTextBytes = 16 * 1024;

}  // namespace

std::string KeyError::to_string() const {
    switch (kind) {
        case Kind::Malformed:
            return fmt::format("malformed public key: {}", detail);
        case Kind::UnknownType:
            return fmt::format("unknown key type `{}`", detail);
        case Kind::Decode:
            return fmt::format("cannot decode {} key", detail);
        case Kind::Encode:
            return fmt::format("cannot encode public key: {}", detail);
    }
    return detail;
}

PublicKey PublicKey::adopt(ssh_key key) {
    return PublicKey(key);
}

std::expected<PublicKey, KeyError> PublicKey::from_base64(std::string_view type_name,
                                                          std::string_view base64) {
    if (base64.empty() || base64.size() > kMaxKeyTextBytes) {
        return std::unexpected(KeyError{KeyError::Kind::Malformed, "bad key data length"});
    }
    // Checked strictly first: libssh's own decoder is lenient about stray characters.
    if (!util::base64_decode(base64)) {
        return std::unexpected(KeyError{KeyError::Kind::Malformed, "key data is not base64"});
    }
    const std::string name(type_name);
    const ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) {
        return std::unexpected(KeyError{KeyError::Kind::UnknownType, name});
    }
    const std::string b64(base64);
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK || raw == nullptr) {
        return std::unexpected(KeyError{KeyError::Kind::Decode, name});
    }
    PublicKey key(raw);
    // The name in the text must be the one inside the blob (an RSA blob is always "ssh-rsa").
    if (key.type_name() != name) {
        return std::unexpected(KeyError{KeyError::Kind::Decode, name});
    }
    return key;
}

std::expected<PublicKey, KeyError> PublicKey::from_openssh(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0) {
        return std::unexpected(KeyError{KeyError::Kind::Malformed, "expected `type base64`"});
    }
    std::string_view rest = text.substr(space + 1);
    const auto end = rest.find(' ');
    const std::string_view blob = rest.substr(0, end);
    return from_base64(text.substr(0, space), blob);
}

PublicKey::PublicKey(const PublicKey& other) : key_(ssh_key_dup(other.key_.get())) {}

PublicKey& PublicKey::operator=(const PublicKey& other) {
    if (this != &other) key_.reset(ssh_key_dup(other.key_.get()));
    return *this;
}

std::string PublicKey::type_name() const {
    if (!key_) return "unknown";
    const ssh_keytypes_e type = ssh_key_type(key_.get());
    if (type == SSH_KEYTYPE_ECDSA) {
        if (const char* n = ssh_pki_key_ecdsa_name(key_.get()); n != nullptr) return n;
    }
    const char* n = ssh_key_type_to_char(type);
    return n != nullptr ? n : "unknown";
}

std::expected<std::string, KeyError> PublicKey::fingerprint_sha256() const {
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (!key_ ||
        ssh_get_publickey_hash(key_.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
        return std::unexpected(KeyError{KeyError::Kind::Encode, "SHA256 of the key blob"});
    }
    std::unique_ptr<unsigned char, HashFree> owner(hash);
    std::string b64 = util::base64_encode(std::span<const std::uint8_t>(hash, len));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::expected<std::string, KeyError> PublicKey::to_openssh() const {
    char* b64 = nullptr;
    if (!key_ || ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr) {
        return std::unexpected(KeyError{KeyError::Kind::Encode, "base64 of the key blob"});
    }
    std::unique_ptr<char, CharFree> owner(b64);
    return type_name() + " " + b64;
}

bool PublicKey::operator==(const PublicKey& other) const {
    if (!key_ || !other.key_) return false;
    return same_type(other) && ssh_key_cmp(key_.get(), other.key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

bool PublicKey::same_type(const PublicKey& other) const {
    return type_name() == other.type_name();
}

}  // namespace tolvarin::conn::ssh
