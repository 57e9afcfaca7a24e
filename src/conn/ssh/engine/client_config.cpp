/*
 * Builds the lists of algorithm names and writes them, with the host-key file, rekey and socket
 * options, into a libssh session. The lists start in base_algorithms, can be lengthened by
 * preferred_algorithms, and travel inside a ClientConfig to apply_client_config, which joins each
 * one into the comma-separated text libssh takes. Position in a list is preference, so names added
 * at the end rank last. All of it has to happen before the session connects, since the key
 * exchange uses these lists.
 */
#include "conn/ssh/engine/client_config.hpp"

#include <fmt/format.h>

namespace tolvarin::conn::ssh {

AlgorithmPreferences base_algorithms(
    const std::optional<std::vector<std::string>>& host_key_override) {
    AlgorithmPreferences p;
    // Both post-quantum hybrids first: OpenSSH 10 prefers the first, 8.5 to 9.x offer only
    // the second.
    p.kex = {"mlkem768x25519-sha256",
             "sntrup761x25519-sha512@openssh.com",
             "curve25519-sha256",
             "curve25519-sha256@libssh.org",
             "diffie-hellman-group-exchange-sha256",
             "diffie-hellman-group18-sha512",
             "diffie-hellman-group17-sha512",
             "diffie-hellman-group16-sha512",
             "diffie-hellman-group15-sha512",
             "diffie-hellman-group14-sha256",
             "ext-info-c",
             "ext-info-s",
             "kex-strict-c-v00@openssh.com",
             "kex-strict-s-v00@openssh.com"};
    // A present but empty override counts too: it replaces the defaults with an empty list.
    if (host_key_override) {
        p.host_key = *host_key_override;
    } else {
        p.host_key = {"ssh-ed25519",
                      "ecdsa-sha2-nistp256",
                      "ecdsa-sha2-nistp384",
                      "ecdsa-sha2-nistp521",
                      "rsa-sha2-512",
                      "rsa-sha2-256",
                      "ssh-rsa"};
    }
    p.cipher = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr",
                "aes192-ctr", "aes128-ctr"};
    p.mac = {"hmac-sha2-512-etm@openssh.com",
             "hmac-sha2-256-etm@openssh.com",
             "hmac-sha2-512",
             "hmac-sha2-256",
             "hmac-sha1-etm@openssh.com",
             "hmac-sha1"};
    p.compression = {"none", "zlib", "zlib@openssh.com"};
    return p;
}

void preferred_algorithms(AlgorithmPreferences& prefs) {
    // Grows a copy and moves it in at the end, so an exception on the way leaves the list as it
    // was. Names already present are not looked for: a second call on the same preferences would
    // append them again.
    auto extend = [](std::vector<std::string>& list, std::initializer_list<const char*> more) {
        std::vector<std::string> copy = list;
        for (const char* m : more) copy.emplace_back(m);
        list = std::move(copy);
    };
    // In SSH negotiation the client's order decides, so a cipher added here is chosen only when
    // the server supports none of the base ciphers. The MAC and compression lists stay as they
    // are.
    extend(prefs.kex, {"diffie-hellman-group-exchange-sha1", "diffie-hellman-group14-sha1",
                       "diffie-hellman-group1-sha1", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                       "ecdh-sha2-nistp521"});
    extend(prefs.host_key, {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com"});
    extend(prefs.cipher, {"aes128-gcm@openssh.com", "aes256-cbc", "aes192-cbc", "aes128-cbc"});
}

ClientConfig client_config(AlgorithmPreferences algorithms) {
    ClientConfig c;
    // The other members keep their defaults: rekeying after 1 GiB (1073741824 bytes) or 3600
    // seconds.
    c.algorithms = std::move(algorithms);
    return c;
}

const std::string& accepted_public_key_types() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // and its c_str() stay valid.
    static const std::string types =
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
        "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,"
        "rsa-sha2-256,ssh-rsa,ssh-ed25519-cert-v01@openssh.com,"
        "ecdsa-sha2-nistp256-cert-v01@openssh.com,ecdsa-sha2-nistp384-cert-v01@openssh.com,"
        "ecdsa-sha2-nistp521-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,"
        "rsa-sha2-256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com";
    return types;
}

// {"a", "b"} becomes "a,b"; an empty list becomes an empty string.
std::string join_names(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ","));
}

// Stops at the first refused option and leaves the earlier ones set, so after an error the session
// is only partly configured. No value means that every checked option was taken.
std::optional<std::string> apply_client_config(ssh_session session, const ClientConfig& config) {
    // What libssh cannot take, and uses its own for instead:
    //  - names it does not know (the group15 and group17 exchanges, ext-info-s,
    //    kex-strict-s-...) are dropped from the lists it is given; it adds ext-info-c and
    //    kex-strict-c itself;
    //  - group-exchange sizes are its built-in ones, not 3072/8192/8192;
    //  - the initial channel window is its own default, not 2 MiB; the maximum packet is
    //    its 32768 bytes, which agrees;
    //  - there is no keepalive in libssh: the connection actor sends its own (30 s, 200);
    //  - rekeying by bytes is one limit for both directions.
    int no = 0;
    // Keeps ssh_connect from reading the user's and the system's ssh config files, whose settings
    // could otherwise mix with the ones made here.
    if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0) return "process config";
    // With both files empty libssh knows no host by itself; the decision about a host key is left
    // to ClientHandler::on_host_key.
    if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0) return "known hosts";
    if (ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
        return "global known hosts";
    }
    struct Opt {
        ssh_options_e option;
        const std::vector<std::string>* list;
        const char* name;
    };
    const auto& a = config.algorithms;
    // SSH negotiates cipher, MAC and compression for each direction separately, so the same list
    // is set twice. `name` only labels the error text.
    const Opt opts[] = {{SSH_OPTIONS_KEY_EXCHANGE, &a.kex, "key exchange"},
                        {SSH_OPTIONS_HOSTKEYS, &a.host_key, "host keys"},
                        {SSH_OPTIONS_CIPHERS_C_S, &a.cipher, "ciphers"},
                        {SSH_OPTIONS_CIPHERS_S_C, &a.cipher, "ciphers"},
                        {SSH_OPTIONS_HMAC_C_S, &a.mac, "macs"},
                        {SSH_OPTIONS_HMAC_S_C, &a.mac, "macs"},
                        {SSH_OPTIONS_COMPRESSION_C_S, &a.compression, "compression"},
                        {SSH_OPTIONS_COMPRESSION_S_C, &a.compression, "compression"}};
    for (const auto& o : opts) {
        const std::string text = join_names(*o.list);
        if (ssh_options_set(session, o.option, text.c_str()) < 0) {
            return fmt::format("{}: {}", o.name, ssh_get_error(session));
        }
    }
    if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                        accepted_public_key_types().c_str()) < 0) {
        return fmt::format("public key types: {}", ssh_get_error(session));
    }
    // libssh reads these through an untyped pointer, 64 bits for the data limit and 32 for the
    // time, so the widths of the two variables must stay as they are.
    std::uint64_t bytes = config.rekey_bytes;
    std::uint32_t seconds = config.rekey_seconds;
    if (ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &bytes) < 0) return "rekey data";
    if (ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &seconds) < 0) return "rekey time";
    // The result is ignored because the session runs over a socketpair, where this TCP option has
    // no effect.
    int nodelay = 0;
    (void)ssh_options_set(session, SSH_OPTIONS_NODELAY, &nodelay);
    return std::nullopt;
}

}  // namespace tolvarin::conn::ssh
