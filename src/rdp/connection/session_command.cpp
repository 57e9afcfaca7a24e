/*
 * Moves session commands from sender handles to one receiver through a shared CommandQueue. Items,
 * sender count and receiver flag change under its mutex; the wake follows once the lock is
 * released. A receiver checks the queue, sleeps on the wake token if it finds nothing, then checks
 * again, so a wake is a hint and not a promise of a command.
 */
#include "rdp/connection/session_command.hpp"

namespace tolvarin::rdp {

namespace asio = boost::asio;

SessionCommandSender::SessionCommandSender(std::shared_ptr<detail::CommandQueue> q)
    : queue_(std::move(q)) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

SessionCommandSender::SessionCommandSender(const SessionCommandSender& other)
    : SessionCommandSender(other.queue_) {}

SessionCommandSender& SessionCommandSender::operator=(const SessionCommandSender& other) {
    // The temporary is counted on the new queue; the move assignment then drops the old count and
    // leaves the temporary empty, so its destructor counts nothing.
    if (this != &other) *this = SessionCommandSender(other);
    return *this;
}

SessionCommandSender& SessionCommandSender::operator=(SessionCommandSender&& other) noexcept {
    if (this != &other) {
        // The old queue loses this sender first. The new one needs no increment, because the count
        // moves with the pointer.
        drop();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

SessionCommandSender::~SessionCommandSender() {
    drop();
}

void SessionCommandSender::drop() {
    if (!queue_) return;
    auto q = std::exchange(queue_, nullptr);
    {
        std::lock_guard lock(q->mutex);
        --q->senders;
    }
    // Wakes the receiver even though nothing was queued: if this was the last sender, it must find
    // the count at 0 and report closed.
    q->notify();
}

std::optional<SessionCommand> SessionCommandSender::send(SessionCommand command) const {
    if (!queue_) return command;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) return command;
        queue_->items.push_back(std::move(command));
    }
    queue_->notify();
    return std::nullopt;
}

SessionCommandReceiver& SessionCommandReceiver::operator=(SessionCommandReceiver&& other) noexcept {
    if (this != &other) {
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

SessionCommandReceiver::~SessionCommandReceiver() {
    close();
}

void SessionCommandReceiver::close() {
    if (!queue_) return;
    auto q = std::exchange(queue_, nullptr);
    std::deque<SessionCommand> dropped;
    {
        std::lock_guard lock(q->mutex);
        q->receiver_gone = true;
        dropped.swap(q->items);
    }
    // The reply slots close here, outside the lock: their waiters learn the session is gone.
}

SessionCommandReceiver::Polled SessionCommandReceiver::try_recv() {
    if (!queue_) return {std::nullopt, true};
    std::lock_guard lock(queue_->mutex);
    if (!queue_->items.empty()) {
        Polled p{std::move(queue_->items.front()), false};
        queue_->items.pop_front();
        return p;
    }
    // Reached only with no items left, so commands queued before the last sender went are still
    // delivered.
    return {std::nullopt, queue_->senders == 0};
}

bool SessionCommandReceiver::ready() const {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return !queue_->items.empty() || queue_->senders == 0;
}

asio::awaitable<void> SessionCommandReceiver::wait_ready() {
    // This copy keeps the queue and its wake token alive while the coroutine is suspended, even if
    // the receiver lets go of its own pointer.
    auto q = queue_;
    while (!ready()) {
        const bool woken = co_await q->wake.wait();
        if (!woken) co_return;
    }
}

asio::awaitable<std::optional<SessionCommand>> SessionCommandReceiver::recv() {
    auto q = queue_;
    for (;;) {
        auto polled = try_recv();
        if (polled.command) co_return std::move(polled.command);
        if (polled.closed || !q) co_return std::nullopt;
        const bool woken = co_await q->wake.wait();
        // A wait that ends without a wake gives none as well, the same answer as a closed channel.
        if (!woken) co_return std::nullopt;
    }
}

std::pair<SessionCommandSender, SessionCommandReceiver> make_command_channel(
    const asio::any_io_executor& ex) {
    auto q = std::make_shared<detail::CommandQueue>(ex);
    return {SessionCommandSender(q), SessionCommandReceiver(q)};
}

}  // namespace tolvarin::rdp
