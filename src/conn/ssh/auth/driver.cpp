// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/auth/driver.hpp"

#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "conn/ssh/engine/client_handler.hpp"
#include "conn/ssh/keys/ppk.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fd_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"

namespace tolvarin::conn::ssh::auth {

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::conn::ssh::auth";
using Kind = AuthError::Kind;

// Gives the name under which a server lists the method. Keys, certificates and the agent all count
// as "publickey", so a certificate that kind_name logs as "certificate" is looked up as
// "publickey" in the server's list.
std::string_view ssh_method_of(const AuthMethod& m) {
    return std::visit(
        [](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, method::Password>)
                return "password";
            else if constexpr (std::is_same_v<T, method::KeyboardInteractive>)
                return "keyboard-interactive";
            else
                return "publickey";
        },
        m);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Shows the kind name alone, as in Some(password), so that neither a password nor key text gets
// into the log.
std::string log_form(const std::optional<AuthMethod>& m) {
    if (!m) return "None";
    return fmt::format("Some({})", kind_name(*m));
}

// What the server made of one attempt. With neither flag set the method was refused; with partial
// set it was accepted but the server wants another, taken from methods.
struct Attempt {
    bool success = false;
    bool partial = false;
    std::vector<std::string> methods;
};
using AttemptResult = std::expected<Attempt, AuthError>;

// The handler may be null, in which case the banner is dropped.
void show_banner(const AuthContext& ctx, const AuthAnswer& a) {
    if (a.banner && ctx.handler) ctx.handler->on_banner(*a.banner);
}

// One request under the step limit; the answer, or the step's error.
boost::asio::awaitable<std::expected<AuthAnswer, AuthError>> step(
    const AuthContext& ctx, std::string_view label, std::string_view context,
    boost::asio::awaitable<AuthAnswer> request) {
    // The limit covers this one request, so an exchange of several rounds gets a fresh limit for
    // each. label names the request in the timeout text, while context prefixes the error text of
    // a failed one.
    auto answer = co_await runtime::with_timeout(std::move(request), ctx.step_limit);
    if (!answer) {
        co_return std::unexpected(AuthError::make(
            Kind::Timeout,
            fmt::format("ssh `{}`: {} no reply in {}s", ctx.prompt.id, label,
                        std::chrono::duration_cast<std::chrono::seconds>(ctx.step_limit).count())));
    }
    // Shown before the kind is looked at, so a banner that came with a failed request still
    // reaches the user.
    show_banner(ctx, *answer);
    // Only Error ends the step with an error. A refusal, a partial success or a further question
    // goes back to the caller as a normal answer.
    if (answer->kind == AuthAnswer::Kind::Error) {
        co_return std::unexpected(
            AuthError::make(Kind::Internal, fmt::format("{}: {}", context, answer->error)));
    }
    co_return std::move(*answer);
}

// A refusal becomes an Attempt with success false, not an error; report_partial_success later
// decides whether it ends the hop.
AttemptResult to_attempt(const AuthAnswer& a) {
    Attempt at;
    at.success = a.kind == AuthAnswer::Kind::Success;
    at.partial = a.partial;
    at.methods = a.methods;
    return at;
}

// Runs the question rounds until the server stops asking. Each Info answer is answered by the user
// or, when it holds no questions, by an empty response, and the answer to that response feeds the
// next turn of the loop.
boost::asio::awaitable<AttemptResult> kbdint_attempt(const AuthContext& ctx) {
    auto first = ctx.session->kbdint_start(ctx.user);
    auto answer =
        co_await step(ctx, "kbdint start", "keyboard-interactive start", std::move(first));
    for (;;) {
        // Checks the start request on the first turn and the previous respond request on later
        // ones, so neither needs a check where it is made.
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (answer->kind != AuthAnswer::Kind::Info) co_return to_attempt(*answer);
        std::vector<core::SecretString> responses;
        std::string_view label = "kbdint respond";
        // A server may send a round without questions and still wait for a response to it. The
        // empty vector is sent without troubling the user, who would have nothing to fill in.
        if (answer->questions.empty()) {
            TLOG_INFO(kTarget, "ssh `{}` kbdint info_request with 0 prompts, auto-responding empty",
                      ctx.prompt.id);
            label = "kbdint respond(empty)";
        } else {
            prompt::KeyboardInteractive q;
            q.id = ctx.prompt.id;
            q.name = answer->name;
            q.instructions = answer->instruction;
            for (auto& item : answer->questions) q.prompts.push_back({item.text, item.echo});
            q.label = ctx.label;
            AuthPrompt p = std::move(q);
            // Awaited outside step, so the time the user takes to type does not count against the
            // step limit.
            auto reply = co_await send_prompt(std::move(p), ctx.prompt);
            if (!reply) co_return std::unexpected(std::move(reply.error()));
            if (std::holds_alternative<response::Cancel>(*reply))
                co_return std::unexpected(AuthError::cancelled());
            auto* ki = std::get_if<response::KeyboardInteractive>(&*reply);
            // A reply meant for another kind of prompt, such as a host key answer, ends the
            // attempt instead of being sent to the server.
            if (!ki)
                co_return std::unexpected(AuthError::make(Kind::Rejected, "unexpected response"));
            responses = std::move(ki->responses);
        }
        auto next = ctx.session->kbdint_respond(std::move(responses));
        answer = co_await step(ctx, label, "keyboard-interactive respond", std::move(next));
    }
}

// Asks the agent for its number of keys first, so a missing, failing or empty agent gets its own
// error text before the server is contacted for this method.
boost::asio::awaitable<AttemptResult> agent_authenticate(const AuthContext& ctx) {
    auto path = agent_socket_path();
    if (!path) {
        co_return std::unexpected(AuthError::make(
            Kind::Rejected, "SSH Agent identities: no agent: SSH_AUTH_SOCK is not set"));
    }
    auto count_fn = [p = *path] { return agent_identity_count(p); };
    // The count uses blocking socket calls and may wait for seconds, so it is handed to
    // run_blocking instead of being called in the coroutine. The lambda holds its own copy of the
    // path.
    auto count = co_await runtime::run_blocking(std::move(count_fn));
    if (!count)
        co_return std::unexpected(AuthError::make(
            Kind::Rejected, fmt::format("SSH Agent identities: {}", count.error())));
    TLOG_INFO(kTarget, "ssh `{}` agent has {} keys", ctx.prompt.id, *count);
    if (*count == 0)
        co_return std::unexpected(AuthError::make(Kind::Rejected, "SSH agent rejected all keys"));
    // libssh offers the agent's identities one after the other and signs through the agent
    // (RSA keys with the best hash the server announced).
    auto agent_request = ctx.session->auth_agent(ctx.user, *path);
    // Awaited directly and not through step, because the agent may itself be waiting for the user.
    // The banner and the Error kind, which step would have handled, are therefore dealt with
    // below.
    auto answer = co_await std::move(agent_request);
    show_banner(ctx, answer);
    switch (answer.kind) {
        case AuthAnswer::Kind::Success:
            co_return Attempt{true, false, {}};
        case AuthAnswer::Kind::Failure:
            // Partial means that a key was accepted but the server wants a further method. Tested
            // before the rejection, which would otherwise end a login that can go on.
            if (answer.partial) co_return Attempt{false, true, answer.methods};
            co_return std::unexpected(
                AuthError::make(Kind::Rejected, "SSH agent rejected all keys"));
        default:
            co_return std::unexpected(
                AuthError::make(Kind::Internal, fmt::format("auth: {}", answer.error)));
    }
}

// Makes the request that fits the method. Key and certificate text is decoded first, so unusable
// text gives KeyDecode or KeyLoad without a request to the server. A server's refusal of a
// password or key returns as an Attempt, not as an error.
boost::asio::awaitable<AttemptResult> attempt(AuthMethod m, const AuthContext& ctx) {
    if (auto* pw = std::get_if<method::Password>(&m)) {
        auto req = ctx.session->auth_password(ctx.user, pw->password);
        auto a = co_await step(ctx, "password auth", "auth", std::move(req));
        if (!a) co_return std::unexpected(std::move(a.error()));
        co_return to_attempt(*a);
    }
    if (auto* pk = std::get_if<method::PrivateKey>(&m)) {
        auto key = decode_private_key(pk->key, pk->phrase);
        if (!key)
            co_return std::unexpected(
                AuthError::make(Kind::KeyDecode, fmt::format("ssh: {}", key.error())));
        // The RSA signature hash follows the server's server-sig-algs inside libssh.
        auto req = ctx.session->auth_key(ctx.user, *key);
        auto a = co_await step(ctx, "publickey auth", "auth", std::move(req));
        if (!a) co_return std::unexpected(std::move(a.error()));
        co_return to_attempt(*a);
    }
    if (auto* c = std::get_if<method::Certificate>(&m)) {
        auto key = decode_private_key(c->key, c->phrase);
        if (!key)
            co_return std::unexpected(
                AuthError::make(Kind::KeyDecode, fmt::format("ssh: {}", key.error())));
        // Has to come before auth_key, which receives only the key and so can present the
        // certificate only if it is attached. The key was decoded just above and has no other
        // holder, so changing it affects nobody else.
        auto cert = attach_certificate(*key, c->cert);
        if (!cert)
            co_return std::unexpected(
                AuthError::make(Kind::KeyLoad, fmt::format("ssh cert: {}", cert.error())));
        auto req = ctx.session->auth_key(ctx.user, *key);
        auto a = co_await step(ctx, "cert auth", "auth", std::move(req));
        if (!a) co_return std::unexpected(std::move(a.error()));
        co_return to_attempt(*a);
    }
    if (std::holds_alternative<method::KeyboardInteractive>(m))
        co_return co_await kbdint_attempt(ctx);
    // Agent is the alternative left over here. A new alternative of AuthMethod would also end up
    // on this line unless it gets its own branch above.
    co_return co_await agent_authenticate(ctx);
}

// Declared ahead because ask_method and report_partial_success call authenticate, which calls them
// in turn.
boost::asio::awaitable<AuthResult> authenticate(std::vector<std::string> remaining,
                                                std::optional<AuthMethod> m,
                                                const AuthContext& ctx);

boost::asio::awaitable<AuthResult> ask_method(std::vector<std::string> remaining,
                                              const AuthContext& ctx) {
    // Copies the list into the prompt, since authenticate needs it again to check the choice. A
    // choice that the server does not list leads back here and the user is asked once more.
    AuthPrompt p = prompt::AuthMethodRequired{ctx.prompt.id, remaining};
    auto reply = co_await send_prompt(std::move(p), ctx.prompt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto* chosen = std::get_if<response::AuthMethod>(&*reply)) {
        std::optional<AuthMethod> next(std::move(chosen->method));
        co_return co_await authenticate(std::move(remaining), std::move(next), ctx);
    }
    if (std::holds_alternative<response::Cancel>(*reply))
        co_return std::unexpected(AuthError::cancelled());
    co_return std::unexpected(AuthError::make(Kind::Rejected, "unexpected response"));
}

// Decides what follows an attempt that ran. A plain refusal ends the hop with Rejected, without
// trying another method; a partial success goes back to authenticate with the server's new list.
boost::asio::awaitable<AuthResult> report_partial_success(Attempt a, const AuthContext& ctx) {
    if (a.success) co_return AuthResult{};
    if (!a.partial)
        co_return std::unexpected(
            AuthError::make(Kind::Rejected, fmt::format("ssh `{}`", ctx.prompt.id)));
    TLOG_INFO(kTarget, "ssh connect `{}` partial success, remain: {}", ctx.prompt.id,
              methods_listing(a.methods));
    // Keyboard-interactive needs no stored credentials, so it starts without asking for a method.
    // For a list such as ["password"] next stays empty, and authenticate asks the user.
    std::optional<AuthMethod> next;
    if (contains(a.methods, "keyboard-interactive"))
        next = AuthMethod(method::KeyboardInteractive{});
    co_return co_await authenticate(std::move(a.methods), std::move(next), ctx);
}

boost::asio::awaitable<AuthResult> authenticate(std::vector<std::string> remaining,
                                                std::optional<AuthMethod> m,
                                                const AuthContext& ctx) {
    // Checked first, as the user would otherwise be asked to choose from an empty list.
    if (remaining.empty()) {
        co_return std::unexpected(AuthError::make(
            Kind::Rejected, fmt::format("ssh `{}`: no auth methods accepted", ctx.prompt.id)));
    }
    if (!m) co_return co_await ask_method(std::move(remaining), ctx);
    // Saves a request for a method that the server has not offered, and lets the user choose again
    // instead of failing the hop.
    if (!contains(remaining, ssh_method_of(*m))) {
        TLOG_INFO(kTarget, "ssh `{}` requested method `{}` not in remaining {}", ctx.prompt.id,
                  kind_name(*m), methods_listing(remaining));
        co_return co_await ask_method(std::move(remaining), ctx);
    }
    auto result = co_await attempt(std::move(*m), ctx);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return co_await report_partial_success(std::move(*result), ctx);
}

}  // namespace

// Gives ["publickey", "password"] for two names and [] for an empty list.
std::string methods_listing(const std::vector<std::string>& methods) {
    std::string out = "[";
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("\"{}\"", methods[i]);
    }
    return out + "]";
}

// Takes ctx by value: the coroutines below hold only references to it, and they stay valid because
// this frame waits for them all.
boost::asio::awaitable<AuthResult> authenticate_hop(std::optional<AuthMethod> m, AuthContext ctx) {
    TLOG_INFO(kTarget, "ssh `{}` auth with {}", ctx.prompt.id, log_form(m));
    // Besides letting in a user who needs no credentials, a refused "none" brings the list of
    // methods the server accepts, which authenticate starts from.
    auto none = ctx.session->auth_none(ctx.user);
    auto answer = co_await step(ctx, "auth none", "auth", std::move(none));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->kind == AuthAnswer::Kind::Success) {
        TLOG_INFO(kTarget, "ssh `{}` server accepts method=none", ctx.prompt.id);
        co_return AuthResult{};
    }
    TLOG_INFO(kTarget, "ssh `{}` auth_none finish, accepted methods: {}", ctx.prompt.id,
              methods_listing(answer->methods));
    co_return co_await authenticate(std::move(answer->methods), std::move(m), ctx);
}

namespace {

// libssh's import of key text that it reads itself (OpenSSH and PEM forms).
std::expected<KeyRef, std::string> import_private_key(
    const char* text, const std::optional<core::SecretString>& phrase) {
    ssh_key key = nullptr;
    // No pass phrase callback is given, so an encrypted key without a phrase fails here instead of
    // prompting. The error text below depends on whether a phrase was passed, as rc does not tell
    // the causes apart.
    int rc = ssh_pki_import_privkey_base64(text, phrase ? phrase->c_str() : nullptr, nullptr,
                                           nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        return std::unexpected(std::string(
            phrase ? "the key cannot be decoded (wrong pass phrase, or not a private key)"
                   : "the key cannot be decoded (encrypted, or not a private key)"));
    }
    // The deleter belongs to the reference from here on, so callers never free the key themselves.
    return KeyRef(key, &ssh_key_free);
}

}  // namespace

std::expected<KeyRef, std::string> decode_private_key(
    const std::string& text, const std::optional<core::SecretString>& phrase) {
    if (!ppk::is_ppk(text)) return import_private_key(text.c_str(), phrase);
    // The converted key stays in wiping storage until libssh has read it.
    auto converted = ppk::decode(text, phrase);
    if (!converted) return std::unexpected(converted.error().to_string());
    // The phrase has already gone to ppk::decode, so none is passed for the converted text.
    return import_private_key(converted->c_str(), std::nullopt);
}

std::expected<void, std::string> attach_certificate(const KeyRef& key, const std::string& cert) {
    std::string_view t(cert);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    auto sp = t.find(' ');
    if (sp == std::string_view::npos)
        return std::unexpected(std::string("not an OpenSSH certificate"));
    std::string type(t.substr(0, sp));
    t.remove_prefix(sp + 1);
    // Stopping at \r or \n as well keeps a line ending out of the base64 when there is no comment.
    // If none of the three is found, the whole rest is the body.
    std::string body(t.substr(0, t.find_first_of(" \r\n")));
    // Turns away a plain public key line, whose type, such as "ssh-ed25519", lacks this suffix.
    if (type.find("-cert-v01@openssh.com") == std::string::npos) {
        return std::unexpected(fmt::format("unsupported certificate type `{}`", type));
    }
    ssh_key c = nullptr;
    if (ssh_pki_import_cert_base64(body.c_str(), ssh_key_type_from_name(type.c_str()), &c) !=
            SSH_OK ||
        !c) {
        return std::unexpected(std::string("the certificate cannot be decoded"));
    }
    int rc = ssh_pki_copy_cert_to_privkey(c, key.get());
    // Freed before rc is checked, so that both outcomes release it; the key keeps what was copied
    // into it.
    ssh_key_free(c);
    if (rc != SSH_OK)
        return std::unexpected(std::string("the certificate does not belong to the key"));
    return {};
}

std::optional<std::string> agent_socket_path() {
    auto s = platform::env_value("SSH_AUTH_SOCK");
    if (!s) return std::nullopt;
    return std::string(*s);
}

std::expected<std::size_t, std::string> agent_identity_count(const std::string& path) {
    // An agent that accepts but never answers must not hold the caller.
    constexpr auto kAgentAnswerLimit = std::chrono::seconds(10);
    auto conn = platform::connect_local(path);
    if (!conn) {
        // Only the System kind carries an errno value that strerror can turn into text; other
        // kinds bring their own message.
        if (conn.error().kind != platform::SysErrorKind::System) {
            return std::unexpected(conn.error().message());
        }
        return std::unexpected(
            fmt::format("connect {}: {}", path, std::strerror(conn.error().code)));
    }
    // A message is a four-byte big-endian length followed by the content, here 1 and the type byte
    // alone.
    const unsigned char request[] = {0, 0, 0, 1, 11};  // SSH_AGENTC_REQUEST_IDENTITIES
    if (!platform::write_all(conn->get(), std::as_bytes(std::span(request)))) {
        return std::unexpected(std::string("agent write failed"));
    }
    // Four bytes of length, one of type and four of key count. The keys that follow are not
    // needed, so they stay unread and the connection is closed.
    unsigned char head[9];
    if (!platform::read_exact(conn->get(), std::as_writable_bytes(std::span(head)),
                              platform::deadline_in(kAgentAnswerLimit))) {
        return std::unexpected(std::string("agent closed the connection"));
    }
    conn->reset();
    if (head[4] != 12) return std::unexpected(fmt::format("agent answered message {}", head[4]));
    // The count is big-endian: bytes 0, 0, 1, 2 give 256 + 2 = 258. Widening to size_t before the
    // shift keeps a high first byte from overflowing int.
    return (std::size_t(head[5]) << 24) | (std::size_t(head[6]) << 16) |
           (std::size_t(head[7]) << 8) | head[8];
}

}  // namespace tolvarin::conn::ssh::auth
