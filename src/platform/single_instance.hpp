// One process per user: the first instance holds a lock file and listens on a Unix socket in a
// private runtime directory; a later launch hands its working directory and arguments to it over
// that socket and ends.
//
// Wire form of a hand-over (all integers little-endian u32): the magic "TVSI", the number of
// fields, then each field as its length and its bytes. Field 0 is the working directory, the
// rest the argument list, program path first. Fields are opaque bytes, so an argument holding
// any character (a vertical bar included) stays one argument. The receiver answers one byte, 1.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform {

struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

// Bounds a receiver holds a sender to: a peer cannot make us allocate more than this.
inline constexpr std::size_t kHandOverMaxBytes = 1 << 20;
inline constexpr std::size_t kHandOverMaxFields = 4096;

[[nodiscard]] std::vector<std::byte> encode_hand_over(const HandOver& h);
// Decodes a whole message; the error names what is wrong (magic, a length beyond the bytes,
// too many fields, trailing bytes).
[[nodiscard]] std::expected<HandOver, std::string> decode_hand_over(
    std::span<const std::byte> bytes);

// The private runtime directory, as platform::runtime_dir() (known_folders.hpp) finds it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_runtime_dir();

class SingleInstance {
  public:
    using Handler = std::function<void(HandOver)>;

    // What acquire() found.
    enum class Role { Primary, HandedOver, Independent };

    // Takes the lock for `app_id` in `dir` (private_runtime_dir() in the application). When another
    // process holds it, hands `mine` over to it and answers HandedOver (the caller exits 0). When
    // the holder cannot be reached, answers Independent (the caller goes on without a hand-over
    // listener).
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
        const std::filesystem::path& dir, std::string_view app_id, const HandOver& mine,
        Role& role);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Serves hand-overs on a thread of its own, calling `handler` there for each one from a
    // peer of the same user. Peers of other users, malformed or oversized messages and slow
    // senders are dropped. Call once.
    void listen(Handler handler);

    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    SingleInstance() = default;
    void serve();

    OwnedFd lock_fd_;  // closing it releases the lock
    std::optional<LocalListener> listener_;
    Pipe wake_;
    std::filesystem::path socket_path_;
    Handler handler_;
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace tolvarin::platform
