// ClientHandler callbacks, the remote-forward table and its queues.
#include "conn/ssh/engine/client_handler.hpp"

#include <array>
#include <cstring>

#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/ssh/host_key/host_key.hpp"
#include "core/log.hpp"

namespace tolvarin::conn::ssh {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh";

}  // namespace

// Held by the senders' Life and by the Receiver. The mutex guards the items and both flags; `wake`
// carries no item, only the hint to look again, so a surplus one costs a single extra look.
struct ForwardQueue::State {
    explicit State(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
    std::mutex mutex;
    std::deque<ForwardedChannel> items;
    bool receiver_gone = false;
    bool senders_gone = false;
    // Capacity one: a pending wake-up is enough, further ones are dropped.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// Shared by every copy of one Sender; the last copy gone tells the receiver.
struct ForwardQueue::Sender::Life {
    explicit Life(std::shared_ptr<State> s) : state(std::move(s)) {}
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    // The flag is set before the wake-up: in the other order the receiver could look, find neither
    // an item nor the flag, and wait for good. Items still queued stay there to be received.
    ~Life() {
        {
            std::lock_guard lock(state->mutex);
            state->senders_gone = true;
        }
        (void)state->wake.try_send(boost::system::error_code{});
    }
    std::shared_ptr<State> state;
};

std::pair<ForwardQueue::Sender, ForwardQueue::Receiver> ForwardQueue::make(
    const boost::asio::any_io_executor& ex) {
    auto state = std::make_shared<State>(ex);
    Sender sender;
    sender.life_ = std::make_shared<Sender::Life>(state);
    return {std::move(sender), Receiver(std::move(state))};
}

// Moves from `item` only when it returns true; on false the caller still owns the channel. True
// means queued, not yet received.
bool ForwardQueue::Sender::send(ForwardedChannel& item) const {
    if (!life_) return false;
    State& s = *life_->state;
    {
        std::lock_guard lock(s.mutex);
        // Checked under the lock that the Receiver's destructor takes to empty the queue, so no
        // item can slip in after it.
        if (s.receiver_gone) return false;
        s.items.push_back(std::move(item));
    }
    (void)s.wake.try_send(boost::system::error_code{});
    return true;
}

// A moved-from Receiver has no state and nothing to end.
ForwardQueue::Receiver::~Receiver() {
    if (!state_) return;
    std::deque<ForwardedChannel> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        left.swap(state_->items);
    }
    // Ends a receive that is waiting; `left` releases its channels here, outside the lock.
    state_->wake.close();
}

std::optional<ForwardedChannel> ForwardQueue::Receiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    ForwardedChannel item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
}

boost::asio::awaitable<std::optional<ForwardedChannel>> ForwardQueue::Receiver::receive() {
    // Only this copy is used after a suspension, so the Receiver may go away meanwhile.
    const std::shared_ptr<State> state = state_;
    // Loops because a wake-up can be stale: an item sent and taken at once, without waiting,
    // leaves its wake-up in the slot, and the next call wakes, finds nothing and waits again.
    while (state) {
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone) co_return std::nullopt;
            // Items come before the senders' flag: with two queued when the last sender goes, two
            // calls still return them and the third returns nothing.
            if (!state->items.empty()) {
                ForwardedChannel item = std::move(state->items.front());
                state->items.pop_front();
                co_return item;
            }
            if (state->senders_gone) co_return std::nullopt;
        }
        // The lock is released before suspending, or senders would block on it meanwhile. A
        // wake-up sent between the unlock and this wait is kept in the channel's one slot, so it
        // is not missed.
        auto wait = state->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec] = co_await std::move(wait);
        // The wait ends with an error when the Receiver's destructor closes the channel, or when
        // it is cancelled.
        if (ec) co_return std::nullopt;
    }
    co_return std::nullopt;
}

RemoteForwardTable::RemoteForwardTable() {
    // A per-table random seed keeps peers from choosing colliding keys.
    std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
    std::uint64_t seed = 0;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
        std::memcpy(&seed, bytes.data(), bytes.size());
    }
    // The hasher belongs to the map, so the seed must be in place before the first insert.
    forwards_ = std::unordered_map<ForwardKey, ForwardQueue::Sender, ForwardKeyHash>(
        0, ForwardKeyHash(seed));
}

std::size_t ForwardKeyHash::operator()(const ForwardKey& k) const {
    std::string bytes = k.host;
    bytes.push_back('\xFF');
    // Low byte first: port 8080 (0x1F90) appends 0x90, then 0x1F.
    bytes.push_back(static_cast<char>(k.port & 0xFFU));
    bytes.push_back(static_cast<char>(k.port >> 8U));
    const std::size_t h = std::hash<std::string>{}(bytes);
    return h ^ (seed + 0x9E3779B97F4A7C15ULL + (h << 6U) + (h >> 2U));
}

// The latest registration of a key wins. The replaced sender is destroyed after the unlock,
// because the end of its last copy runs ~Life, which takes the queue's mutex and wakes its
// receiver.
void RemoteForwardTable::register_forward(ForwardKey key, ForwardQueue::Sender sender) {
    std::optional<ForwardQueue::Sender> replaced;
    {
        std::lock_guard lock(mutex_);
        // Passes `sender` as a copy, so it is still whole for the assignment below when the key
        // exists.
        auto [it, inserted] = forwards_.try_emplace(std::move(key), sender);
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(sender);
        }
    }
}

void RemoteForwardTable::remove_forward(const ForwardKey& key) {
    // Declared before the lock so that it is destroyed after the unlock; swapping the two lines
    // would run ~Life under the table's mutex. An unknown key changes nothing.
    std::optional<ForwardQueue::Sender> removed;
    std::lock_guard lock(mutex_);
    auto it = forwards_.find(key);
    if (it == forwards_.end()) return;
    removed = std::move(it->second);
    forwards_.erase(it);
}

std::optional<ForwardQueue::Sender> RemoteForwardTable::find(const ForwardKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = forwards_.find(key);
    if (it == forwards_.end()) return std::nullopt;
    // A copy, which stays usable if the forward is removed meanwhile; until it is gone, the
    // receiver does not see its senders as ended.
    return it->second;
}

// Without a table the handler makes an empty one, so on_forwarded_channel can use it without a
// null check.
ClientHandler::ClientHandler(std::string host, std::uint16_t port, config::HostOptions options,
                             std::shared_ptr<key::HopPrompter> prompt,
                             std::shared_ptr<RemoteForwardTable> remote_forwards)
    : host_(std::move(host)),
      port_(port),
      options_(std::move(options)),
      prompt_(std::move(prompt)),
      remote_forwards_(remote_forwards ? std::move(remote_forwards)
                                       : std::make_shared<RemoteForwardTable>()) {}

boost::asio::awaitable<HostKeyVerdict> ClientHandler::on_host_key(PublicKey key) {
    // The awaitable is made in its own statement: g++ 12 mishandles temporaries inside an
    // awaited expression.
    auto verify =
        key::verify_host_key(key::VerifyInput{host_, port_, options_, prompt_}, std::move(key));
    auto result = co_await std::move(verify);
    // An error in the check itself gives Failure; a completed check gives Accept for true and
    // Reject for false.
    if (!result) {
        TLOG_WARN(kLogTarget, "host key verify failed: {}", result.error().to_string());
        co_return HostKeyVerdict::Failure;
    }
    co_return *result ? HostKeyVerdict::Accept : HostKeyVerdict::Reject;
}

// Without a prompter the banner is dropped, and a failed delivery is only logged: neither affects
// the connection.
void ClientHandler::on_banner(std::string_view text) {
    if (!prompt_) return;
    if (auto sent = prompt_->notify_banner(text); !sent) {
        TLOG_WARN(kLogTarget, "ssh `{}` send banner failed: {}", prompt_->prompt_id(),
                  sent.error());
    }
}

boost::asio::awaitable<void> ClientHandler::on_forwarded_channel(
    std::unique_ptr<ForwardedChannelHandle> channel, std::string connected_address,
    std::uint32_t connected_port, std::string originator_address, std::uint32_t originator_port) {
    // SSH carries ports as 32-bit numbers; the low 16 bits are kept, which leaves every valid port
    // up to 65535 unchanged.
    const ForwardKey key{connected_address, static_cast<std::uint16_t>(connected_port & 0xFFFFU)};
    std::optional<ForwardQueue::Sender> sender = remote_forwards_->find(key);
    if (!sender) {
        TLOG_WARN(kLogTarget, "no registered forward for `{}:{}`, closing", connected_address,
                  connected_port);
        if (channel) {
            auto close = channel->close();
            auto closed = co_await std::move(close);
            if (!closed) {
                TLOG_WARN(kLogTarget, "close stray forwarded channel failed: {}", closed.error());
            }
        }
        co_return;
    }
    ForwardedChannel item{std::move(originator_address),
                          static_cast<std::uint16_t>(originator_port & 0xFFFFU),
                          std::move(channel)};
    // On success the queue owns the channel and `item` is left moved-from.
    if (!sender->send(item)) {
        TLOG_WARN(kLogTarget, "forward task gone for `{}:{}`, channel dropped", connected_address,
                  connected_port);
        // `item` and its channel are released here, without the orderly close.
    }
}

}  // namespace tolvarin::conn::ssh
