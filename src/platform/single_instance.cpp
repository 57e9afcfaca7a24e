/*
 * Elects one process by a non-blocking flock and lets the others pass their command line to it. In
 * acquire() a process that gets the lock goes on to bind the socket and make the wake pipe; one
 * that does not sends its hand-over and reports by role whether it was acknowledged. listen() then
 * starts a thread that runs serve(), which waits on socket and pipe together, and the destructor
 * ends it through the pipe. Both directions share one byte format: what encode_hand_over() writes,
 * receive_hand_over() collects and decode_hand_over() takes apart.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/known_folders.hpp"

namespace tolvarin::platform {
namespace {

constexpr std::byte kMagic[4] = {std::byte{'T'}, std::byte{'V'}, std::byte{'S'}, std::byte{'I'}};
constexpr std::byte kAck{1};
// A sender gets this long to deliver its message, so a stuck peer cannot hold the listener.
constexpr int kPeerTimeoutMs = 2000;
// A later launch that finds the lock held but no listener yet (the first instance is still
// starting) retries this long before it starts on its own.
constexpr auto kConnectRetry = std::chrono::milliseconds(3000);

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Lowest byte first whatever the host's byte order: 258 (0x0102) is appended as 02 01 00 00.
void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// Starts at the highest byte and shifts it up, so 02 01 00 00 gives 258 again. The caller must
// pass at least four bytes.
std::uint32_t get_u32(std::span<const std::byte> b) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::to_integer<std::uint32_t>(b[static_cast<std::size_t>(i)]);
    return v;
}

// Hands `mine` to the primary; true when it acknowledged.
bool send_hand_over(const std::filesystem::path& socket_path, const HandOver& mine) {
    auto deadline = std::chrono::steady_clock::now() + kConnectRetry;
    for (;;) {
        auto conn = connect_local(socket_path);
        if (conn) {
            std::byte ack{0};
            // The acknowledgement is awaited only once the whole message is written. A failure
            // from here on is final: the loop retries connecting, not sending.
            return write_all(conn->get(), encode_hand_over(mine)) &&
                   read_exact(conn->get(), std::span(&ack, 1),
                              deadline_in(std::chrono::milliseconds(kPeerTimeoutMs))) &&
                   ack == kAck;
        }
        if (conn.error().kind != SysErrorKind::System) return false;  // a path beyond the limit
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reads one hand-over field by field, so that the size limit holds before anything is
// allocated; nothing when the peer is slow, breaks off or sends something malformed.
std::optional<HandOver> receive_hand_over(int fd) {
    // One deadline covers the header and all the fields, so a sender that trickles bytes gains no
    // time by splitting them up.
    const Deadline deadline = deadline_in(std::chrono::milliseconds(kPeerTimeoutMs));
    std::byte header[8];
    if (!read_exact(fd, header, deadline)) return std::nullopt;
    // Header and lengths are kept along with the contents because decode_hand_over() expects the
    // complete message; the magic is checked only there.
    std::vector<std::byte> message(std::begin(header), std::end(header));
    std::uint32_t count = get_u32(std::span<const std::byte>(header + 4, 4));
    if (count == 0 || count > kHandOverMaxFields) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::byte len_bytes[4];
        if (!read_exact(fd, len_bytes, deadline)) return std::nullopt;
        std::uint32_t n = get_u32(len_bytes);
        if (n > kHandOverMaxBytes - message.size() - 4) return std::nullopt;
        message.insert(message.end(), std::begin(len_bytes), std::end(len_bytes));
        std::size_t at = message.size();
        message.resize(at + n);
        if (!read_exact(fd, std::span(message).subspan(at), deadline)) return std::nullopt;
    }
    auto decoded = decode_hand_over(message);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace

// Defined ahead of the destructor, because destroying the unique_ptr to it needs the complete
// type, which the header only declares.
struct SingleInstance::Thread {
    std::thread thread;
};

// The count includes the working directory: cwd "/a" with the single argument "x" gives count 2
// and 4 + 4 + (4 + 2) + (4 + 1) = 19 bytes. No limit is applied here; 4096 arguments make 4097
// fields, which the receiver refuses, and the sender ends up Independent.
std::vector<std::byte> encode_hand_over(const HandOver& h) {
    std::vector<std::byte> out(std::begin(kMagic), std::end(kMagic));
    put_u32(out, static_cast<std::uint32_t>(h.args.size() + 1));
    auto field = [&out](std::string_view s) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        for (char c : s) out.push_back(static_cast<std::byte>(c));
    };
    field(h.cwd);
    for (const auto& a : h.args) field(a);
    return out;
}

std::expected<HandOver, std::string> decode_hand_over(std::span<const std::byte> bytes) {
    if (bytes.size() > kHandOverMaxBytes) return std::unexpected(std::string("message too large"));
    if (bytes.size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        return std::unexpected(std::string("not a hand-over message"));
    }
    std::uint32_t count = get_u32(bytes.subspan(4, 4));
    // Zero is refused because the working directory is always present; fields.front() below relies
    // on that.
    if (count == 0 || count > kHandOverMaxFields) {
        return std::unexpected(fmt::format("field count {} out of range", count));
    }
    std::size_t pos = 8;
    std::vector<std::string> fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        // pos never passes bytes.size(), so this unsigned subtraction cannot wrap. In the 19-byte
        // example pos goes 8, 12, 14, 18, 19 and ends exactly at the size.
        if (bytes.size() - pos < 4)
            return std::unexpected(fmt::format("field {} has no length", i));
        std::uint32_t len = get_u32(bytes.subspan(pos, 4));
        pos += 4;
        // Compared with what remains rather than as pos + len, so a huge length cannot overflow
        // the test.
        if (len > bytes.size() - pos) {
            return std::unexpected(fmt::format("field {} of {} bytes exceeds the message", i, len));
        }
        fields.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos), len);
        pos += len;
    }
    if (pos != bytes.size()) return std::unexpected(std::string("trailing bytes after the fields"));
    HandOver h;
    h.cwd = std::move(fields.front());
    h.args.assign(std::make_move_iterator(fields.begin() + 1),
                  std::make_move_iterator(fields.end()));
    return h;
}

std::expected<std::filesystem::path, std::string> private_runtime_dir() {
    return runtime_dir();
}

// `role` is written only when an instance is returned; on an error it keeps the caller's value.
std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, std::string_view app_id, const HandOver& mine, Role& role) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    auto lock_path = dir / fmt::format("{}-sim.lock", app_id);
    const std::string socket_name = fmt::format("{}-sic.sock", app_id);
    self->socket_path_ = dir / socket_name;

    // O_CLOEXEC matters for the lock: a flock lasts while any copy of its descriptor is open, so a
    // program started from here could otherwise keep it held after this process ends.
    self->lock_fd_.reset(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!self->lock_fd_) return std::unexpected(errno_text("open " + lock_path.string()));
    // The lock, not the file's existence, decides: the kernel drops it when its holder dies, so a
    // leftover file blocks nobody.
    if (::flock(self->lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(errno_text("lock " + lock_path.string()));
        role = send_hand_over(self->socket_path_, mine) ? Role::HandedOver : Role::Independent;
        return self;
    }

    // The caller chose the directory (private_runtime_dir() in the application). Listening
    // removes a socket left by a crashed holder of the lock.
    auto listener = LocalListener::listen_at(self->socket_path_);
    if (!listener) return std::unexpected(listener.error().message());
    self->listener_.emplace(std::move(*listener));
    auto wake = make_pipe();
    if (!wake) return std::unexpected(wake.error().message());
    self->wake_ = std::move(*wake);
    role = Role::Primary;
    return self;
}

// The thread uses this object's members, so it is joined before they go. A handler still running
// is waited for, and the handler itself must not destroy the instance, as the thread would then
// join itself.
SingleInstance::~SingleInstance() {
    if (thread_) {
        if (wake_.write) (void)write_all(wake_.write.get(), std::string_view("\0", 1));
        if (thread_->thread.joinable()) thread_->thread.join();
    }
    // Members close the socket (removing its path), the wake pipe and, last, the lock.
    listener_.reset();
}

// Does nothing unless acquire() made this instance Primary. The handler is stored before the
// thread starts, so the thread reads it without a lock.
void SingleInstance::listen(Handler handler) {
    if (!listener_ || thread_) return;
    handler_ = std::move(handler);
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the socket, so shutting down takes precedence over a
        // connection already waiting.
        if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
        // Only this user's own processes get through accept.
        auto conn = listener_->accept(Clock::now());
        if (!conn) continue;
        std::optional<HandOver> received = receive_hand_over(conn->get());
        // Acknowledged before the handler runs, so the sender's wait does not depend on how long
        // the handler takes; the byte means received, not acted on.
        if (received) (void)write_all(conn->get(), std::span<const std::byte>(&kAck, 1));
        conn->reset();
        if (received && handler_) handler_(std::move(*received));
    }
}

}  // namespace tolvarin::platform
