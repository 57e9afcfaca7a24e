// Public keys through libssh's key API: parsing OpenSSH public-key text, the key type name,
// equality and SHA256 fingerprints. A PublicKey owns its libssh key and frees it.
//
// Thread-safety: distinct objects may be used from any thread; one object is read-only after
// construction and may be shared for reading.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace tolvarin::conn::ssh {

// Why a key could not be read or written, with the text we tried.
struct KeyError {
    enum class Kind { Malformed, UnknownType, Decode, Encode };
    Kind kind = Kind::Malformed;
    std::string detail;
    [[nodiscard]] std::string to_string() const;
};

class PublicKey {
  public:
    // Takes ownership of a libssh public key (for example one that
    // ssh_get_server_publickey handed over). `key` must not be null.
    [[nodiscard]] static PublicKey adopt(ssh_key key);

    // From the key type name and the base64 blob of OpenSSH public-key text; the name must
    // agree with the type inside the blob.
    [[nodiscard]] static std::expected<PublicKey, KeyError> from_base64(std::string_view type_name,
                                                                        std::string_view base64);
    // From "type base64 [comment]" (single spaces between the fields).
    [[nodiscard]] static std::expected<PublicKey, KeyError> from_openssh(std::string_view text);

    PublicKey(const PublicKey& other);
    PublicKey& operator=(const PublicKey& other);
    PublicKey(PublicKey&&) noexcept = default;
    PublicKey& operator=(PublicKey&&) noexcept = default;
    ~PublicKey() = default;

    // The SSH name of the key's algorithm: "ssh-ed25519", "ecdsa-sha2-nistp256" (by curve),
    // "ssh-rsa" for every RSA key, "ssh-dss", "sk-..." names.
    [[nodiscard]] std::string type_name() const;
    // "SHA256:" and the unpadded base64 of the SHA-256 of the key blob (50 characters).
    [[nodiscard]] std::expected<std::string, KeyError> fingerprint_sha256() const;
    // "type base64" without a comment.
    [[nodiscard]] std::expected<std::string, KeyError> to_openssh() const;

    // Same algorithm (ECDSA curve included) and same key data; comments never count.
    [[nodiscard]] bool operator==(const PublicKey& other) const;
    [[nodiscard]] bool same_type(const PublicKey& other) const;

    // The libssh key, still owned by this object.
    [[nodiscard]] ssh_key get() const { return key_.get(); }

  private:
    struct Free {
        void operator()(ssh_key k) const { ssh_key_free(k); }
    };
    explicit PublicKey(ssh_key key) : key_(key) {}
    std::unique_ptr<ssh_key_struct, Free> key_;
};

}  // namespace tolvarin::conn::ssh
