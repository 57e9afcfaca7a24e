/*
 * Runs one SSH client connection on non-blocking libssh calls. Each operation is packed into a
 * step closure that the actor thread repeats while it yields nothing (libssh said SSH_AGAIN), and
 * the calling coroutine awaits the final value. A session starts in `over_fds` or `over_tunnel`,
 * which join libssh to the transport through a socket pair; `handshake` then creates the libssh
 * session, and authentication, channels and forwards follow. Channel bytes travel through
 * descriptors that the actor serves, so users read and write sockets and leave libssh alone. The
 * shared state is the HopState and its ChannelStates; SshSession and SshChannel are handles whose
 * destructors post the teardown to the actor.
 */
#include "conn/ssh/engine/session.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/server.h>  // the message callback API lives here

#include "platform/fd_io.hpp"
#include "platform/local_socket.hpp"
#include "platform/socket_options.hpp"

namespace tolvarin::conn::ssh {

namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh";

// The list of remaining methods of a partial success reaches us only through libssh's log;
// the actor thread authenticates one hop at a time, so one slot per thread is enough.
thread_local std::string t_partial_methods;

// Keeps the latest line that holds the mark, in the slot of whichever thread the callback runs on.
// Other lines are dropped and leave the slot as it was.
void log_callback(int, const char*, const char* buffer, void*) {
    static constexpr std::string_view kMark = "Partial success";
    // Building a string_view from a null pointer is undefined, so a null buffer becomes empty
    // text, which does not hold the mark.
    std::string_view text(buffer ? buffer : "");
    if (text.find(kMark) != std::string_view::npos) t_partial_methods.assign(text);
}

// Both session factories call this first. `call_once` makes a concurrent caller wait until the
// first one has finished the set-up, and later calls do nothing.
void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        ssh_set_log_callback(&log_callback);
        // The partial-success record is at libssh's debug level (its packet traces are at
        // trace level, below that).
        ssh_set_log_level(SSH_LOG_DEBUG);
    });
}

// Reads the method names that follow the mark. "Access denied. Authentication that can continue:
// publickey,password" followed by a newline gives {"publickey", "password"}. Text without the mark
// gives an empty list, which `auth_call` takes as the cue to ask for the method mask instead.
std::vector<std::string> methods_after(std::string_view text) {
    static constexpr std::string_view kMark = "Authentication that can continue: ";
    std::vector<std::string> out;
    auto at = text.find(kMark);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + kMark.size());
    while (!text.empty()) {
        // For the last name there is no comma: `find` returns npos, and `substr(0, npos)` then
        // takes all that is left.
        auto comma = text.find(',');
        auto piece = text.substr(0, comma);
        // Only the end is trimmed, to drop a line ending after the last name; a leading space
        // would stay part of the name.
        while (!piece.empty() &&
               (piece.back() == ' ' || piece.back() == '\n' || piece.back() == '\r')) {
            piece.remove_suffix(1);
        }
        // Two commas in a row, or a bare line ending, leave an empty piece, which is not a method.
        if (!piece.empty()) out.emplace_back(piece);
        // Has to come before the removal below: npos + 1 wraps to 0, so nothing would be removed
        // and the loop would go round the last name for ever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// The fallback for when no text names the methods. The order is fixed here and says nothing of the
// server's preference: a mask with the interactive and password bits gives {"password",
// "keyboard-interactive"}. Other bits are ignored, and a mask of 0 gives an empty list.
std::vector<std::string> methods_from_mask(int mask) {
    std::vector<std::string> out;
    if (mask & SSH_AUTH_METHOD_PUBLICKEY) out.emplace_back("publickey");
    if (mask & SSH_AUTH_METHOD_PASSWORD) out.emplace_back("password");
    if (mask & SSH_AUTH_METHOD_INTERACTIVE) out.emplace_back("keyboard-interactive");
    if (mask & SSH_AUTH_METHOD_HOSTBASED) out.emplace_back("hostbased");
    return out;
}

// Two empty descriptors when the pair cannot be made: the pump then sees a closed stream.
std::pair<platform::OwnedFd, platform::OwnedFd> make_pair_nb() {
    // Both ends are non-blocking: the actor thread serves one of them and must not be held up when
    // the other side is slow.
    auto pair = platform::socket_pair(/*nonblocking=*/true);
    if (!pair) return {};
    return std::move(*pair);
}

// Encrypted traffic and data for the user cross these pairs: a larger send buffer than the
// default (about 208 KiB) lets each wake-up of the pump and of the reader move more. The
// user's direction to the server keeps the default, so that little waits ahead of a small
// request there.
constexpr int kPairSendBuffer = 1024 * 1024;
// Best effort: an empty descriptor from a failed pair is skipped, and when the system refuses the
// size the connection still works, with smaller moves per wake-up.
void enlarge_send_buffer(const platform::OwnedFd& fd) {
    if (!fd) return;
    (void)platform::set_send_buffer(fd.get(), kPairSendBuffer);
}

// Negative descriptors are skipped, and a failure to set the flag is not reported to the caller.
void set_nonblocking(int fd) {
    if (fd < 0) return;
    (void)platform::set_nonblocking(fd);
}

// libssh reports the server's SSH_MSG_CHANNEL_OPEN_FAILURE as "Channel opening failure:
// channel N error (REASON) DESCRIPTION"; every other failure means the request never got its
// answer.
SshSession::DirectOpenError open_failure(std::string text) {
    // Traced: "Channel opening failure: channel 43 error (2) Connection refused" gives refused =
    // true, reason = 2 and description = "Connection refused". "Socket error: disconnected" gives
    // refused = false and only the text.
    SshSession::DirectOpenError e;
    e.refused = text.starts_with("Channel opening failure");
    if (e.refused) {
        static constexpr std::string_view kMark = "error (";
        // A view into `text`, so the description is copied out of it before `text` is moved away
        // at the end.
        const std::string_view rest(text);
        const auto at = rest.find(kMark);
        // Without the mark `at` is npos, and `close` then becomes npos too, so the one check below
        // covers both a missing mark and a missing bracket.
        const auto close = at == std::string_view::npos ? at : rest.find(')', at);
        if (close != std::string_view::npos) {
            std::uint32_t reason = 0;
            const auto digits = rest.substr(at + kMark.size(), close - at - kMark.size());
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), reason);
            // The whole bracket must be one number that fits 32 bits. "", "2x" or "4294967296"
            // leave reason and description as they were constructed, while `refused` stays true.
            if (ec == std::errc() && end == digits.data() + digits.size()) {
                e.reason = reason;
                auto description = rest.substr(close + 1);
                if (description.starts_with(' ')) description.remove_prefix(1);
                e.description.assign(description);
            }
        }
    }
    e.text = std::move(text);
    return e;
}

}  // namespace

SshSession::SshSession(std::shared_ptr<actor::Actor> actor, std::shared_ptr<actor::HopState> hop)
    : actor_(std::move(actor)), hop_(std::move(hop)) {}

// The hop is in use on the actor thread, so it is released there and not here. The posted task
// holds its own reference, which keeps the hop alive after this object is gone; the destructor
// does not wait for the task.
SshSession::~SshSession() {
    auto hop = hop_;
    auto* a = actor_.get();
    actor_->post([a, hop] {
        hop->release();
        std::erase(a->hops(), hop);
    });
}

// The stored value is a tick count of the actor's clock, so the result can be compared only with
// times of that same clock. With nanosecond ticks, 1500000000 becomes 1500. Relaxed order is
// enough because the number stands alone and no other data is read on the strength of it.
std::int64_t SshSession::last_rx_ms() const {
    const actor::Clock::duration ticks(hop_->last_rx_ticks.load(std::memory_order_relaxed));
    return std::chrono::duration_cast<std::chrono::milliseconds>(ticks).count();
}

// Builds a session over an existing pair of descriptors. Of the new socket pair, one end goes to
// libssh and the other to the pump, which moves the encrypted bytes between it and the transport.
// Nothing is negotiated yet: the libssh session does not exist until `handshake` runs.
std::shared_ptr<SshSession> SshSession::over_fds(std::shared_ptr<actor::Actor> actor,
                                                 actor::FdTransport fds) {
    init_libssh();
    auto hop = std::make_shared<actor::HopState>();
    set_nonblocking(fds.in.get());
    set_nonblocking(fds.out.get());
    hop->fds = actor::TransportFds(std::move(fds));
    auto [a, b] = make_pair_nb();
    enlarge_send_buffer(a);
    enlarge_send_buffer(b);
    hop->lib_fd = a.release();  // libssh's from ssh_options_set(SSH_OPTIONS_FD) on
    hop->pump_fd = std::move(b);
    auto* raw = actor.get();
    // The hop list is changed on the actor thread only, so the entry is posted. The actor is
    // captured as a plain pointer, because a shared one inside its own queue would make the actor
    // keep itself alive.
    actor->post([raw, hop] {
        hop->owner = raw;
        raw->hops().push_back(hop);
    });
    return std::shared_ptr<SshSession>(new SshSession(std::move(actor), std::move(hop)));
}

// Builds a session whose transport is a channel of another session. It asks the previous hop's
// server to connect to the tunnel's host and port, and the new hop's encrypted bytes then travel
// inside that channel. The previous hop must have finished its handshake; without a live session
// there the call answers SessionEnded.
boost::asio::awaitable<std::expected<std::shared_ptr<SshSession>, SshError>>
SshSession::over_tunnel(Tunnel tunnel) {
    init_libssh();
    // The new hop joins the previous hop's actor, so that one thread uses the tunnel channel
    // together with both libssh sessions.
    auto actor = tunnel.previous->actor_;
    auto prev = tunnel.previous->hop_;
    auto hop = std::make_shared<actor::HopState>();
    auto [a, b] = make_pair_nb();
    enlarge_send_buffer(a);
    enlarge_send_buffer(b);
    hop->lib_fd = a.release();  // libssh's from ssh_options_set(SSH_OPTIONS_FD) on
    hop->pump_fd = std::move(b);
    hop->via = prev;
    // What has to survive from one attempt of the step to the next. It is shared because a
    // std::function must be copyable, and copies have to see the same channel.
    struct Open {
        ssh_channel channel = nullptr;
        actor::OpenWait wait;
    };
    auto open = std::make_shared<Open>();
    using R = std::expected<void, SshError>;
    auto* raw = actor.get();
    std::function<std::optional<R>()> step = [raw, prev, hop, open, host = tunnel.host,
                                              port = tunnel.port]() -> std::optional<R> {
        // Checked at every attempt, since the previous hop may end while the server's answer is
        // still awaited.
        if (!prev->session || prev->closed || prev->ended->load())
            return R(std::unexpected(SshError::make(SshError::Kind::SessionEnded)));
        // Made at the first attempt only. After SSH_AGAIN libssh expects the same channel again; a
        // new one would send a second open request.
        if (!open->channel) open->channel = ssh_channel_new(prev->session);
        if (!open->channel)
            return R(std::unexpected(SshError::library(ssh_get_error(prev->session))));
        open->wait.begin(prev);
        // No accepted connection stands behind a tunnel, so loopback and port 0 are given as the
        // originator, which the protocol treats as information for the server.
        int rc = ssh_channel_open_forward(open->channel, host.c_str(), port, "127.0.0.1", 0);
        if (rc == SSH_AGAIN) return std::nullopt;
        open->wait.end();
        if (rc != SSH_OK) {
            // Copied before the channel is freed: the text belongs to the session, and a later
            // libssh call may replace it.
            std::string text = ssh_get_error(prev->session);
            ssh_channel_free(open->channel);
            open->channel = nullptr;
            return R(std::unexpected(SshError::library(std::move(text))));
        }
        // The channel passes from `open` to the hop here. Clearing the first pointer leaves one
        // holder.
        hop->via_channel = open->channel;
        open->channel = nullptr;
        hop->owner = raw;
        // Listed only now that `via_channel` is set; a hop whose tunnel failed never enters the
        // list.
        raw->hops().push_back(hop);
        return R{};
    };
    auto r = co_await actor->call<R>(std::move(step));
    // Two layers of failure: an empty outer value means that the actor stopped before the step
    // finished, an error inside it is the step's own.
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    if (!*r) co_return std::unexpected(r->error());
    co_return std::shared_ptr<SshSession>(new SshSession(std::move(actor), std::move(hop)));
}

namespace {

// libssh makes its descriptor blocking once the connection stands, trusting its poll to say
// when a send fits. Our end of the pair is drained by the same actor thread, so a blocking
// send larger than the pair's free space would wait for a reader that never runs. Without
// O_NONBLOCK such a send returns the part that fits, which libssh keeps track of; libssh
// writes only after a poll reported room, and only it writes here, so it never sees EAGAIN.
void keep_nonblocking(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    // `handshake` calls this after every connection attempt, so the flag is written only when
    // libssh has really cleared it.
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)platform::set_nonblocking(fd);
}

}  // namespace

// Creates and configures the libssh session at the first attempt, then repeats `ssh_connect` until
// it succeeds or fails. The other operations test `hop->session` and so answer "session ended"
// when they run before this. A failure after `ssh_connect` marks the hop as ended, so a retry
// needs a new SshSession.
boost::asio::awaitable<std::expected<void, HandshakeFailure>> SshSession::handshake(
    ClientConfig config, std::string host, std::uint16_t port, std::string user,
    std::chrono::steady_clock::duration first_byte_limit) {
    using R = std::expected<void, HandshakeFailure>;
    auto hop = hop_;
    // Fixed before the step is queued, so time spent waiting for the actor counts towards the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + first_byte_limit;
    auto started = std::make_shared<bool>(false);
    std::function<std::optional<R>()> step = [hop, config, host, port, user, deadline,
                                              started]() -> std::optional<R> {
        // One-time set-up. Later attempts skip it, because a second `ssh_new` would lose the
        // session whose key exchange is already under way.
        if (!*started) {
            *started = true;
            hop->first_byte_deadline = deadline;
            hop->keepalive_interval = std::chrono::seconds(config.keepalive_seconds);
            hop->keepalive_limit = config.keepalive_limit;
            hop->session = ssh_new();
            if (!hop->session)
                return R(std::unexpected(
                    HandshakeFailure{HandshakeFailure::Kind::Other, 0, "ssh_new failed"}));
            int fd = hop->lib_fd;
            // libssh reads the port through a pointer to unsigned int, so the 16-bit value is
            // widened first; the address of `port` itself would be read past its end.
            unsigned int p = port;
            ssh_options_set(hop->session, SSH_OPTIONS_HOST, host.c_str());
            ssh_options_set(hop->session, SSH_OPTIONS_PORT, &p);
            ssh_options_set(hop->session, SSH_OPTIONS_USER, user.c_str());
            if (auto bad = apply_client_config(hop->session, config)) {
                return R(std::unexpected(HandshakeFailure{HandshakeFailure::Kind::Other, 0, *bad}));
            }
            // With a descriptor given, `ssh_connect` talks over it and does not dial. Host and
            // port set above still name the server the session is meant for.
            ssh_options_set(hop->session, SSH_OPTIONS_FD, &fd);
            // A blocking connect would wait for bytes that the pump has to deliver on this same
            // thread, and so would never return. Non-blocking, it answers SSH_AGAIN and the pump
            // gets its turn.
            ssh_set_blocking(hop->session, 0);
        }
        int rc = ssh_connect(hop->session);
        // Done after each attempt, before the result is looked at, because the descriptor may have
        // become blocking during the call just made.
        keep_nonblocking(hop->lib_fd);
        if (rc == SSH_AGAIN) {
            // Made at the first wait. The null check keeps later attempts from adding the session
            // to a second event.
            if (!hop->event) {
                hop->event = ssh_event_new();
                if (hop->event) ssh_event_add_session(hop->event, hop->session);
            }
            return std::nullopt;
        }
        if (rc == SSH_OK) {
            hop->connected = true;
            // The limit concerns a server that stays silent at the start; once connected, a quiet
            // session must not run into it.
            hop->first_byte_deadline.reset();
            const char* kex = ssh_get_kex_algo(hop->session);
            TLOG_INFO(kLogTarget, "ssh_connect `{}@{}:{}` key exchange: {}", user, host, port,
                      kex ? kex : "unknown");
            // Still missing when the very first attempt succeeded without a wait.
            if (!hop->event) {
                hop->event = ssh_event_new();
                if (hop->event) ssh_event_add_session(hop->event, hop->session);
            }
            return R{};
        }
        HandshakeFailure f;
        // A broken transport reaches libssh only as a closed socket pair. The pump knows the errno
        // behind it, so its report goes before libssh's text.
        if (hop->pump_failure) {
            f.kind = HandshakeFailure::Kind::Io;
            f.errno_value = hop->pump_failure->errno_value;
            f.text = hop->pump_failure->text;
        } else {
            f.text = ssh_get_error(hop->session);
            // Without the first letter the search matches both "Timeout" and "timeout".
            if (f.text.find("imeout") != std::string::npos)
                f.kind = HandshakeFailure::Kind::Timeout;
        }
        // Later steps test this flag and answer "session ended" instead of calling into the failed
        // session.
        hop->ended->store(true);
        return R(std::unexpected(std::move(f)));
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r)
        co_return std::unexpected(
            HandshakeFailure{HandshakeFailure::Kind::Other, 0, "connection actor stopped"});
    co_return std::move(*r);
}

// Fetches the key that the server presented, which exists once the handshake is done. The step has
// no wait in it: it settles at its first attempt, with a key or an error.
boost::asio::awaitable<std::expected<PublicKey, SshError>> SshSession::server_key() {
    using R = std::expected<PublicKey, SshError>;
    auto hop = hop_;
    std::function<std::optional<R>()> step = [hop]() -> std::optional<R> {
        if (!hop->session) return R(std::unexpected(SshError::make(SshError::Kind::SessionEnded)));
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(hop->session, &key) != SSH_OK || !key) {
            return R(std::unexpected(SshError::library(ssh_get_error(hop->session))));
        }
        // libssh gives the caller a key of its own to free, and PublicKey takes it from here.
        return R(PublicKey::adopt(key));
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    co_return std::move(*r);
}

// The common path of the authentication methods. `call` is repeated until libssh stops answering
// SSH_AUTH_AGAIN, so it must be repeatable, and whatever it may do only once needs shared state,
// as in `kbdint_respond`. `kbdint` decides whether SSH_AUTH_INFO is a round of questions or an
// error.
boost::asio::awaitable<AuthAnswer> SshSession::auth_call(std::function<int(ssh_session)> call,
                                                         bool kbdint) {
    auto hop = hop_;
    // Shared with this session's other authentication calls, so that a banner is reported with one
    // answer and not again with each method tried.
    auto banner_seen = last_banner_;
    auto first = std::make_shared<bool>(true);
    std::function<std::optional<AuthAnswer>()> step =
        [hop, call = std::move(call), kbdint, banner_seen, first]() -> std::optional<AuthAnswer> {
        AuthAnswer a;
        if (!hop->session || hop->ended->load()) {
            a.error = "session ended";
            return a;
        }
        // Clears what an earlier method left behind, at the first attempt only. Clearing at each
        // repeat would drop a line logged while this request was already running.
        if (*first) {
            t_partial_methods.clear();
            *first = false;
        }
        int rc = call(hop->session);
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        // libssh returns an allocated copy, which has to be freed with its own function once the
        // text is in a std::string.
        if (char* b = ssh_get_issue_banner(hop->session)) {
            std::string text(b);
            ssh_string_free_char(b);
            if (text != *banner_seen) {
                *banner_seen = text;
                a.banner = std::move(text);
            }
        }
        switch (rc) {
            case SSH_AUTH_SUCCESS:
                a.kind = AuthAnswer::Kind::Success;
                break;
            case SSH_AUTH_DENIED:
                a.kind = AuthAnswer::Kind::Failure;
                // The error text is tried first because it carries the server's own names. The
                // mask knows only four methods, so a name such as "gssapi-with-mic" would be
                // missing from it.
                a.methods = methods_after(ssh_get_error(hop->session));
                if (a.methods.empty())
                    a.methods = methods_from_mask(ssh_userauth_list(hop->session, nullptr));
                break;
            case SSH_AUTH_PARTIAL:
                a.kind = AuthAnswer::Kind::Failure;
                // The server accepted this method but wants another one as well. It is reported as
                // a Failure with `partial` set, and `methods` lists what may follow.
                a.partial = true;
                a.methods = methods_after(t_partial_methods);
                if (a.methods.empty())
                    a.methods = methods_from_mask(ssh_userauth_list(hop->session, nullptr));
                break;
            case SSH_AUTH_INFO:
                // Outside a keyboard-interactive exchange nobody could answer questions, so the
                // case then falls through to Error.
                if (kbdint) {
                    a.kind = AuthAnswer::Kind::Info;
                    // Name and instruction may be null; assigning a null pointer to a std::string
                    // is undefined, so the fields then stay empty.
                    if (const char* n = ssh_userauth_kbdint_getname(hop->session)) a.name = n;
                    if (const char* i = ssh_userauth_kbdint_getinstruction(hop->session))
                        a.instruction = i;
                    int count = ssh_userauth_kbdint_getnprompts(hop->session);
                    for (int k = 0; k < count; ++k) {
                        // libssh sets this to non-zero when the typed answer may be shown, and
                        // leaves it 0 for a password-like question.
                        char echo = 0;
                        const char* q = ssh_userauth_kbdint_getprompt(
                            hop->session, static_cast<unsigned>(k), &echo);
                        // The order matters: `kbdint_respond` sends its answers by the same index.
                        // A null prompt still gets an entry, so the later ones keep their places.
                        a.questions.push_back({q ? q : "", echo != 0});
                    }
                    break;
                }
                [[fallthrough]];
            default:
                a.kind = AuthAnswer::Kind::Error;
                a.error = ssh_get_error(hop->session);
                // When libssh has no text of its own, the transport's failure explains the error
                // better than an empty string.
                if (hop->pump_failure && a.error.empty()) a.error = hop->pump_failure->text;
                break;
        }
        return a;
    };
    auto r = co_await actor_->call<AuthAnswer>(std::move(step));
    if (!r) {
        AuthAnswer a;
        a.error = "connection actor stopped";
        co_return a;
    }
    co_return std::move(*r);
}

// Asks to log in without credentials. Servers normally deny this, and the denial is useful in
// itself: its `methods` tell the caller what to try next.
boost::asio::awaitable<AuthAnswer> SshSession::auth_none(std::string user) {
    std::function<int(ssh_session)> call = [user](ssh_session s) {
        return ssh_userauth_none(s, user.c_str());
    };
    co_return co_await auth_call(std::move(call), false);
}

boost::asio::awaitable<AuthAnswer> SshSession::auth_password(std::string user,
                                                             core::SecretString password) {
    // The call is repeated and may be copied with its std::function. Through the shared pointer
    // the copies refer to one SecretString, so the password is not duplicated.
    auto secret = std::make_shared<core::SecretString>(std::move(password));
    std::function<int(ssh_session)> call = [user, secret](ssh_session s) {
        return ssh_userauth_password(s, user.c_str(), secret->c_str());
    };
    co_return co_await auth_call(std::move(call), false);
}

// The closure shares the key, so it stays valid for every repeat even when the caller drops its
// own reference meanwhile.
boost::asio::awaitable<AuthAnswer> SshSession::auth_key(std::string user,
                                                        std::shared_ptr<ssh_key_struct> key) {
    std::function<int(ssh_session)> call = [user, key](ssh_session s) {
        return ssh_userauth_publickey(s, user.c_str(), key.get());
    };
    co_return co_await auth_call(std::move(call), false);
}

// Begins a keyboard-interactive exchange. An Info answer carries the questions; the caller replies
// with `kbdint_respond`, which may bring another Info, and goes on until the kind is a different
// one.
boost::asio::awaitable<AuthAnswer> SshSession::kbdint_start(std::string user) {
    std::function<int(ssh_session)> call = [user](ssh_session s) {
        return ssh_userauth_kbdint(s, user.c_str(), "");
    };
    co_return co_await auth_call(std::move(call), true);
}

// Sends the answers to the latest Info round. It relies on the exchange that `kbdint_start` left
// open in the libssh session, so no other authentication call may come in between.
boost::asio::awaitable<AuthAnswer> SshSession::kbdint_respond(
    std::vector<core::SecretString> answers) {
    // Whether the answers have been handed to libssh. After SSH_AUTH_AGAIN only the send is
    // continued; the answers are not set a second time.
    auto set = std::make_shared<bool>(false);
    // Shared, so that copies of the call do not copy the answers.
    auto secrets = std::make_shared<const std::vector<core::SecretString>>(std::move(answers));
    std::function<int(ssh_session)> call = [secrets, set](ssh_session s) {
        if (!*set) {
            *set = true;
            for (std::size_t i = 0; i < secrets->size(); ++i) {
                // Answer i belongs to question i of the Info round, so the caller has to pass the
                // answers in the order of `questions`.
                ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), (*secrets)[i].c_str());
            }
        }
        // User and submethods matter only for the opening request; libssh already holds the
        // exchange that is being continued.
        return ssh_userauth_kbdint(s, nullptr, nullptr);
    };
    co_return co_await auth_call(std::move(call), true);
}

// Lets the agent behind a local socket sign for the user. The connection is made at the first
// attempt and used again by the repeats.
boost::asio::awaitable<AuthAnswer> SshSession::auth_agent(std::string user,
                                                          std::string socket_path) {
    auto fd_holder = std::make_shared<int>(-1);
    std::function<int(ssh_session)> call = [user, socket_path, fd_holder](ssh_session s) {
        // -1 marks that no agent is connected yet. When connecting fails it stays -1, and
        // SSH_AUTH_ERROR ends the call with kind Error.
        if (*fd_holder < 0) {
            auto agent = platform::connect_local(socket_path);
            if (!agent) return static_cast<int>(SSH_AUTH_ERROR);
            // libssh takes the descriptor over and closes it with the session.
            *fd_holder = agent->release();
            ssh_set_agent_socket(s, *fd_holder);
        }
        return ssh_userauth_agent(s, user.c_str());
    };
    co_return co_await auth_call(std::move(call), false);
}

// Opens a session channel with two socket pairs, one for data and one for stderr. The actor keeps
// one end of each in the ChannelState; the SshChannel returned gets the others. A shell or command
// still has to be requested on it.
boost::asio::awaitable<std::expected<std::shared_ptr<SshChannel>, SshError>>
SshSession::open_session() {
    using R = std::expected<std::shared_ptr<actor::ChannelState>, SshError>;
    auto hop = hop_;
    auto state = std::make_shared<actor::ChannelState>();
    auto [data_ours, data_user] = make_pair_nb();
    auto [err_ours, err_user] = make_pair_nb();
    enlarge_send_buffer(data_ours);
    state->data_fd = std::move(data_ours);
    state->err_fd = std::move(err_ours);
    state->hop = hop;
    std::function<std::optional<R>()> step = [hop, state]() -> std::optional<R> {
        if (!hop->session || hop->ended->load()) {
            state->open_wait.end();  // here, on the actor thread, not with the state
            return R(std::unexpected(SshError::make(SshError::Kind::SessionEnded)));
        }
        // Kept in the state between attempts, since libssh has to be asked again with the same
        // channel.
        if (!state->channel) state->channel = ssh_channel_new(hop->session);
        if (!state->channel)
            return R(std::unexpected(SshError::library(ssh_get_error(hop->session))));
        state->open_wait.begin(hop);
        int rc = ssh_channel_open_session(state->channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        state->open_wait.end();
        if (rc != SSH_OK) {
            // Read before the free below, as the session's error text may change with later calls.
            std::string text = ssh_get_error(hop->session);
            ssh_channel_free(state->channel);
            state->channel = nullptr;
            return R(std::unexpected(SshError::library(std::move(text))));
        }
        // The channel joins the hop's list once the server has confirmed it, not while the request
        // is still out.
        hop->channels.push_back(state);
        return R(state);
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r || !*r) {
        // The state's descriptors close with it, the user ends at the end of this scope.
        if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
        // Abandoned halfway: the actor frees the channel with the state.
        co_return std::unexpected(r->error());
    }
    // The user's ends pass to the SshChannel only here. On the failure paths above they are still
    // locals and close when the coroutine returns.
    co_return std::make_shared<SshChannel>(actor_, std::move(**r), std::move(data_user),
                                           std::move(err_user));
}

// Asks the server to connect to host:port. With a Bridge the actor copies straight between the
// given stream and the channel, and the SshChannel has no data descriptor to take. Without one, a
// socket pair is made as in `open_session`. The result comes through a OneShot of its own instead
// of `call`, so that the operation can tell when its caller has gone.
boost::asio::awaitable<std::expected<std::shared_ptr<SshChannel>, SshSession::DirectOpenError>>
SshSession::open_direct_tcpip(std::string host, std::uint16_t port, std::string originator,
                              std::uint16_t originator_port, std::optional<Bridge> bridge) {
    using R = std::expected<std::shared_ptr<actor::ChannelState>, DirectOpenError>;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto hop = hop_;
    auto state = std::make_shared<actor::ChannelState>();
    platform::OwnedFd data_user;
    std::optional<core::OneShot<bool>::Receiver> bridge_end;
    if (bridge) {
        set_nonblocking(bridge->stream.get());  // the actor never waits on a descriptor
        auto [end_tx, end_rx] = core::OneShot<bool>::make(executor);
        state->data_fd = std::move(bridge->stream);
        state->bridged = true;
        // The sending half of the signal whose receiving half goes to the SshChannel, where
        // `bridge_ended` waits for it.
        state->on_end = std::make_shared<core::OneShot<bool>::Sender>(std::move(end_tx));
        // 0 leaves the channel's window handling as it is.
        if (bridge->receive_window > 0) {
            state->receive_window = bridge->receive_window;
            // Pretends that a huge amount has been read since the window last grew, so that it
            // grows at the first chance. Half of the maximum leaves room to add real byte counts
            // without wrapping to a small number.
            state->read_since_grow = std::numeric_limits<std::uint64_t>::max() / 2;
        }
        bridge_end.emplace(std::move(end_rx));
    } else {
        auto [data_ours, user] = make_pair_nb();
        state->data_fd = std::move(data_ours);
        data_user = std::move(user);
    }
    state->hop = hop;
    std::function<std::optional<R>()> step = [hop, state, host, port, originator,
                                              originator_port]() -> std::optional<R> {
        if (!hop->session || hop->ended->load()) {
            state->open_wait.end();  // here, on the actor thread, not with the state
            // `refused` is false: the server gave no answer, so callers can tell this from a
            // target that the server declined to reach.
            return R(std::unexpected(DirectOpenError{false, "session ended", 0, {}}));
        }
        if (!state->channel) state->channel = ssh_channel_new(hop->session);
        if (!state->channel)
            return R(std::unexpected(DirectOpenError{false, ssh_get_error(hop->session), 0, {}}));
        state->open_wait.begin(hop);
        int rc = ssh_channel_open_forward(state->channel, host.c_str(), port, originator.c_str(),
                                          originator_port);
        if (rc == SSH_AGAIN) return std::nullopt;
        state->open_wait.end();
        if (rc != SSH_OK) {
            // Parsed before the channel is freed, while the error text is still that of this open.
            DirectOpenError error = open_failure(ssh_get_error(hop->session));
            ssh_channel_free(state->channel);
            state->channel = nullptr;
            return R(std::unexpected(std::move(error)));
        }
        hop->channels.push_back(state);
        return R(state);
    };
    auto [tx, rx] = core::OneShot<R>::make(executor);
    auto sender = std::make_shared<typename core::OneShot<R>::Sender>(std::move(tx));
    actor_->run_op([step = std::move(step), sender, state]() mutable {
        // An empty result means SSH_AGAIN; false then asks the actor to run the operation again.
        auto r = step();
        if (!r) return false;
        // Noted before the send, because the result is moved away by it.
        const bool opened = r->has_value();
        // Nobody waits for this channel any more (the open timed out): it is closed again.
        if (sender->send(std::move(*r)) && opened) state->user_gone = true;
        return true;
    });
    auto r = co_await rx.receive();
    if (!r) co_return std::unexpected(DirectOpenError{false, "connection actor stopped", 0, {}});
    if (!*r) co_return std::unexpected(std::move(r->error()));
    // The second descriptor is empty, as this channel was set up without one for stderr.
    // `bridge_end` is empty too when no bridge was given.
    co_return std::make_shared<SshChannel>(actor_, std::move(**r), std::move(data_user),
                                           platform::OwnedFd{}, std::move(bridge_end));
}

namespace {

// Connections accepted in one wake-up at most, so that a burst of them does not hold up the
// bytes of those already open; the rest wait in the kernel's queue for the next one.
constexpr int kAcceptBurst = 64;

// What a Local forward's connections share: the channel's target and what to tell.
struct DirectListenContext {
    // Weak, so that an open listener does not keep a finished session's state alive.
    std::weak_ptr<actor::HopState> hop;
    std::string host;
    std::uint16_t port = 0;
    // 0 leaves the window handling as it is.
    std::uint32_t receive_window = 0;
    // Time that each connection's channel open may take, counted from the moment the connection is
    // handled.
    actor::Clock::duration open_limit{};
    // This callback and the next may be empty. They run on the actor thread, so a slow one holds
    // up all traffic of that actor.
    std::function<void(const SshSession::DirectOpenError&)> on_open_failure;
    std::function<void(int)> on_accept_failure;
    actor::Clock::duration retry_pause{};

    void fail(SshSession::DirectOpenError e) const {
        if (on_open_failure) on_open_failure(e);
    }
};

std::pair<std::string, std::uint16_t> peer_of(const sockaddr_storage& peer) {
    // INET6_ADDRSTRLEN is the longest text `inet_ntop` can write for either family, its
    // terminating zero included.
    char text[INET6_ADDRSTRLEN] = "127.0.0.1";
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        // The port is stored in network byte order: the bytes 0x1F 0x90 mean 8080 on any machine.
        port = ntohs(a.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    return {text, port};
}

// One accepted connection: its channel is opened at once and bridged to it once open.
void start_direct(actor::Actor& actor, const std::shared_ptr<actor::Listener>& listener,
                  const std::shared_ptr<const DirectListenContext>& ctx, platform::OwnedFd stream,
                  const sockaddr_storage& peer) {
    using DirectOpenError = SshSession::DirectOpenError;
    // Small writes (a prompt, a keystroke) go out at once, as OpenSSH's forwards send them.
    (void)platform::set_no_delay(stream.get());
    // The listener may still accept when the hop has already ended, so each connection checks it
    // anew.
    auto hop = ctx->hop.lock();
    if (!hop || !hop->session || hop->closed || hop->ended->load()) {
        ctx->fail(DirectOpenError{false, "session ended", 0, {}});
        return;  // the connection closes here
    }
    auto state = std::make_shared<actor::ChannelState>();
    state->hop = hop;
    state->data_fd = std::move(stream);
    state->bridged = true;
    // Serves as a mark of origin: `DirectListener::close` compares it with its own listener to
    // find the channels that have to end.
    state->origin = listener.get();
    if (ctx->receive_window > 0) {
        state->receive_window = ctx->receive_window;
        state->read_since_grow = std::numeric_limits<std::uint64_t>::max() / 2;
    }
    state->channel = ssh_channel_new(hop->session);
    if (!state->channel) {
        ctx->fail(DirectOpenError{false, ssh_get_error(hop->session), 0, {}});
        // The state is dropped here, and the accepted connection with it.
        return;
    }
    auto [originator, originator_port] = peer_of(peer);
    const auto deadline = actor::Clock::now() + ctx->open_limit;
    // Carries one pending open between the runs of its operation, which outlives this function.
    struct Open {
        std::shared_ptr<actor::ChannelState> state;
        std::shared_ptr<const DirectListenContext> ctx;
        // Weak, so that a pending open does not keep the listener alive; a vanished listener is
        // treated like a closed one.
        std::weak_ptr<const actor::Listener> listener;
        std::string originator;
        std::uint16_t originator_port = 0;
        actor::Clock::time_point deadline;
        bool abandoned = false;  // reported as failed; the channel closes once it answers
    };
    auto open = std::make_shared<Open>(Open{std::move(state), ctx, listener, std::move(originator),
                                            originator_port, deadline, false});
    // The operation is run again as long as it returns false. True means that nothing is left to
    // do for this connection, whether it was opened, refused or ended.
    actor.start_op([open]() {
        auto& st = *open->state;
        auto h = st.hop.lock();
        if (!h || !h->session || h->closed || h->ended->load()) {
            // An abandoned open has already been dealt with, so its failure is not reported a
            // second time.
            if (!open->abandoned) open->ctx->fail(DirectOpenError{false, "session ended", 0, {}});
            return true;  // the state frees what is left
        }
        st.open_wait.begin(h);
        const int rc =
            ssh_channel_open_forward(st.channel, open->ctx->host.c_str(), open->ctx->port,
                                     open->originator.c_str(), open->originator_port);
        if (rc != SSH_AGAIN) st.open_wait.end();
        if (rc == SSH_AGAIN) {
            const auto l = open->listener.lock();
            const bool closed = !l || l->closed;
            // Gives up when the listener is closed or the time is over. With a limit of 30 s, a
            // connection handled at t = 100 s is abandoned at the first run from t = 130 s on.
            if (!open->abandoned && (closed || actor::Clock::now() >= open->deadline)) {
                open->abandoned = true;
                // Closing the forward is the user's own wish, not a failure, so only the timeout
                // is reported.
                if (!closed) {
                    // `duration_cast` drops the fraction: a limit of 1.5 s reads "timeout after
                    // 1s".
                    const auto seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(open->ctx->open_limit);
                    open->ctx->fail(DirectOpenError{
                        false, "timeout after " + std::to_string(seconds.count()) + "s", 0, {}});
                }
                // Closes the local connection at once, so its client is not left hanging while the
                // server is silent.
                st.data_fd.reset();
            }
            // Even an abandoned open goes on being asked. The request is already out, and the
            // channel can be freed or closed only when its answer has come.
            return false;
        }
        if (rc != SSH_OK) {
            if (!open->abandoned) open->ctx->fail(open_failure(ssh_get_error(h->session)));
            ssh_channel_free(st.channel);
            st.channel = nullptr;
            return true;
        }
        // Closed meanwhile (its listener, or abandoned): the sweep closes it again. A listener
        // closed while this open was on its way found no channel of it to end.
        const auto l = open->listener.lock();
        if (open->abandoned || !l || l->closed) st.user_gone = true;
        // Listed even when it is marked for closing, because the sweep that closes channels looks
        // for them in this list.
        h->channels.push_back(open->state);
        return true;
    });
}

}  // namespace

// Starts a local forward on a socket that is already listening, and returns without waiting for
// the actor to take it up. Each accepted connection gets a channel of its own to the given host
// and port. The forward lasts as long as the returned DirectListener, whose destructor closes it.
std::shared_ptr<SshSession::DirectListener> SshSession::listen_direct(DirectListen listen) {
    auto ctx = std::make_shared<DirectListenContext>();
    ctx->hop = hop_;
    ctx->host = std::move(listen.host);
    ctx->port = listen.port;
    ctx->receive_window = listen.receive_window;
    ctx->open_limit = listen.open_limit;
    ctx->on_open_failure = std::move(listen.on_open_failure);
    ctx->on_accept_failure = std::move(listen.on_accept_failure);
    ctx->retry_pause = listen.retry_pause;
    auto listener = std::make_shared<actor::Listener>();
    set_nonblocking(listen.socket.get());  // the actor never waits on a descriptor
    listener->fd = std::move(listen.socket);
    // From here on the context is read-only, so all connections can share it.
    std::shared_ptr<const DirectListenContext> shared = std::move(ctx);
    // `on_ready` is stored inside the listener. A strong reference to the listener in it would be
    // a cycle, and neither would be freed.
    std::weak_ptr<actor::Listener> weak = listener;
    listener->on_ready = [shared, weak](actor::Actor& actor, actor::Listener& self) {
        const auto held = weak.lock();  // the actor holds it while it runs
        if (!held) return;
        for (int i = 0; i < kAcceptBurst && !self.closed; ++i) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            // The flags are set in the same call, so there is no moment in which the descriptor is
            // blocking or could be inherited by a process started meanwhile.
            const int fd = ::accept4(self.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                // Both concern a single attempt: a signal came, or the client left before it was
                // accepted. The next connection may be fine, though the attempt counts towards the
                // burst.
                if (e == EINTR || e == ECONNABORTED) continue;
                // The kernel's queue is empty, the usual way out of this loop.
                if (e == EAGAIN || e == EWOULDBLOCK) return;
                // Descriptors exhausted, or the like: rest a while instead of spinning.
                if (shared->on_accept_failure) shared->on_accept_failure(e);
                // The connection that could not be accepted keeps the socket readable, so without
                // the pause each turn of the actor would fail again at once.
                self.paused_until = actor::Clock::now() + shared->retry_pause;
                return;
            }
            start_direct(actor, held, shared, platform::OwnedFd(fd), peer);
        }
    };
    actor_->post([actor = actor_.get(), listener] { actor->add_listener(listener); });
    return std::make_shared<DirectListener>(actor_, std::move(listener), hop_);
}

SshSession::DirectListener::DirectListener(std::shared_ptr<actor::Actor> actor,
                                           std::shared_ptr<actor::Listener> listener,
                                           std::weak_ptr<actor::HopState> hop)
    : actor_(std::move(actor)), listener_(std::move(listener)), hop_(std::move(hop)) {}

// An explicit `close` beforehand does no harm: the second task finds the listener closed and
// returns.
SshSession::DirectListener::~DirectListener() {
    close();
}

// Only posts the request, so a connection may still be accepted until the actor gets to it.
void SshSession::DirectListener::close() {
    actor_->post([listener = listener_, weak = hop_] {
        if (listener->closed) return;
        // Besides guarding against a second run, this flag is what opens still on their way look
        // at; they are not in the channel list yet, so the loop below cannot reach them.
        listener->closed = true;
        listener->fd.reset();
        // Its connections end with it, as the bytes of a closed forward stop.
        if (auto hop = weak.lock()) {
            for (auto& ch : hop->channels) {
                // Channels of other listeners and those opened directly carry a different origin
                // and stay open.
                if (ch->origin == listener.get()) ch->user_gone = true;
            }
        }
    });
}

// Tests the connection by a keepalive request that the server has to answer. True means that the
// answer came and the session is still connected. There is no time limit in here, so a caller
// facing a dead network has to set its own.
boost::asio::awaitable<bool> SshSession::probe() {
    auto hop = hop_;
    // Whether this call holds `global_in_flight`. Only the holder may clear the flag; otherwise a
    // call that is merely waiting would let a second request out next to a running one.
    auto owner = std::make_shared<bool>(false);
    std::function<std::optional<bool>()> step = [hop, owner]() -> std::optional<bool> {
        if (!hop->session || hop->ended->load()) {
            if (*owner) hop->global_in_flight = false;
            return false;
        }
        if (!*owner) {
            // Replies to global requests carry no number that names their request, so two at once
            // could take each other's answer. `listen_forward` and `cancel_forward` wait on the
            // same flag.
            if (hop->global_in_flight) return std::nullopt;  // one request per session at a time
            hop->global_in_flight = true;
            *owner = true;
            actor::send_keepalive_request(hop->session);
        }
        // The request was sent in the first run that held the flag; from then on the step only
        // waits.
        if (!hop->global_request_may_run() || !actor::global_request_answered(hop->session))
            return std::nullopt;
        hop->global_in_flight = false;
        return ssh_is_connected(hop->session) != 0;
    };
    auto r = co_await actor_->call<bool>(std::move(step));
    // A stopped actor counts as a dead connection.
    co_return r.value_or(false);
}

namespace {

// What libssh hands back to `message_callback` as a plain pointer. The hop itself keeps this
// object, so the reference back to the hop is weak; a strong one would be a cycle.
struct ForwardContext {
    std::weak_ptr<actor::HopState> hop;
    std::function<void(SshSession::Forwarded)> callback;
};

// Takes the channels that the server opens for remote forwards. Returning 1 leaves a message to
// libssh's default reply, and 0 says that it has been dealt with. The order is: copy the
// addresses, accept the channel, wrap it like an ordinary one, and pass it to the callback.
int message_callback(ssh_session, ssh_message msg, void* data) {
    if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
        return 1;  // the library's own handling
    }
    auto* ctx = static_cast<ForwardContext*>(data);
    auto hop = ctx->hop.lock();
    // Without a hop or a receiver the channel is not accepted, since nobody would read from it or
    // close it.
    if (!hop || !hop->owner || !ctx->callback) return 1;
    SshSession::Forwarded f;
    // The strings belong to the message, so they are copied. Null is left out because a
    // std::string cannot be assigned from it.
    if (const char* d = ssh_message_channel_request_open_destination(msg)) f.connected_address = d;
    f.connected_port =
        static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    if (const char* o = ssh_message_channel_request_open_originator(msg)) f.originator_address = o;
    f.originator_port =
        static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
    // Accepting failed, yet a reply was already attempted here, so libssh must not add its default
    // one.
    if (!channel) return 0;
    auto state = std::make_shared<actor::ChannelState>();
    auto [data_ours, data_user] = make_pair_nb();
    auto [err_ours, err_user] = make_pair_nb();
    state->channel = channel;
    state->data_fd = std::move(data_ours);
    state->err_fd = std::move(err_ours);
    state->hop = hop;
    // Runs inside packet processing, perhaps while the loop walks the hop's channels: the
    // channel joins them at the next turn.
    hop->owner->post([hop, state] { hop->channels.push_back(state); });
    f.channel = std::make_shared<SshChannel>(hop->owner->shared_from_this(), std::move(state),
                                             std::move(data_user), std::move(err_user));
    // Runs on the actor thread in the middle of packet processing, so the callback should only
    // hand the channel on and return.
    ctx->callback(std::move(f));
    return 0;
}

}  // namespace

// May be called before `handshake`: the step waits until the libssh session exists and sets the
// callback then. The function itself does not wait for that.
void SshSession::on_forwarded(std::function<void(Forwarded)> callback) {
    auto hop = hop_;
    auto ctx = std::make_shared<ForwardContext>(ForwardContext{hop, std::move(callback)});
    // The context lives as long as the hop: kept in its forwarding slot.
    hop->forward_context = ctx;
    std::function<std::optional<bool>()> step = [hop, ctx]() -> std::optional<bool> {
        // An empty result makes the actor try again later, so the registration is postponed and
        // not lost.
        if (!hop->session) return std::nullopt;  // set once the session exists
        // libssh stores the bare pointer and takes no ownership; the hop's slot is what keeps the
        // context alive for it.
        ssh_set_message_callback(hop->session, &message_callback, ctx.get());
        return true;
    };
    // This function is no coroutine, so the waiting is left to a separate task.
    runtime::spawn(set_callback(actor_, std::move(step)));
}

// Uses nothing of the SshSession and takes the actor by value, so the task can go on after the
// session object is destroyed.
boost::asio::awaitable<void> SshSession::set_callback(std::shared_ptr<actor::Actor> actor,
                                                      std::function<std::optional<bool>()> step) {
    (void)co_await actor->call<bool>(std::move(step));
}

// Asks the server to listen and returns the port it listens on. Asked for port 0, the server picks
// one, for instance 40123, and that is returned. Asked for 8080, libssh may leave `bound` at 0,
// and 8080 is returned.
boost::asio::awaitable<std::expected<std::uint16_t, SshError>> SshSession::listen_forward(
    std::string address, std::uint16_t port) {
    using R = std::expected<std::uint16_t, SshError>;
    auto hop = hop_;
    // Whether this call holds the session's single place for global requests, as in `probe`.
    auto owner = std::make_shared<bool>(false);
    std::function<std::optional<R>()> step = [hop, owner, address, port]() -> std::optional<R> {
        if (!hop->session || hop->ended->load()) {
            if (*owner) hop->global_in_flight = false;
            return R(std::unexpected(SshError::make(SshError::Kind::SessionEnded)));
        }
        if (!*owner) {
            if (hop->global_in_flight) return std::nullopt;
            hop->global_in_flight = true;
            *owner = true;
        }
        if (!hop->global_request_may_run()) return std::nullopt;
        int bound = 0;
        // For libssh a null address means all of the server's interfaces.
        int rc = ssh_channel_listen_forward(
            hop->session, address.empty() ? nullptr : address.c_str(), port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        // Given back before the result is examined, so that a refusal does not block later global
        // requests.
        hop->global_in_flight = false;
        if (rc != SSH_OK) return R(std::unexpected(SshError::library(ssh_get_error(hop->session))));
        return R(static_cast<std::uint16_t>(bound != 0 ? bound : port));
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    co_return std::move(*r);
}

// Withdraws a remote forward. The server finds it by address and port, so pass the address used
// for `listen_forward` and the port it returned, not the 0 that may have been asked for.
boost::asio::awaitable<std::expected<void, SshError>> SshSession::cancel_forward(
    std::string address, std::uint16_t port) {
    using R = std::expected<void, SshError>;
    auto hop = hop_;
    auto owner = std::make_shared<bool>(false);
    std::function<std::optional<R>()> step = [hop, owner, address, port]() -> std::optional<R> {
        if (!hop->session || hop->ended->load()) {
            if (*owner) hop->global_in_flight = false;
            return R(std::unexpected(SshError::make(SshError::Kind::SessionEnded)));
        }
        if (!*owner) {
            if (hop->global_in_flight) return std::nullopt;
            hop->global_in_flight = true;
            *owner = true;
        }
        if (!hop->global_request_may_run()) return std::nullopt;
        int rc = ssh_channel_cancel_forward(hop->session, address.c_str(), port);
        if (rc == SSH_AGAIN) return std::nullopt;
        // Cleared on success and failure alike, or the next global request would wait for ever.
        hop->global_in_flight = false;
        if (rc != SSH_OK) return R(std::unexpected(SshError::library(ssh_get_error(hop->session))));
        return R{};
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    co_return std::move(*r);
}

boost::asio::awaitable<std::expected<void, SshError>> ForwardedSshChannel::close() {
    co_return co_await channel_->close();
}

// Ends the session in an orderly way, telling the server. A session that was never connected, or
// is already over, answers SessionAlreadyEnded, so a second call changes nothing.
boost::asio::awaitable<std::expected<void, SshError>> SshSession::disconnect() {
    using R = std::expected<void, SshError>;
    auto hop = hop_;
    std::function<std::optional<R>()> step = [hop]() -> std::optional<R> {
        if (!hop->session || hop->ended->load() || ssh_is_connected(hop->session) == 0) {
            return R(std::unexpected(SshError::make(SshError::Kind::SessionAlreadyEnded)));
        }
        // libssh sends reason 11 (by application) with its own description, and frees the
        // session's channels.
        hop->detach_channels();
        // Records that libssh frees the channels in the call below; freeing them once more later
        // would be a double free.
        hop->channels_freed = true;
        ssh_disconnect(hop->session);
        // libssh lets go of a descriptor given with SSH_OPTIONS_FD here without closing it
        // (ssh_free then closes nothing): one descriptor per connection was left behind.
        platform::OwnedFd(std::exchange(hop->lib_fd, -1)).reset();
        // From here on the other operations answer "session ended" instead of using the closed
        // session.
        hop->ended->store(true);
        return R{};
    };
    auto r = co_await actor_->call<R>(std::move(step));
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    co_return std::move(*r);
}

// ---- SshChannel -------------------------------------------------------------------------

SshChannel::SshChannel(std::shared_ptr<actor::Actor> actor,
                       std::shared_ptr<actor::ChannelState> state, platform::OwnedFd data_fd,
                       platform::OwnedFd err_fd,
                       std::optional<core::OneShot<bool>::Receiver> bridge_end)
    : actor_(std::move(actor)),
      state_(std::move(state)),
      data_fd_(std::move(data_fd)),
      err_fd_(std::move(err_fd)),
      bridge_end_(std::move(bridge_end)) {}

// Closes the descriptors still held and leaves the channel to the actor, which closes it once it
// sees `user_gone`. Nothing here waits for the server.
SshChannel::~SshChannel() {
    data_fd_.reset();
    err_fd_.reset();
    auto state = state_;
    actor_->post([state] { state->user_gone = true; });
}

// Ownership passes to the caller, who must close the descriptor; the destructor then no longer
// does. It is non-blocking, so a read may answer EAGAIN. A channel opened with a Bridge has none
// to give.
int SshChannel::take_data_fd() {
    return data_fd_.release();
}
// As above for stderr. Channels from `open_direct_tcpip` have no such descriptor.
int SshChannel::take_stderr_fd() {
    return err_fd_.release();
}

// Joins `stream` to a channel that so far used a socket pair, and returns when the bridge has
// ended. The actor receives the stream and also this object's end of the pair, so `take_data_fd`
// must not have been called before, and has nothing to give afterwards.
boost::asio::awaitable<void> SshChannel::bridge(platform::OwnedFd stream, std::string early) {
    auto [tx, rx] = core::OneShot<bool>::make(co_await boost::asio::this_coro::executor);
    auto ended = std::make_shared<core::OneShot<bool>::Sender>(std::move(tx));
    // Stored before the task is posted, so the end signal has its receiver however soon the bridge
    // ends.
    bridge_end_.emplace(std::move(rx));
    set_nonblocking(stream.get());  // the actor never waits on a descriptor
    // Shared, so that the posted step stays copyable.
    auto fds = std::make_shared<std::pair<platform::OwnedFd, platform::OwnedFd>>(
        std::move(stream), std::move(data_fd_));
    auto state = state_;
    actor_->post([state, fds, ended, early = std::move(early)] {
        state->bridge(std::move(fds->first), std::move(fds->second), early, ended);
    });
    co_await bridge_ended();
}

// Returns at once when the channel was never bridged.
boost::asio::awaitable<void> SshChannel::bridge_ended() {
    if (bridge_end_) (void)co_await bridge_end_->receive();
}

// Only asks for the end, by the same flag the destructor sets; await `bridge_ended` to know that
// it has happened.
void SshChannel::end_bridge() {
    auto state = state_;
    actor_->post([state] { state->user_gone = true; });
}

// The window is changed on the actor thread, where the channel's state is used, so it takes effect
// some time after this returns.
void SshChannel::raise_receive_window(std::uint32_t bytes) {
    auto state = state_;
    actor_->post([state, bytes] {
        state->receive_window = bytes;
        state->read_since_grow = std::numeric_limits<std::uint64_t>::max() / 2;  // grow at once
    });
}

// Sends one channel request, one at a time per channel. `wants_reply` says that the server
// answers, so the outcome is recorded as 'y' or 'n' in record mode. `await_reply` chooses between
// waiting for that answer and returning once the request is out. `refused`, if given, becomes true
// when an error came after the request had been sent, which marks it as the server's answer.
boost::asio::awaitable<SshChannel::Result> SshChannel::request(std::function<int(ssh_channel)> call,
                                                               bool wants_reply, bool await_reply,
                                                               std::shared_ptr<bool> refused) {
    auto state = state_;
    // Only the call that took `request_busy` may clear it; one that still waits its turn must
    // leave it alone.
    auto owner = std::make_shared<bool>(false);
    // Whether the request went out: an error after that is the server's answer.
    auto sent = std::make_shared<bool>(false);
    // The reply of a request that was reported sent: the actor keeps asking libssh (which
    // then only polls for the pending reply) and queues it as a record.
    auto finish = [state, call](int rc) {
        // Frees the place before the record is queued; outside record mode that is all it does.
        state->request_busy = false;
        if (state->record_mode) state->push_record(rc == SSH_OK ? 'y' : 'n', {});
    };
    std::function<std::optional<Result>()> step = [state, call, owner, sent, refused, wants_reply,
                                                   await_reply, finish]() -> std::optional<Result> {
        auto hop = state->hop.lock();
        if (!hop || !hop->session || !state->channel) {
            if (*owner) state->request_busy = false;
            return Result(std::unexpected(SshError::make(SshError::Kind::ChannelClosed)));
        }
        if (!*owner) {
            // Another request is still under way. libssh keeps one pending request per channel, so
            // a second one would be taken for a repeat of the first.
            if (state->request_busy) return std::nullopt;
            state->request_busy = true;
            *owner = true;
        }
        int rc = call(state->channel);
        if (rc == SSH_AGAIN) {
            *sent = true;
            // With `await_reply` the step itself is repeated until the answer is there. Otherwise
            // an operation takes over the polling, and this call returns.
            if (await_reply || !hop->owner) return std::nullopt;
            std::weak_ptr<actor::ChannelState> weak = state;
            hop->owner->run_op([weak, call, finish]() {
                auto st = weak.lock();
                if (!st) return true;
                auto h = st->hop.lock();
                // Session or channel went away before the reply came: the place is freed, and no
                // record is queued, since the server gave no answer.
                if (!h || !h->session || !st->channel) {
                    st->request_busy = false;
                    return true;
                }
                int again = call(st->channel);
                if (again == SSH_AGAIN) return false;
                finish(again);
                return true;
            });
            // Means only that the request is on its way; a refusal shows up later as an 'n'
            // record.
            return Result{};
        }
        // An error at the very first attempt means that nothing was sent, so there is no answer to
        // record: the place is freed and the error returned. After an SSH_AGAIN the same error
        // code is the server's refusal and gives an 'n'.
        if (wants_reply && (*sent || rc == SSH_OK)) {
            finish(rc);
            if (refused && rc != SSH_OK && *sent) *refused = true;
        } else {
            state->request_busy = false;
        }
        if (rc != SSH_OK)
            return Result(std::unexpected(SshError::library(ssh_get_error(hop->session))));
        return Result{};
    };
    auto r = co_await actor_->call<Result>(std::move(step));
    if (!r) co_return std::unexpected(SshError::make(SshError::Kind::ActorStopped));
    co_return std::move(*r);
}

// Three outcomes: true when the terminal was granted, false when the server refused it, and an
// error when no answer was obtained, as with a closed channel or a stopped actor.
boost::asio::awaitable<std::expected<bool, SshError>> SshChannel::request_pty_answer(
    std::string term, int cols, int rows) {
    std::function<int(ssh_channel)> call = [term, cols, rows](ssh_channel c) {
        return ssh_channel_request_pty_size(c, term.c_str(), cols, rows);
    };
    auto refused = std::make_shared<bool>(false);
    auto r = co_await request(std::move(call), true, true, refused);
    if (r) co_return true;
    if (*refused) co_return false;
    co_return std::unexpected(std::move(r.error()));
}

// Returns as soon as the command is sent. Whether the server accepted it arrives as a 'y' or 'n'
// record, so `start_records` should have run before.
boost::asio::awaitable<SshChannel::Result> SshChannel::send_exec(std::string command) {
    std::function<int(ssh_channel)> call = [command](ssh_channel c) {
        return ssh_channel_request_exec(c, command.c_str());
    };
    co_return co_await request(std::move(call), true, false);
}

// The protocol has no reply to a signal, so no record is made. The name goes without its prefix:
// "TERM", not "SIGTERM".
boost::asio::awaitable<SshChannel::Result> SshChannel::send_signal(std::string name) {
    std::function<int(ssh_channel)> call = [name](ssh_channel c) {
        return ssh_channel_request_send_signal(c, name.c_str());
    };
    co_return co_await request(std::move(call), false, true);
}

// Switches the channel to record mode and returns the end from which the records are read. The
// descriptor is non-blocking and belongs to the caller.
boost::asio::awaitable<std::expected<platform::OwnedFd, SshError>> SshChannel::start_records() {
    using R = std::expected<platform::OwnedFd, SshError>;
    // Packets keep each record whole and in order.
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        co_return std::unexpected(SshError::record_socket(errno));
    // Shared so that the step can be copied; if the step never runs, the descriptor closes with
    // its last reference.
    auto ours = std::make_shared<platform::OwnedFd>(fds[0]);
    platform::OwnedFd theirs(fds[1]);
    auto state = state_;
    std::function<std::optional<bool>()> step = [state, ours]() -> std::optional<bool> {
        if (!state->channel) return false;
        // The descriptor is moved out here, so this step must not be run twice; it settles at its
        // first attempt in either branch.
        state->start_records(std::move(*ours));
        return true;
    };
    auto r = co_await actor_->call<bool>(std::move(step));
    // A stopped actor and a missing channel are not told apart here.
    if (!r || !*r) co_return std::unexpected(SshError::make(SshError::Kind::ChannelClosed));
    co_return R(std::move(theirs));
}

// A refusal and a lost connection both come back as an error; use `request_pty_answer` where the
// difference matters.
boost::asio::awaitable<SshChannel::Result> SshChannel::request_pty(std::string term, int cols,
                                                                   int rows) {
    std::function<int(ssh_channel)> call = [term, cols, rows](ssh_channel c) {
        return ssh_channel_request_pty_size(c, term.c_str(), cols, rows);
    };
    co_return co_await request(std::move(call));
}

boost::asio::awaitable<SshChannel::Result> SshChannel::change_pty_size(int cols, int rows) {
    std::function<int(ssh_channel)> call = [cols, rows](ssh_channel c) {
        return ssh_channel_change_pty_size(c, cols, rows);
    };
    co_return co_await request(std::move(call));
}

// Servers commonly accept only the names they are configured for, so a refusal is ordinary and
// need not end the session.
boost::asio::awaitable<SshChannel::Result> SshChannel::request_env(std::string name,
                                                                   std::string value) {
    std::function<int(ssh_channel)> call = [name, value](ssh_channel c) {
        return ssh_channel_request_env(c, name.c_str(), value.c_str());
    };
    co_return co_await request(std::move(call));
}

// A channel runs one program: the protocol allows only one of shell, exec and subsystem to succeed
// on it. Terminal and environment requests have to come before.
boost::asio::awaitable<SshChannel::Result> SshChannel::request_shell() {
    std::function<int(ssh_channel)> call = [](ssh_channel c) {
        return ssh_channel_request_shell(c);
    };
    co_return co_await request(std::move(call));
}

// The same libssh request as in `send_exec`, but with the default reply handling of `request`.
boost::asio::awaitable<SshChannel::Result> SshChannel::request_exec(std::string command) {
    std::function<int(ssh_channel)> call = [command](ssh_channel c) {
        return ssh_channel_request_exec(c, command.c_str());
    };
    co_return co_await request(std::move(call));
}

// Starts a service that the server knows by name, such as "sftp".
boost::asio::awaitable<SshChannel::Result> SshChannel::request_subsystem(std::string name) {
    std::function<int(ssh_channel)> call = [name](ssh_channel c) {
        return ssh_channel_request_subsystem(c, name.c_str());
    };
    co_return co_await request(std::move(call));
}

// Goes through `request`, so it waits until a request still under way has its answer. When the
// libssh channel is already gone, the result is ChannelClosed.
boost::asio::awaitable<SshChannel::Result> SshChannel::close() {
    std::function<int(ssh_channel)> call = [](ssh_channel c) {
        // A channel that is closed already counts as success, so closing after the server did is
        // no error.
        if (ssh_channel_is_closed(c)) return static_cast<int>(SSH_OK);
        return ssh_channel_close(c);
    };
    co_return co_await request(std::move(call));
}

// Waits until the server has sent its end of data or the channel is closed. Nothing is returned
// when there is no status to give, and also when the actor stopped.
boost::asio::awaitable<std::optional<int>> SshChannel::exit_status() {
    auto state = state_;
    using R = std::optional<int>;
    // Two optionals with different meanings: an empty outer one says "not yet, ask again", an
    // empty inner one is the final answer that no status is known.
    std::function<std::optional<R>()> step = [state]() -> std::optional<R> {
        auto hop = state->hop.lock();
        // The libssh channel is gone, so only a status stored earlier can be given.
        if (!hop || !state->channel) return R(state->exit_status);
        if (!state->server_eof && !ssh_channel_is_closed(state->channel)) return std::nullopt;
        // Stored in the state, so that a later call can still answer when the libssh channel has
        // been freed.
        if (!state->exit_status) state->exit_status = actor::channel_exit_status(state->channel);
        return R(state->exit_status);
    };
    auto r = co_await actor_->call<R>(std::move(step));
    co_return r ? *r : std::nullopt;
}

}  // namespace tolvarin::conn::ssh
