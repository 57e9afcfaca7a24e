// The I/O actor: one reading and one writing coroutine over the session's transport.
// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/io_actor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;

PduReceiver::~PduReceiver() {
    if (!ch_) return;
    // A sender waiting for room learns at once that nobody reads any more.
    ch_->close();
    // close() only refuses later sends; it takes cancel() to complete one already waiting, so that
    // send() returns false.
    ch_->cancel();
}

asio::awaitable<std::optional<PduResult>> PduReceiver::recv() {
    auto [ec, value] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    // A closed and drained channel and a cancelled wait both end up here, so a caller that may
    // cancel the wait has to check its own cancellation state to tell them apart.
    if (ec) co_return std::nullopt;
    co_return std::move(value);
}

// An empty channel and a closed, drained one both give none, so polling alone can't detect the
// end; recv() can.
std::optional<PduResult> PduReceiver::try_recv() {
    std::optional<PduResult> out;
    (void)ch_->try_receive([&](boost::system::error_code ec, PduResult r) {
        if (!ec) out = std::move(r);
    });
    return out;
}

PduSender::~PduSender() {
    // Results still buffered stay readable after the close; a receiver already waiting on the
    // empty channel is woken with an error.
    if (ch_) ch_->close();
}

asio::awaitable<bool> PduSender::send(PduResult result) {
    auto [ec] = co_await ch_->async_send(boost::system::error_code{}, std::move(result),
                                         asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

std::pair<PduSender, PduReceiver> make_pdu_channel(const asio::any_io_executor& ex,
                                                   std::size_t capacity) {
    auto ch = std::make_shared<detail::PduChannel>(ex, capacity);
    return {PduSender{ch}, PduReceiver{ch}};
}

WriteQueueSender::WriteQueueSender(std::shared_ptr<detail::WriteQueueState> s)
    : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    // A count of zero means the queue is closed, so copies add to it too. A move leaves it alone:
    // the source's state_ becomes null and its destructor returns early.
    ++state_->senders;
}

WriteQueueSender::WriteQueueSender(const WriteQueueSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

WriteQueueSender::~WriteQueueSender() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    // The actor may be asleep on an empty queue and would otherwise not notice that the count fell
    // to zero.
    if (last) state_->notify();
}

bool WriteQueueSender::push(std::vector<std::uint8_t> bytes) const {
    {
        std::lock_guard lock(state_->mutex);
        // Tested under the mutex that guards the final clear, so nothing can be queued after it.
        // True means queued, not written: an actor that ends early drops the rest.
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(bytes));
    }
    state_->notify();
    return true;
}

WriteQueueReceiver::~WriteQueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
}

std::pair<WriteQueueSender, WriteQueueReceiver> make_write_queue(const asio::any_io_executor& ex) {
    auto s = std::make_shared<detail::WriteQueueState>(ex);
    return {WriteQueueSender{s}, WriteQueueReceiver{s}};
}

namespace {

// A plain bool without a lock: it relies on both coroutines running on one executor that never
// runs them at the same time.
struct ActorShared {
    bool receiver_gone = false;
};

// Forwards frames until the receiver is gone, the actor stops it, or a read fails: that
// error is forwarded once and reading ends there (a dead stream would only repeat it).
asio::awaitable<void> read_side(tessel::async::Framed& framed, PduSender& pdus, ActorShared& shared,
                                detail::WriteQueueState& writes) {
    for (;;) {
        auto result = co_await framed.read_pdu();
        const auto cs = co_await asio::this_coro::cancellation_state;
        // Once the actor has stopped the reader, the result is dropped, so an abort the actor
        // caused itself is not forwarded as a read error.
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        const bool failed = !result.has_value();
        if (!co_await pdus.send(std::move(result))) {
            // Set before the notify, so that the writing loop finds it when it wakes.
            shared.receiver_gone = true;
            writes.notify();
            co_return;
        }
        if (failed) co_return;
    }
}

}  // namespace

asio::awaitable<void> io_actor(std::unique_ptr<tessel::async::Framed> framed,
                               std::string session_id, PduSender pdus, WriteQueueReceiver writes) {
    auto ex = co_await asio::this_coro::executor;
    auto& queue = *writes.state();
    ActorShared shared;
    asio::cancellation_signal stop_reader;
    // Room for one signal lets the reader finish long before the actor waits for it, for example
    // after a read error: try_send stores the signal and the final receive picks it up.
    auto reader_done =
        std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
            ex, 1);
    // The handler ignores the exception but signals on any end of the reader, or the final wait
    // would hang. By default co_spawn lets only terminal cancellation through, hence the type
    // emitted below.
    asio::co_spawn(
        ex, read_side(*framed, pdus, shared, queue),
        asio::bind_cancellation_slot(stop_reader.slot(), [reader_done](const std::exception_ptr&) {
            reader_done->try_send(boost::system::error_code{});
        }));

    for (;;) {
        std::optional<std::vector<std::uint8_t>> item;
        bool closed = false;
        {
            std::lock_guard lock(queue.mutex);
            if (!queue.items.empty()) {
                item = std::move(queue.items.front());
                queue.items.pop_front();
            }
            // Read under the same lock as the pop. With two items left and no senders, closed is
            // true in three passes: the first two write and continue, the third has no item and
            // ends the loop.
            closed = queue.senders == 0;
        }
        // Comes before the write, so an item just popped is dropped when the session no longer
        // reads.
        if (shared.receiver_gone) break;
        if (item) {
            // The mutex is already released here, so push() never blocks on a slow write; item
            // owns the bytes until the write completes.
            auto written = co_await framed->write_all(*item);
            if (!written) {
                TLOG_WARN(IO_ACTOR_TARGET, "io actor: write failed, id: {}, err: {}", session_id,
                          written.error().to_string_alternate());
                break;
            }
            continue;
        }
        // Closing takes effect once the queue is empty: what was queued is written first.
        if (closed) break;
        (void)co_await queue.wake.wait();
    }

    // The reader borrows the transport and the PDU sender: wait for it to let go.
    stop_reader.emit(asio::cancellation_type::terminal);
    (void)co_await reader_done->async_receive(asio::as_tuple(asio::use_awaitable));
    {
        // Does the work of ~WriteQueueReceiver early, so pushes are refused before the actor
        // returns and not only once its parameters are destroyed.
        std::lock_guard lock(queue.mutex);
        queue.receiver_gone = true;
        queue.items.clear();
    }
}

}  // namespace tolvarin::rdp::session
