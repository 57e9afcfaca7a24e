// The registry of running monitors: one entry per monitor identifier, the stop signal that
// monitor_stop sends, and the done flag it waits on. The monitor commands register and
// signal; each run's MonitorTaskGuard removes its own entry and raises its flag at the end.
//
// Threads: MonitorManager and its table may be used from any thread; the table's mutex is
// held only for short steps (check and insert, look-up and take, the guard's cleanup) and
// never across a wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "exec/monitor/sampler.hpp"

namespace tolvarin::exec::monitor {

enum class MonitorMode { Ssh, Pty };

// "Ssh" / "Pty", as log lines write the mode.
[[nodiscard]] std::string_view mode_log_name(MonitorMode mode);
// "ssh" / "pty", as the page writes it; none for any other text.
[[nodiscard]] std::optional<MonitorMode> parse_mode(std::string_view text);

// 1 to 128 bytes, each an ASCII letter, digit, '-', '.', ':' or '_'.
[[nodiscard]] bool is_monitor_id(std::string_view id);
inline constexpr std::size_t kMaxMonitorIdBytes = 128;

// A watched boolean that starts false: one sender raises it, any number of receivers wait for
// it. A receiver learns when the sender went away without raising it.
class DoneFlag {
    struct State;

  public:
    class Receiver {
      public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // True once the flag is raised (at once when it already is); false when the sender
        // went away first, or the wait was cancelled.
        [[nodiscard]] boost::asio::awaitable<bool> wait_true() const;
        [[nodiscard]] bool is_true() const;

      private:
        std::shared_ptr<State> state_;
    };

    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { drop(); }
        // Raises the flag and wakes every waiter.
        void raise();
        // Goes away (the receivers' waits end); raising afterwards does nothing.
        void drop();

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make();
};

// The shared marker of one run; compared by address, never by content.
struct RunToken {};

using StopSender = core::OneShot<bool>::Sender;
using StopReceiver = core::OneShot<bool>::Receiver;

struct MonitorTask {
    std::optional<StopSender> stop;
    std::shared_ptr<const RunToken> token;
    DoneFlag::Receiver done;
};

struct MonitorTable {
    std::mutex mutex;
    std::map<std::string, MonitorTask, std::less<>> tasks;
};

// The waits of a monitor run. The defaults are the product's; tests shorten them.
struct MonitorLimits {
    // Until the exec request has gone out.
    std::chrono::steady_clock::duration exec_send = std::chrono::seconds(10);
    // Until the server answers the exec request (or ends the stream).
    std::chrono::steady_clock::duration acknowledgement = std::chrono::seconds(10);
    // Output still taken after the first end of file or exit status.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(2);
    // Each teardown step: the KILL signal, the close.
    std::chrono::steady_clock::duration teardown_step = std::chrono::seconds(2);
    // Between two local samples.
    std::chrono::steady_clock::duration sample_period = std::chrono::seconds(2);
    // Where the local sampler reads the kernel's tables.
    std::filesystem::path proc_root = "/proc";
    // The measurement, run on the blocking pool: sample_local unless a test scripts one.
    std::function<SampleResult(MonitorCollector)> sample;
};

// Managed state: the table of running monitors and the limits every new run copies.
struct MonitorManager {
    std::shared_ptr<MonitorTable> tasks = std::make_shared<MonitorTable>();
    MonitorLimits limits{};
};

// What a registration hands to the run it starts.
struct Registration {
    StopReceiver stop;
    std::shared_ptr<const RunToken> token;
    DoneFlag::Sender done;
};

// Inserts a new entry under `id` with a fresh stop channel, token and done flag, or none when
// the id is taken (the running entry is left alone). The check and the insert happen under
// one hold of the lock.
[[nodiscard]] std::optional<Registration> register_task(MonitorTable& table, std::string_view id,
                                                        const boost::asio::any_io_executor& ex);

// Takes the entry's stop sender out and signals it (only the first caller finds one) and
// gives a new receiver of its done flag; none when there is no entry.
[[nodiscard]] std::optional<DoneFlag::Receiver> signal_stop(MonitorTable& table,
                                                            std::string_view id);

// The end-of-run cleanup, run when the guard is released for any reason (also when the run's
// frame is destroyed without finishing): removes the entry under its id only when the entry
// carries this run's token, and raises this run's done flag while still holding the lock.
class MonitorTaskGuard {
  public:
    MonitorTaskGuard() = default;  // guards nothing
    MonitorTaskGuard(std::string id, std::shared_ptr<MonitorTable> table,
                     std::shared_ptr<const RunToken> token, DoneFlag::Sender done)
        : id_(std::move(id)),
          table_(std::move(table)),
          token_(std::move(token)),
          done_(std::move(done)) {}
    MonitorTaskGuard(MonitorTaskGuard&&) noexcept = default;
    MonitorTaskGuard& operator=(MonitorTaskGuard&&) = delete;
    MonitorTaskGuard(const MonitorTaskGuard&) = delete;
    MonitorTaskGuard& operator=(const MonitorTaskGuard&) = delete;
    ~MonitorTaskGuard() { release(); }

    // Runs the cleanup now; later calls do nothing.
    void release();

  private:
    std::string id_;
    std::shared_ptr<MonitorTable> table_;
    std::shared_ptr<const RunToken> token_;
    DoneFlag::Sender done_;
};

}  // namespace tolvarin::exec::monitor
