// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/remote_remove.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command/call.hpp"
#include "core/wake_token.hpp"
#include "corvash/sftp/error.hpp"

namespace tolvarin::file::sftp {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Result = std::expected<void, RemoveError>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A counting semaphore: a permit is a slot of a bounded channel, taken by sending into it
// and given back by receiving from it.
using PermitChannel = asio::experimental::concurrent_channel<void(error_code)>;

class Limiter {
  public:
    Limiter(asio::any_io_executor ex, std::size_t permits) : slots_(std::move(ex), permits) {}
    // False when the wait was cancelled.
    asio::awaitable<bool> acquire() {
        auto [ec] = co_await slots_.async_send(error_code{}, kAsTuple);
        co_return !ec;
    }
    void release() {
        (void)slots_.try_receive([](error_code) {});
    }

  private:
    PermitChannel slots_;
};

// One permit held for a scope.
class Permit {
  public:
    explicit Permit(std::shared_ptr<Limiter> l) : limiter_(std::move(l)) {}
    Permit(Permit&& o) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (limiter_) limiter_->release();
    }

  private:
    std::shared_ptr<Limiter> limiter_;
};

struct Shared {
    std::shared_ptr<corvash::sftp::SftpSession> session;
    std::shared_ptr<Limiter> removals;
    std::shared_ptr<Limiter> listings;
};

RemoveError error_of(std::string context, const corvash::sftp::client::Error& e) {
    return RemoveError{{std::move(context), corvash::sftp::client::to_string(e)}};
}

// The children of one directory job: each runs as its own task with its own cancellation
// signal, and reports to the job's inbox when it ends.
class TaskSet {
  public:
    // Every child posts exactly once. The results wait in a queue of their own, not in a
    // channel's buffer, so that one posted while join()'s wait is being cancelled stays there
    // for the next wait.
    struct Inbox {
        explicit Inbox(const asio::any_io_executor& ex) : wake(ex) {}
        void post(Result r) {
            {
                std::lock_guard lock(mutex);
                results.push_back(std::move(r));
            }
            wake.notify();
        }
        std::optional<Result> take() {
            std::lock_guard lock(mutex);
            if (results.empty()) return std::nullopt;
            Result r = std::move(results.front());
            results.pop_front();
            return r;
        }
        std::mutex mutex;
        std::deque<Result> results;
        core::WakeToken wake;
    };

    explicit TaskSet(asio::any_io_executor ex) : ex_(ex), inbox_(std::make_shared<Inbox>(ex)) {}

    void spawn(asio::awaitable<Result> task) {
        signals_.emplace_back();
        ++running_;
        auto inbox = inbox_;
        asio::co_spawn(ex_, std::move(task),
                       asio::bind_cancellation_slot(
                           signals_.back().slot(), [inbox](std::exception_ptr e, Result r) {
                               if (e) {
                                   std::string what = "task failed";
                                   try {
                                       std::rethrow_exception(e);
                                   } catch (const std::exception& x) {
                                       what = x.what();
                                   } catch (...) {
                                   }
                                   r = std::unexpected(RemoveError{{"wait join_set", what}});
                               }
                               inbox->post(std::move(r));
                           }));
    }

    // The first failure among the children that have already ended; never waits.
    std::optional<RemoveError> collect_finished() {
        std::optional<RemoveError> failed;
        while (running_ > 0) {
            auto r = inbox_->take();
            if (!r) break;
            --running_;
            if (!*r && !failed) failed = std::move(r->error());
        }
        return failed;
    }

    // Waits for every child; the first failure (children still running are cancelled).
    asio::awaitable<std::optional<RemoveError>> join() {
        std::optional<RemoveError> failed;
        while (running_ > 0) {
            auto r = inbox_->take();
            if (!r) {
                const bool woken = co_await inbox_->wake.wait();
                if (!woken) {
                    // Our own wait was cancelled: stop the children, then still wait for them.
                    if (!failed) failed = RemoveError{{"wait join_set", "cancelled"}};
                    cancel();
                }
                continue;
            }
            --running_;
            if (!*r && !failed) {
                failed = std::move(r->error());
                cancel();
            }
        }
        co_return failed;
    }

    void cancel() {
        for (auto& s : signals_) s.emit(asio::cancellation_type::terminal);
    }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<Inbox> inbox_;
    std::deque<asio::cancellation_signal> signals_;
    std::size_t running_ = 0;
};

// `permit` is held until the removal has its reply.
asio::awaitable<Result> remove_one_file(Shared shared, std::string path, Permit permit) {
    const Permit held = std::move(permit);
    co_await asio::this_coro::throw_if_cancelled(false);
    auto removing = shared.session->remove(path);
    auto removed = co_await std::move(removing);
    if (!removed)
        co_return std::unexpected(error_of(fmt::format("remove file: {}", path), removed.error()));
    co_return Result{};
}

bool unsafe_name(const std::string& name) {
    return name.empty() || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

// `path` without the slashes that end it ("/" stays "/"): a trailing slash would make the
// server resolve a link before it answers.
std::string without_trailing_slashes(const std::string& path) {
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return path;
    return path.substr(0, last + 1);
}

bool is_link(const corvash::sftp::FileAttributes& attrs) {
    return attrs.permissions && (*attrs.permissions & 0170000) == 0120000;
}

asio::awaitable<Result> remove_dir_job(Shared shared, std::string path) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    // Every directory, the given one included, is looked at with lstat before it is listed:
    // opening a link to a folder would list (and empty) the folder it points to, outside the
    // tree. A link is removed as a link. A server that lists entries with what their links
    // point to is caught here too.
    {
        const std::string own = without_trailing_slashes(path);
        auto looking = shared.session->lstat(own);
        auto looked = co_await std::move(looking);
        if (!looked)
            co_return std::unexpected(error_of(fmt::format("read dir: {}", path), looked.error()));
        if (is_link(*looked)) {
            auto unlinking = shared.session->remove(own);
            auto unlinked = co_await std::move(unlinking);
            if (!unlinked)
                co_return std::unexpected(
                    error_of(fmt::format("remove file: {}", own), unlinked.error()));
            co_return Result{};
        }
    }
    corvash::sftp::ReadDir listing;
    {
        if (!co_await shared.listings->acquire()) {
            co_return std::unexpected(
                RemoveError{{fmt::format("read dir: {}", path), "cancelled"}});
        }
        Permit held(shared.listings);
        auto reading = shared.session->list_directory(path);
        auto listed = co_await std::move(reading);
        if (!listed)
            co_return std::unexpected(error_of(fmt::format("read dir: {}", path), listed.error()));
        listing = std::move(*listed);
    }
    // The whole listing is checked before anything is removed: a hostile name fails the
    // directory before any request is built from the others either.
    std::vector<corvash::sftp::ReadDirEntry> entries;
    while (auto e = listing.next_entry()) {
        if (unsafe_name(e->name)) {
            co_return std::unexpected(RemoveError{
                {fmt::format("read dir: {}", path), fmt::format("entry name {} is not a plain name",
                                                                command::debug_quoted(e->name))}});
        }
        entries.push_back(std::move(*e));
    }
    TaskSet tasks(ex);
    for (auto& entry : entries) {
        if (auto failed = tasks.collect_finished()) {
            tasks.cancel();
            (void)co_await tasks.join();
            co_return std::unexpected(std::move(*failed));
        }
        std::string child = child_path(path, entry.name);
        const bool is_dir =
            entry.attrs.permissions && (*entry.attrs.permissions & 0170000) == 0040000;
        if (is_dir) {
            tasks.spawn(remove_dir_job(shared, std::move(child)));
            continue;
        }
        if (!co_await shared.removals->acquire()) {
            tasks.cancel();
            (void)co_await tasks.join();
            co_return std::unexpected(
                RemoveError{{fmt::format("remove file: {}", child), "cancelled"}});
        }
        tasks.spawn(remove_one_file(shared, std::move(child), Permit(shared.removals)));
    }
    if (auto failed = co_await tasks.join()) co_return std::unexpected(std::move(*failed));
    auto removing = shared.session->rmdir(path);
    auto removed = co_await std::move(removing);
    if (!removed)
        co_return std::unexpected(error_of(fmt::format("remove dir: {}", path), removed.error()));
    co_return Result{};
}

}  // namespace

std::string RemoveError::to_string() const {
    std::string out;
    for (const auto& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

std::string child_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

asio::awaitable<std::expected<void, RemoveError>> remove_dir_all(
    std::shared_ptr<corvash::sftp::SftpSession> session, std::string path, RemoveLimits limits) {
    // Every level runs on one strand, so that a job's cancellation signals are emitted on
    // the executor of the tasks they reach.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    Shared shared{std::move(session), std::make_shared<Limiter>(strand, limits.remove_permits),
                  std::make_shared<Limiter>(strand, limits.list_permits)};
    // co_spawn hands a cancellation of this wait over to the walk on its strand.
    auto [thrown, result] = co_await asio::co_spawn(
        strand, remove_dir_job(std::move(shared), std::move(path)), kAsTuple);
    if (thrown) co_return std::unexpected(RemoveError{{"wait join_set", "task failed"}});
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return Result{};
}

}  // namespace tolvarin::file::sftp
