// Kerberos through MIT krb5's step functions and its GSS mechanism.
#include "tessel/sspi/kerberos.hpp"

#include <arpa/nameser.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <openssl/crypto.h>
#include <profile.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tessel/sspi/credssp_proof.hpp"
#include "tessel/sspi/der.hpp"
#include "tessel/sspi/ntlm_crypto.hpp"
#include "tessel/sspi/spnego.hpp"
#include "tessel/sspi/sspi_status.hpp"
#include "tessel/sspi/ts_request.hpp"

namespace tessel::sspi {

using tessel::async::ClientState;
using tessel::async::ClientStateKind;
using tessel::async::ProviderError;
using tessel::async::StepResult;
using tessel::async::TsRequest;
using tessel::stream::KdcProtocol;
using tessel::stream::KdcRequest;
namespace credssp = tessel::connector::credssp;

namespace {

constexpr std::uint32_t MIN_VERSION = 2;
// krb5's default: larger requests go over TCP.
constexpr std::size_t UDP_PREFERENCE_LIMIT = 1465;

// NT status codes that kerberos_error() attaches beside the SSPI status, so a caller can tell an
// expired password or a disabled account from a plain refusal.
constexpr std::uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
constexpr std::uint32_t STATUS_PASSWORD_EXPIRED = 0xC0000071;
constexpr std::uint32_t STATUS_ACCOUNT_DISABLED = 0xC0000072;
constexpr std::uint32_t STATUS_TIME_DIFFERENCE_AT_DC = 0xC0000133;

std::string upper(std::string s) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

ProviderError error(std::uint32_t status, std::string text) {
    return ProviderError{status, std::move(text), std::nullopt};
}

// "host:port" or "host" (an IPv6 address in brackets) as a URL for the KDC client.
std::string url_of(std::string_view scheme, std::string_view hostport) {
    return std::string(scheme) + "://" + std::string(hostport);
}

// Turns one address entry into a transport and a URL. `configured` matters just for a bare
// address, where no scheme says which transport to use; the last field of the result permits a
// switch from UDP to TCP.
std::optional<KdcTarget> target_from_entry(std::string_view entry, bool configured) {
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
        entry.remove_prefix(1);
    // An entry that is empty or all whitespace gives no target.
    if (entry.empty()) return std::nullopt;
    auto starts = [&](std::string_view p) { return entry.starts_with(p); };
    if (starts("tcp://")) return KdcTarget{KdcProtocol::Tcp, std::string(entry), false};
    if (starts("udp://")) return KdcTarget{KdcProtocol::Udp, std::string(entry), false};
    if (starts("http://")) return KdcTarget{KdcProtocol::Http, std::string(entry), false};
    if (starts("https://")) return KdcTarget{KdcProtocol::Https, std::string(entry), false};
    if (starts("tcp/")) return KdcTarget{KdcProtocol::Tcp, url_of("tcp", entry.substr(4)), false};
    if (starts("udp/")) return KdcTarget{KdcProtocol::Udp, url_of("udp", entry.substr(4)), false};
    // A scheme not handled above is refused here; otherwise it would pass for a bare host name.
    if (entry.find("://") != std::string_view::npos) return std::nullopt;
    // A configured bare address means TCP; krb5.conf's means krb5's UDP-then-TCP.
    if (configured) return KdcTarget{KdcProtocol::Tcp, url_of("tcp", entry), false};
    return KdcTarget{KdcProtocol::Udp, url_of("udp", entry), true};
}

// Owns the krb5 context. A failed initialisation leaves `ctx` null, which users of this type test
// before calling krb5.
struct Krb5Context {
    krb5_context ctx = nullptr;
    Krb5Context() {
        if (krb5_init_context(&ctx) != 0) ctx = nullptr;
    }
    ~Krb5Context() {
        if (ctx) krb5_free_context(ctx);
    }
    Krb5Context(const Krb5Context&) = delete;
    Krb5Context& operator=(const Krb5Context&) = delete;
};

// Reads the `kdc` values of the realm from the krb5 profile and answers the first one, or nothing
// when the realm has no entry.
std::optional<std::string> profile_kdc(krb5_context ctx, const std::string& realm) {
    profile_t profile = nullptr;
    if (krb5_get_profile(ctx, &profile) != 0) return std::nullopt;
    const char* names[] = {"realms", realm.c_str(), "kdc", nullptr};
    char** values = nullptr;
    std::optional<std::string> out;
    // Copied into a std::string before the list is freed below.
    if (profile_get_values(profile, names, &values) == 0 && values && values[0]) out = values[0];
    if (values) profile_free_list(values);
    profile_release(profile);
    return out;
}

// DNS lookup counts as allowed when the profile cannot be read or says nothing about it.
bool dns_lookup_kdc(krb5_context ctx) {
    profile_t profile = nullptr;
    if (krb5_get_profile(ctx, &profile) != 0) return true;
    int on = 1;
    // dns_fallback is the older name of the same switch.
    int fallback = 1;
    profile_get_boolean(profile, "libdefaults", "dns_fallback", nullptr, 1, &fallback);
    // The older switch serves as the default for the newer one: with dns_fallback off and
    // dns_lookup_kdc unset the answer is off, while an explicit dns_lookup_kdc wins either way.
    profile_get_boolean(profile, "libdefaults", "dns_lookup_kdc", nullptr, fallback, &on);
    profile_release(profile);
    return on != 0;
}

// The first SRV target of `name`, as "host:port".
std::optional<std::string> srv_lookup(const std::string& name) {
    // A private resolver state, so the shorter timeouts set below do not affect other lookups in
    // the process. It must be closed once initialised, which is why the code after this has a
    // single exit.
    struct __res_state state{};
    if (res_ninit(&state) != 0) return std::nullopt;
    // The provider's start runs on the connecting task: one try of 2 s per server keeps an
    // unanswered lookup short (the resolver's default is 5 s, twice).
    state.retrans = 2;
    state.retry = 1;
    std::vector<unsigned char> answer(4096);
    const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                               static_cast<int>(answer.size()));
    std::optional<std::string> out;
    ns_msg msg;
    if (len > 0 && ns_initparse(answer.data(), len, &msg) == 0) {
        // Stops at the first usable record. Records that are malformed, of another type or without
        // a host are passed over.
        for (int i = 0; i < ns_msg_count(msg, ns_s_an) && !out; ++i) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
            // SRV data holds priority, weight and port at two bytes each, then the target name,
            // which takes at least one byte: 7 in total.
            if (ns_rr_rdlen(rr) < 7) continue;
            const unsigned char* rd = ns_rr_rdata(rr);
            // The port is big-endian at offset 4, after priority and weight: bytes 00 58 give 88.
            const unsigned port = (rd[4] << 8) | rd[5];
            char host[NS_MAXDNAME];
            // Gets the bounds of the whole message because a compressed name may point back to an
            // earlier part of it.
            if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, host, sizeof host) < 0)
                continue;
            if (std::strcmp(host, ".") == 0 || host[0] == 0) continue;  // "no service"
            out = std::string(host) + ":" + std::to_string(port);
        }
    }
    res_nclose(&state);
    return out;
}

// Copies krb5's message and frees the original, so callers can keep the text after the context is
// gone.
std::string krb5_text(krb5_context ctx, krb5_error_code code) {
    const char* m = krb5_get_error_message(ctx, code);
    std::string out = m ? m : "Kerberos error " + std::to_string(code);
    krb5_free_error_message(ctx, m);
    return out;
}

// Joins the texts of both codes with ": ", the general GSS status first and the mechanism's own
// after it. A minor code of 0 carries no information and is skipped.
std::string gss_text(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    for (auto [code, type] :
         {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
        if (type == GSS_C_MECH_CODE && code == 0) continue;
        OM_uint32 ctx = 0, m = 0;
        // gss_display_status returns one message per call and keeps its place in `ctx`; zero means
        // there are no more for this code.
        do {
            gss_buffer_desc text{};
            if (gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &text) != GSS_S_COMPLETE)
                break;
            if (!out.empty()) out += ": ";
            out.append(static_cast<const char*>(text.value), text.length);
            gss_release_buffer(&m, &text);
        } while (ctx != 0);
    }
    return out;
}

// GSS-API status -> provider error: the mechanism's code names the cause where there is one.
ProviderError gss_error(std::string_view what, OM_uint32 major, OM_uint32 minor) {
    auto text = std::string(what) + ": " + gss_text(major, minor);
    if (minor != 0) return kerberos_error(static_cast<long>(minor), std::move(text));
    // Strips the calling-error and supplementary bits, leaving the routine error that the
    // comparisons below expect.
    const auto routine = GSS_ROUTINE_ERROR(major);
    if (routine == GSS_S_BAD_SIG) return error(SEC_E_MESSAGE_ALTERED, std::move(text));
    if (routine == GSS_S_DEFECTIVE_TOKEN) return error(SEC_E_INVALID_TOKEN, std::move(text));
    return error(SEC_E_INTERNAL_ERROR, std::move(text));
}

// Copies the bytes because krb5 owns the buffer and the caller frees it soon afterwards.
std::vector<std::uint8_t> to_vector(const krb5_data& d) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(d.data);
    return std::vector<std::uint8_t>(p, p + d.length);
}

class Client;

// One step may be resumed several times: while tickets are being fetched each resume brings a KDC
// reply and may yield another KDC request. The referenced client must outlive the step.
class Step final : public tessel::async::ProcessingStep {
  public:
    Step(Client& client, TsRequest request) : client_(client), request_(std::move(request)) {}
    StepResult resume(std::optional<std::vector<std::uint8_t>> reply) override;

  private:
    Client& client_;
    TsRequest request_;
};

// Tickets covers the traffic with the KDC, before the server has been sent any Kerberos token.
// Context awaits the server's answer to that token, PublicKey its key proof, and Done means
// finished or failed.
enum class Phase { Tickets, Context, PublicKey, Done };

class Client final : public tessel::async::CredsspClient {
  public:
    // Derives two forms of the user name: one for the Kerberos principal and one for the
    // credentials delivered at the end. No krb5 call that can fail is made in this body; those
    // wait for set_up(), which can report an error.
    Client(credssp::ClientState state, std::string realm, KdcTarget kdc,
           std::function<std::array<std::uint8_t, 32>()> nonce)
        : state_(std::move(state)),
          realm_(std::move(realm)),
          kdc_(std::move(kdc)),
          nonce_fn_(std::move(nonce)) {
        const auto& id = std::get<credssp::PasswordIdentity>(state_.identity);
        std::string user = id.username;
        std::string domain = id.domain.value_or("");
        // The prefix is always removed from the user but used as the domain only when none was
        // given: "CORP\alice" with domain "LAB" yields "alice" in "LAB".
        if (const auto slash = user.find('\\'); slash != std::string::npos) {
            if (domain.empty()) domain = user.substr(0, slash);
            user = user.substr(slash + 1);
        }
        // TSCredentials names the user as given; the principal takes the part before '@'.
        user16_ = utf16le(user).value_or(std::vector<std::uint8_t>{});
        domain16_ = utf16le(domain).value_or(std::vector<std::uint8_t>{});
        password16_ = utf16le(id.password.expose()).value_or(std::vector<std::uint8_t>{});
        if (const auto at = user.rfind('@'); at != std::string::npos) user.resize(at);
        principal_user_ = std::move(user);
        const auto& spn = state_.service_principal_name;
        // Keeps the part after the slash, since set_up() supplies the "TERMSRV" component itself:
        // "TERMSRV/host1" gives "host1".
        if (const auto slash = spn.find('/'); slash != std::string::npos)
            host_ = spn.substr(slash + 1);
        else
            host_ = spn;
    }

    // Releases whatever the exchange had reached, hence the test on each handle. The GSS
    // credential was imported from the ticket cache and goes before it; the krb5 context goes
    // last, when the member krb_ is destroyed after this body.
    ~Client() override {
        OM_uint32 minor = 0;
        if (gss_ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &gss_ctx_, nullptr);
        if (gss_cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &gss_cred_);
        if (gss_target_ != GSS_C_NO_NAME) gss_release_name(&minor, &gss_target_);
        if (krb_.ctx) {
            if (init_) krb5_init_creds_free(krb_.ctx, init_);
            if (tkt_) krb5_tkt_creds_free(krb_.ctx, tkt_);
            if (client_) krb5_free_principal(krb_.ctx, client_);
            if (server_) krb5_free_principal(krb_.ctx, server_);
            if (ccache_) krb5_cc_destroy(krb_.ctx, ccache_);  // the tickets go with it
        }
        wipe(password16_);
    }

    std::unique_ptr<tessel::async::ProcessingStep> process(TsRequest request) override {
        return std::make_unique<Step>(*this, std::move(request));
    }

    // Runs one step and makes an error final. `reply` is the KDC's answer, if the previous call
    // asked for one; `in` is the server's message.
    StepResult advance(const TsRequest& in, std::optional<std::vector<std::uint8_t>> reply) {
        if (phase_ == Phase::Done)
            return std::unexpected(error(SEC_E_INTERNAL_ERROR, "exchange already complete"));
        auto r = run(in, std::move(reply));
        // Alternative 1 holds the finished step's result or error. The other alternative is a KDC
        // request, which is no failure and leaves the phase as it is.
        if (auto* done = std::get_if<1>(&r); done && !*done) phase_ = Phase::Done;  // spent
        return r;
    }

  private:
    StepResult run(const TsRequest& in, std::optional<std::vector<std::uint8_t>> reply) {
        switch (phase_) {
            case Phase::Tickets:
                // The server's message is not passed on: until the tickets are there, only KDC
                // replies drive the exchange.
                return tickets(std::move(reply));
            case Phase::Context:
                return on_context(in);
            case Phase::PublicKey:
                return on_public_key(in);
            case Phase::Done:
                break;
        }
        return std::unexpected(error(SEC_E_INTERNAL_ERROR, "exchange already complete"));
    }

    // Prepares the first ticket exchange: both principals, a private ticket cache and the initial
    // credentials context with its password. On an early return the objects already made stay in
    // members, and the destructor frees them.
    std::expected<void, ProviderError> set_up() {
        if (!krb_.ctx)
            return std::unexpected(error(SEC_E_INTERNAL_ERROR, "krb5 could not be initialised"));
        auto fail = [&](krb5_error_code c) {
            return std::unexpected(kerberos_error(c, krb5_text(krb_.ctx, c)));
        };
        // The names after the realm are the components of the principal, ended by the null
        // pointer. The user has one component; the service below has two, "TERMSRV" and the host.
        if (auto c = krb5_build_principal(krb_.ctx, &client_, static_cast<unsigned>(realm_.size()),
                                          realm_.c_str(), principal_user_.c_str(), nullptr))
            return fail(c);
        if (auto c = krb5_build_principal(krb_.ctx, &server_, static_cast<unsigned>(realm_.size()),
                                          realm_.c_str(), "TERMSRV", host_.c_str(), nullptr))
            return fail(c);
        // A uniquely named cache in memory keeps these tickets apart from any cache the process or
        // its user already has.
        if (auto c = krb5_cc_new_unique(krb_.ctx, "MEMORY", nullptr, &ccache_)) return fail(c);
        // The cache must be bound to its client principal before a ticket can be stored in it.
        if (auto c = krb5_cc_initialize(krb_.ctx, ccache_, client_)) return fail(c);
        if (auto c = krb5_init_creds_init(krb_.ctx, client_, nullptr, nullptr, 0, nullptr, &init_))
            return fail(c);
        const auto& id = std::get<credssp::PasswordIdentity>(state_.identity);
        // A temporary copy, because krb5 wants a zero-terminated string.
        std::string pw(id.password.expose());
        const auto c = krb5_init_creds_set_password(krb_.ctx, init_, pw.c_str());
        // Cleansed before the result is looked at, so the copy is cleared on the error path too.
        OPENSSL_cleanse(pw.data(), pw.size());
        if (c) return fail(c);
        return {};
    }

    // The request to carry next: the KDC's transport for its size.
    KdcRequest request_for(const krb5_data& out) {
        // Copies the request, picks the transport, then adds framing from the inside out: length
        // prefix first, proxy message around it.
        KdcRequest r;
        r.data = to_vector(out);
        r.protocol = kdc_.protocol;
        r.url = kdc_.url;
        if (kdc_.udp_first && (tcp_only_ || r.data.size() > UDP_PREFERENCE_LIMIT)) {
            r.protocol = KdcProtocol::Tcp;
            r.url = "tcp://" + kdc_.url.substr(std::strlen("udp://"));
        }
        // Over TCP the record carries its length (RFC 4120 7.2.2); the KDC client sends the
        // bytes as given. A KDC proxy takes the same record inside its message (MS-KKDCP).
        if (r.protocol != KdcProtocol::Udp) {
            // Four bytes, big-endian, counting the request without the prefix: 1500 bytes give 00
            // 00 05 DC.
            const auto n = static_cast<std::uint32_t>(r.data.size());
            const std::uint8_t len[4] = {
                static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            r.data.insert(r.data.begin(), len, len + 4);
        }
        // Has to follow the prefix, because the record wrapped for the proxy includes its length.
        if (r.protocol == KdcProtocol::Http || r.protocol == KdcProtocol::Https)
            r.data = kdc_proxy_message(r.data, realm_);
        return r;
    }

    // The KDC client's reply: TCP and UDP replies come behind their 4-byte length.
    std::expected<krb5_data, ProviderError> reply_data(const std::vector<std::uint8_t>& reply,
                                                       KdcProtocol protocol) {
        // The result borrows its bytes, from proxy_reply_ or from `reply`, so it must be used
        // while those are unchanged and must not be freed through krb5.
        krb5_data d{};
        if (protocol == KdcProtocol::Http || protocol == KdcProtocol::Https) {
            auto record = kdc_proxy_reply(reply);
            if (!record)
                return std::unexpected(
                    error(SEC_E_NO_AUTHENTICATING_AUTHORITY, "KDC proxy reply: " + record.error()));
            // Stored in a member because the record is a new buffer that would otherwise end with
            // this function.
            proxy_reply_ = std::move(*record);
            d.data = reinterpret_cast<char*>(proxy_reply_.data());
            d.length = static_cast<unsigned>(proxy_reply_.size());
            return d;
        }
        // Guards the subtraction below, which would wrap for a reply shorter than its length
        // field. A reply of exactly four bytes yields empty data.
        if (reply.size() < 4)
            return std::unexpected(
                error(SEC_E_NO_AUTHENTICATING_AUTHORITY, "short reply from the KDC"));
        d.data = const_cast<char*>(reinterpret_cast<const char*>(reply.data() + 4));
        d.length = static_cast<unsigned>(reply.size() - 4);
        return d;
    }

    // Drives two KDC exchanges one after the other, first for the ticket-granting ticket and then
    // for the service ticket. Each call feeds one reply in and returns either the next request or,
    // after the second exchange, the first token for the server.
    StepResult tickets(std::optional<std::vector<std::uint8_t>> reply) {
        // True on the first call alone: afterwards init_, tkt_ or got_tgt_ shows how far the
        // exchange has come.
        if (!init_ && !tkt_ && !got_tgt_) {
            if (auto s = set_up(); !s) return std::unexpected(s.error());
        }
        // Left empty when there is no reply; krb5 takes that as the start of an exchange.
        krb5_data in{};
        if (reply) {
            // The framing of the reply depends on the transport of the request it answers, which
            // is why that was recorded.
            auto d = reply_data(*reply, last_protocol_);
            if (!d) return std::unexpected(d.error());
            in = *d;
        }
        krb5_data out{};
        krb5_data realm{};
        unsigned int flags = 0;
        krb5_error_code code = 0;
        // got_tgt_ selects the exchange. Both step functions share one calling pattern, so the
        // handling below serves either.
        if (!got_tgt_) {
            code = krb5_init_creds_step(krb_.ctx, init_, &in, &out, &realm, &flags);
        } else {
            code = krb5_tkt_creds_step(krb_.ctx, tkt_, &in, &out, &realm, &flags);
        }
        // krb5 also names the realm it wants to ask. The requests go to the one KDC in kdc_, so
        // the name is just released.
        krb5_free_data_contents(krb_.ctx, &realm);
        // The KDC's answer did not fit in a datagram, and `out` holds the request to send again.
        // The error is turned into an ordinary "continue" with TCP forced; testing tcp_only_ lets
        // this happen once per exchange, so a second such error is reported.
        if (code == KRB5KRB_ERR_RESPONSE_TOO_BIG && out.length > 0 && !tcp_only_) {
            tcp_only_ = true;
            flags = KRB5_INIT_CREDS_STEP_FLAG_CONTINUE;
            code = 0;
        }
        if (code) {
            krb5_free_data_contents(krb_.ctx, &out);
            return std::unexpected(kerberos_error(code, krb5_text(krb_.ctx, code)));
        }
        if (flags & KRB5_INIT_CREDS_STEP_FLAG_CONTINUE) {
            // request_for() copies the bytes, so krb5's buffer can be freed on the next line.
            auto r = request_for(out);
            krb5_free_data_contents(krb_.ctx, &out);
            // Taken from the request and not from kdc_, since a large one may have moved to TCP.
            last_protocol_ = r.protocol;
            return r;
        }
        krb5_free_data_contents(krb_.ctx, &out);
        if (!got_tgt_) {
            krb5_creds tgt{};
            auto c = krb5_init_creds_get_creds(krb_.ctx, init_, &tgt);
            if (!c) {
                // The service ticket exchange finds the ticket-granting ticket through this cache,
                // so it has to be stored before krb5_tkt_creds_init() is called.
                c = krb5_cc_store_cred(krb_.ctx, ccache_, &tgt);
                krb5_free_cred_contents(krb_.ctx, &tgt);
            }
            if (c) return std::unexpected(kerberos_error(c, krb5_text(krb_.ctx, c)));
            krb5_init_creds_free(krb_.ctx, init_);
            // Cleared so that the destructor does not free the context a second time.
            init_ = nullptr;
            got_tgt_ = true;
            // The second exchange chooses its transport afresh, by request size.
            tcp_only_ = false;
            krb5_creds wanted{};
            // Both principals are lent from the members, so `wanted` is not to be freed with
            // krb5's credential cleanup.
            wanted.client = client_;
            wanted.server = server_;
            c = krb5_tkt_creds_init(krb_.ctx, ccache_, &wanted, 0, &tkt_);
            if (c) return std::unexpected(kerberos_error(c, krb5_text(krb_.ctx, c)));
            // Goes straight on to the second exchange, without a reply because the last one has
            // been used up. got_tgt_ is set by now, so this recursion is one level deep.
            return tickets(std::nullopt);
        }
        krb5_tkt_creds_free(krb_.ctx, tkt_);  // it stored the ticket in the cache
        tkt_ = nullptr;
        return first_token();
    }

    // Moves from the krb5 library to GSS-API: the filled cache becomes a credential, the service
    // principal a target name, and the first context token goes out inside a NegTokenInit.
    std::expected<ClientState, ProviderError> first_token() {
        OM_uint32 minor = 0;
        // The cache already holds the service ticket, so the context can be started without
        // another request to the KDC. The cache must stay alive as long as this credential.
        if (auto major = gss_krb5_import_cred(&minor, ccache_, nullptr, nullptr, &gss_cred_);
            GSS_ERROR(major))
            return std::unexpected(gss_error("import credential", major, minor));
        char* name = nullptr;
        if (auto c = krb5_unparse_name(krb_.ctx, server_, &name))
            return std::unexpected(kerberos_error(c, krb5_text(krb_.ctx, c)));
        gss_buffer_desc nb{std::strlen(name), name};
        // This name type has the text read as a complete principal, so it matches the ticket's
        // server exactly and is not treated as a host name to be resolved.
        const auto major = gss_import_name(
            &minor, &nb, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &gss_target_);
        krb5_free_unparsed_name(krb_.ctx, name);
        if (GSS_ERROR(major)) return std::unexpected(gss_error("target name", major, minor));
        auto token = init_context(std::nullopt);
        if (!token) return std::unexpected(token.error());
        TsRequest out;
        out.version = 6;
        out.nego_token = spnego::neg_token_init(spnego::krb5_mech_types(), *token);
        // Set after everything that can fail, just before the token is handed back.
        phase_ = Phase::Context;
        return ClientState{ClientStateKind::ReplyNeeded, std::move(out)};
    }

    // Called without input for the first token and with the server's token to finish. gss_ctx_
    // carries the state between the two calls.
    std::expected<std::vector<std::uint8_t>, ProviderError> init_context(
        std::optional<std::span<const std::uint8_t>> input) {
        OM_uint32 minor = 0;
        gss_buffer_desc in{};
        if (input) {
            in.length = input->size();
            in.value = const_cast<std::uint8_t*>(input->data());
        }
        gss_buffer_desc out{};
        // Mutual authentication makes the server prove that it could read the ticket.
        // Confidentiality and integrity are needed by wrap() and get_mic(), and sequencing makes
        // the order of messages count.
        const OM_uint32 flags =
            GSS_C_MUTUAL_FLAG | GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG | GSS_C_SEQUENCE_FLAG;
        const auto major = gss_init_sec_context(
            &minor, gss_cred_, &gss_ctx_, gss_target_, const_cast<gss_OID>(gss_mech_krb5), flags, 0,
            GSS_C_NO_CHANNEL_BINDINGS, input ? &in : GSS_C_NO_BUFFER, nullptr, &out, nullptr,
            nullptr);
        if (GSS_ERROR(major))
            return std::unexpected(gss_error("initialise the security context", major, minor));
        // With mutual authentication the first call asks for more, so this is false until the
        // server's token has been accepted.
        context_complete_ = major == GSS_S_COMPLETE;
        const auto* p = static_cast<const std::uint8_t*>(out.value);
        std::vector<std::uint8_t> token(p, p + out.length);
        gss_release_buffer(&minor, &out);
        return token;
    }

    // Finishes the security context, exchanges the mechanism list MICs where needed, and sends the
    // sealed key proof. An error code from the server is looked at first, so a refusal is not
    // reported as a missing token.
    std::expected<ClientState, ProviderError> on_context(const TsRequest& in) {
        if (in.error_code) return std::unexpected(server_error(*in.error_code));
        if (in.version < MIN_VERSION) {
            return std::unexpected(
                error(SEC_E_UNSUPPORTED_FUNCTION,
                      "CredSSP version " + std::to_string(in.version) + " is not supported"));
        }
        // Decides whether both key proofs use the nonce and hash or the plain key.
        peer_version_ = in.version;
        if (!in.nego_token)
            return std::unexpected(error(SEC_E_INVALID_TOKEN, "no negoToken from the server"));
        auto resp = spnego::read_neg_token_resp(*in.nego_token);
        if (!resp) return std::unexpected(error(SEC_E_INVALID_TOKEN, resp.error()));
        if (resp->state == spnego::REJECT)
            return std::unexpected(error(SEC_E_LOGON_DENIED, "the server rejected Kerberos"));
        // A mechanism may be left out of the reply, but one that is named must be Kerberos.
        if (resp->supported_mech && !spnego::is_krb5_oid(*resp->supported_mech)) {
            return std::unexpected(error(SEC_E_UNSUPPORTED_FUNCTION,
                                         "the server chose a mechanism other than Kerberos"));
        }
        if (resp->response_token) {
            // Hands the server's token to GSS, which checks it. The returned token is looked at
            // only for failure; completion shows in context_complete_.
            auto more = init_context(std::span<const std::uint8_t>(*resp->response_token));
            if (!more) return std::unexpected(more.error());
        }
        // Also catches a reply that carried no token at all. Without this test the signing and
        // sealing below would run on an unfinished context.
        if (!context_complete_)
            return std::unexpected(
                error(SEC_E_INVALID_TOKEN, "the server did not complete mutual authentication"));
        // The MIC covers the exact bytes offered in first_token(); both places call the same
        // function, so they stay identical.
        const auto types = spnego::krb5_mech_types();
        if (resp->mech_list_mic) {
            OM_uint32 minor = 0;
            gss_buffer_desc msg{types.size(), const_cast<std::uint8_t*>(types.data())};
            gss_buffer_desc mic{resp->mech_list_mic->size(), resp->mech_list_mic->data()};
            const auto major = gss_verify_mic(&minor, gss_ctx_, &msg, &mic, nullptr);
            if (GSS_ERROR(major))
                return std::unexpected(
                    error(SEC_E_MESSAGE_ALTERED, "the server's mechListMIC does not verify"));
        }
        TsRequest out;
        out.version = 6;
        // A server that sent its MIC, or has not completed, waits for ours.
        if (resp->mech_list_mic || resp->state == spnego::ACCEPT_INCOMPLETE) {
            // Made before wrap() is called below: both consume the context's sequence numbers, and
            // the server processes the MIC first.
            auto mic = get_mic(types);
            if (!mic) return std::unexpected(mic.error());
            out.nego_token =
                spnego::neg_token_resp(std::nullopt, std::span<const std::uint8_t>(*mic));
        }
        auto key_proof = client_key_proof(peer_version_, state_.server_public_key, nonce_fn_);
        // Kept for the check of the server's proof. It stays zero, and is not read, when the
        // peer's version has no nonce.
        if (key_proof.nonce) nonce_ = *key_proof.nonce;
        out.client_nonce = key_proof.nonce;
        std::vector<std::uint8_t> proof = std::move(key_proof.proof);
        auto sealed = wrap(proof);
        if (!sealed) return std::unexpected(sealed.error());
        out.pub_key_auth = std::move(*sealed);
        phase_ = Phase::PublicKey;
        return ClientState{ClientStateKind::ReplyNeeded, std::move(out)};
    }

    // Unseals and checks the server's proof, then sends the credentials as the last message. That
    // order keeps the password back until the server has shown that it holds the expected TLS key.
    std::expected<ClientState, ProviderError> on_public_key(const TsRequest& in) {
        if (in.error_code) return std::unexpected(server_error(*in.error_code));
        if (!in.pub_key_auth)
            return std::unexpected(
                error(SEC_E_INVALID_TOKEN, "no public key proof from the server"));
        auto body = unwrap(*in.pub_key_auth);
        if (!body) return std::unexpected(body.error());
        if (!server_proves_key(peer_version_, nonce_, state_.server_public_key, *body)) {
            return std::unexpected(
                error(SEC_E_MESSAGE_ALTERED, "the server did not prove the TLS public key"));
        }
        // Uses the name without its "DOMAIN\" prefix but with any "@realm" part, unlike the
        // principal the tickets were requested for.
        auto creds = encode_password_credentials(domain16_, user16_, password16_);
        auto sealed = wrap(creds);
        // Wiped before `sealed` is tested, so a sealing error does not leave the clear credentials
        // in this buffer.
        wipe(creds);
        if (!sealed) return std::unexpected(sealed.error());
        TsRequest out;
        out.version = 6;
        out.auth_info = std::move(*sealed);
        phase_ = Phase::Done;
        return ClientState{ClientStateKind::FinalMessage, std::move(out)};
    }

    std::expected<std::vector<std::uint8_t>, ProviderError> get_mic(
        const std::vector<std::uint8_t>& data) {
        OM_uint32 minor = 0;
        // GSS buffers have no const form; the cast is for the type, as gss_get_mic only reads the
        // message.
        gss_buffer_desc msg{data.size(), const_cast<std::uint8_t*>(data.data())};
        gss_buffer_desc mic{};
        const auto major = gss_get_mic(&minor, gss_ctx_, GSS_C_QOP_DEFAULT, &msg, &mic);
        if (GSS_ERROR(major)) return std::unexpected(gss_error("mechListMIC", major, minor));
        const auto* p = static_cast<const std::uint8_t*>(mic.value);
        // Copied out because the MIC lives in memory that GSS allocated and that is released on
        // the next line.
        std::vector<std::uint8_t> out(p, p + mic.length);
        gss_release_buffer(&minor, &mic);
        return out;
    }

    // Header (the trailer rotated into it) followed by the encrypted data.
    std::expected<std::vector<std::uint8_t>, ProviderError> wrap(std::vector<std::uint8_t> data) {
        // `data` is the function's own copy: gss_wrap_iov encrypts it where it lies, and the
        // caller's buffer keeps its clear text.
        OM_uint32 minor = 0;
        gss_iov_buffer_desc iov[3]{};
        // The library allocates header and padding, as their sizes depend on the encryption type.
        // With no trailer entry in the list, krb5 places the trailer's bytes in the header.
        iov[0].type = GSS_IOV_BUFFER_TYPE_HEADER | GSS_IOV_BUFFER_FLAG_ALLOCATE;
        iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
        iov[1].buffer = {data.size(), data.data()};
        iov[2].type = GSS_IOV_BUFFER_TYPE_PADDING | GSS_IOV_BUFFER_FLAG_ALLOCATE;
        int conf = 0;
        const auto major = gss_wrap_iov(&minor, gss_ctx_, 1, GSS_C_QOP_DEFAULT, &conf, iov, 3);
        // Success alone is not enough: `conf` says whether the data was really encrypted, and
        // output that is merely signed is refused.
        if (GSS_ERROR(major) || !conf) {
            gss_release_iov_buffer(&minor, iov, 3);
            return std::unexpected(gss_error("seal", major, minor));
        }
        std::vector<std::uint8_t> out;
        // Array order is wire order: header, data, padding. An empty padding entry adds nothing.
        for (const auto& b : iov) {
            const auto* p = static_cast<const std::uint8_t*>(b.buffer.value);
            out.insert(out.end(), p, p + b.buffer.length);
        }
        wipe(data);
        // Frees the entries marked for allocation; the data entry belongs to the vector and is
        // left alone.
        gss_release_iov_buffer(&minor, iov, 3);
        return out;
    }

    std::expected<std::vector<std::uint8_t>, ProviderError> unwrap(
        std::vector<std::uint8_t> token) {
        // `token` is taken by value because the data is decrypted inside it.
        OM_uint32 minor = 0;
        gss_iov_buffer_desc iov[2]{};
        // A stream entry holds the whole token, so the library finds header, data and trailer
        // itself and no sizes have to be worked out here.
        iov[0].type = GSS_IOV_BUFFER_TYPE_STREAM;
        iov[0].buffer = {token.size(), token.data()};
        iov[1].type = GSS_IOV_BUFFER_TYPE_DATA;
        int conf = 0;
        const auto major = gss_unwrap_iov(&minor, gss_ctx_, &conf, nullptr, iov, 2);
        // As in wrap(), a token that was signed but not encrypted is refused.
        if (GSS_ERROR(major) || !conf)
            return std::unexpected(
                error(SEC_E_MESSAGE_ALTERED, "the server's public key proof does not unseal"));
        // Without the allocate flag the data entry points into `token`, so there is nothing to
        // release, but the bytes must be copied before `token` goes out of scope.
        const auto* p = static_cast<const std::uint8_t*>(iov[1].buffer.value);
        return std::vector<std::uint8_t>(p, p + iov[1].buffer.length);
    }

    static ProviderError server_error(std::uint32_t code) {
        // A code in the 0x8009xxxx range is an SSPI status and is passed on as it is; other codes
        // travel in the third field, behind a general logon failure.
        if ((code & 0xFFFF0000) == 0x80090000) return error(code, "the server refused the logon");
        return ProviderError{SEC_E_LOGON_DENIED, "the server refused the logon", code};
    }

    credssp::ClientState state_;
    std::string realm_;
    KdcTarget kdc_;
    std::function<std::array<std::uint8_t, 32>()> nonce_fn_;
    std::string principal_user_, host_;
    // The clear text names and password for the final TSCredentials; the password is wiped in the
    // destructor.
    std::vector<std::uint8_t> user16_, domain16_, password16_;
    Krb5Context krb_;
    krb5_principal client_ = nullptr;
    krb5_principal server_ = nullptr;
    krb5_ccache ccache_ = nullptr;
    krb5_init_creds_context init_ = nullptr;
    krb5_tkt_creds_context tkt_ = nullptr;
    // Divides the Tickets phase into its two exchanges: false while init_ is in use, true from the
    // moment the first ticket is stored.
    bool got_tgt_ = false;
    // Set after a "response too big" error and cleared between the two exchanges.
    bool tcp_only_ = false;
    // Keeps an unwrapped proxy reply alive while krb5 reads it through a borrowed pointer.
    std::vector<std::uint8_t> proxy_reply_;
    KdcProtocol last_protocol_ = KdcProtocol::Tcp;
    gss_cred_id_t gss_cred_ = GSS_C_NO_CREDENTIAL;
    gss_name_t gss_target_ = GSS_C_NO_NAME;
    gss_ctx_id_t gss_ctx_ = GSS_C_NO_CONTEXT;
    bool context_complete_ = false;
    Phase phase_ = Phase::Tickets;
    std::uint32_t peer_version_ = 0;
    std::array<std::uint8_t, 32> nonce_{};
};

// Passes the KDC's reply along with the same stored request each time, so the step can be resumed
// until the tickets are complete.
StepResult Step::resume(std::optional<std::vector<std::uint8_t>> reply) {
    return client_.advance(request_, std::move(reply));
}

}  // namespace

// Builds SEQUENCE { [0] OCTET STRING record, [1] GeneralString realm }. The record must already
// start with its four-byte length.
std::vector<std::uint8_t> kdc_proxy_message(std::span<const std::uint8_t> record,
                                            const std::string& realm) {
    const std::vector<std::uint8_t> r(realm.begin(), realm.end());
    return der::tlv(0x30, der::concat({der::tlv(0xA0, der::octets(record)),
                                       der::tlv(0xA1, der::tlv(0x1B, r))}));
}

// Opens the same structure in the other direction: the sequence, its [0] field, the octet string
// inside, then the length prefix, which is removed from the result. Fields after [0] are not
// looked at.
std::expected<std::vector<std::uint8_t>, std::string> kdc_proxy_reply(
    std::span<const std::uint8_t> body) {
    der::Reader outer(body);
    auto seq = outer.read(0x30, der::BAD_SEQUENCE);
    if (!seq) return std::unexpected(seq.error());
    der::Reader fields(*seq);
    auto message = fields.read(0xA0, der::BAD_CONTEXT);
    if (!message) return std::unexpected(message.error());
    der::Reader mr(*message);
    auto record = der::read_octets(mr);
    if (!record) return std::unexpected(record.error());
    // The record is the KDC's TCP framing: its length, then the reply.
    if (record->size() < 4) return std::unexpected("kerb-message shorter than its length");
    // The first byte is widened before the shift by 24, as a value of 0x80 or more would not fit
    // in a positive int.
    const std::size_t n = (std::size_t{(*record)[0]} << 24) | ((*record)[1] << 16) |
                          ((*record)[2] << 8) | (*record)[3];
    // The prefix must match exactly: 00 00 00 05 calls for a record of 9 bytes, and both a cut-off
    // and an overlong one are refused.
    if (n != record->size() - 4) return std::unexpected("kerb-message length does not match");
    return std::vector<std::uint8_t>(record->begin() + 4, record->end());
}

std::optional<std::string> credential_realm(const std::string& username,
                                            const std::optional<std::string>& domain) {
    if (const auto at = username.rfind('@'); at != std::string::npos && at + 1 < username.size())
        return upper(username.substr(at + 1));
    if (const auto slash = username.find('\\'); slash != std::string::npos && slash > 0)
        return upper(username.substr(0, slash));
    if (domain && !domain->empty()) return upper(*domain);
    return std::nullopt;
}

// Asks the caller's configuration, then the krb5 profile, then DNS. The first source with an entry
// decides, even if that entry proves unusable; an empty result makes the provider use NTLM.
std::optional<KdcTarget> locate_kdc(const std::string& realm,
                                    const std::optional<credssp::KerberosConfig>& cfg) {
    if (cfg && cfg->kdc_url && !cfg->kdc_url->empty())
        return target_from_entry(*cfg->kdc_url, true);
    Krb5Context krb;
    if (!krb.ctx) return std::nullopt;
    // Comes before DNS, so a realm with a profile entry causes no network lookup here.
    if (auto entry = profile_kdc(krb.ctx, realm)) return target_from_entry(*entry, false);
    // A single-label realm has no DNS domain to ask.
    if (realm.find('.') == std::string::npos || !dns_lookup_kdc(krb.ctx)) return std::nullopt;
    // TCP is asked for first, and a target found this way stays on TCP.
    if (auto hp = srv_lookup("_kerberos._tcp." + realm))
        return KdcTarget{KdcProtocol::Tcp, url_of("tcp", *hp), false};
    // The UDP target is marked udp_first, so large requests may go to the same host and port over
    // TCP.
    if (auto hp = srv_lookup("_kerberos._udp." + realm))
        return KdcTarget{KdcProtocol::Udp, url_of("udp", *hp), true};
    return std::nullopt;
}

// Single place where krb5 codes become SSPI statuses, so ticket requests and later context errors
// are reported alike. The description is passed through; an NT status is added where one fits.
ProviderError kerberos_error(long code, std::string description) {
    switch (code) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
            // One answer for an unknown user and a wrong password.
            return ProviderError{SEC_E_LOGON_DENIED, std::move(description), STATUS_LOGON_FAILURE};
        case KRB5KDC_ERR_KEY_EXP:
            return ProviderError{SEC_E_LOGON_DENIED, std::move(description),
                                 STATUS_PASSWORD_EXPIRED};
        case KRB5KDC_ERR_CLIENT_REVOKED:
            return ProviderError{SEC_E_LOGON_DENIED, std::move(description),
                                 STATUS_ACCOUNT_DISABLED};
        case KRB5KRB_AP_ERR_SKEW:
            return ProviderError{SEC_E_TIME_SKEW, std::move(description),
                                 STATUS_TIME_DIFFERENCE_AT_DC};
        // The user was not refused here: the service principal is unknown or does not match, which
        // points at the target name.
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
        case KRB5KRB_AP_ERR_NOT_US:
        case KRB5KRB_AP_WRONG_PRINC:
            return error(SEC_E_WRONG_PRINCIPAL, std::move(description));
        // No KDC could be found or reached for the realm, so nothing has been decided about the
        // credentials.
        case KRB5_REALM_UNKNOWN:
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_CANT_RESOLVE:
            return error(SEC_E_NO_AUTHENTICATING_AUTHORITY, std::move(description));
        case KRB5KRB_AP_ERR_MODIFIED:
            return error(SEC_E_MESSAGE_ALTERED, std::move(description));
        default:
            return error(SEC_E_INTERNAL_ERROR, std::move(description));
    }
}

// Returns the interface type, so the client class can stay private to the unnamed namespace.
std::unique_ptr<tessel::async::CredsspClient> make_kerberos_client(
    credssp::ClientState state, std::string realm, KdcTarget kdc,
    std::function<std::array<std::uint8_t, 32>()> nonce) {
    return std::make_unique<Client>(std::move(state), std::move(realm), std::move(kdc),
                                    std::move(nonce));
}

}  // namespace tessel::sspi
