// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "util/update/update_commands.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "util/store/store.hpp"
#include "util/transfer/transfer_event.hpp"
#include "util/update/update_proxy.hpp"

namespace tolvarin::util::update {
namespace {

namespace fs = std::filesystem;
using command::CommandCall;
using command::CommandError;
using command::CommandResult;

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::update";

CommandError step_failure(std::string_view step, std::string_view text) {
    return CommandError::internal_error(fmt::format("{}: {}", step, text));
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return args;
    std::string current;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    std::fclose(f);
    return args;
}

// A new process of `exe` with our arguments and environment (platform::start_successor); then
// this process ends.
[[noreturn]] void spawn_and_exit(const fs::path& exe, const std::vector<std::string>& args) {
    if (auto started = platform::start_successor(exe, args); !started) {
        TLOG_ERROR(kTarget, "restart: cannot start {}: {}", exe.string(),
                   std::strerror(started.error().code));
        log::flush();
        std::_Exit(1);
    }
    std::_Exit(0);
}

std::mutex& restart_mutex() {
    static std::mutex m;
    return m;
}
RestartLauncher& launcher_value() {
    static RestartLauncher l;
    return l;
}
std::function<void()>& release_value() {
    static std::function<void()> r;
    return r;
}

boost::asio::awaitable<CommandResult> update_check(std::shared_ptr<CommandCall> call) {
    auto slot = call->state<PendingUpdateSlot>();
    auto store = call->try_state<store::Store>();
    auto job1 = runtime::run_blocking([store]() -> std::optional<std::string> {
        if (!store) return std::nullopt;
        return updater_proxy_url(*store);
    });
    const std::optional<std::string> proxy = co_await std::move(job1);
    if (proxy) TLOG_INFO(kTarget, "update proxy: {}", without_credentials(*proxy));
    const UpdaterConfig config = slot->config();
    if (auto built = endpoint_url(config); !built)
        co_return std::unexpected(step_failure("build updater", built.error()));
    auto job2 = runtime::run_blocking([config, proxy] { return check_update(config, proxy); });
    auto checked = co_await std::move(job2);
    if (!checked) co_return std::unexpected(step_failure("check update", checked.error()));
    if (!*checked) {
        TLOG_INFO(kTarget, "no available update");
        slot->replace(std::nullopt);
        co_return shell::OrderedJson(nullptr);
    }
    const Update& u = **checked;
    TLOG_INFO(kTarget, "need update, current: {}, target: {}", u.current, u.version);
    shell::OrderedJson answer = shell::OrderedJson::object();
    answer["current"] = u.current;
    answer["target"] = u.version;
    answer["description"] = u.notes.value_or("");
    slot->replace(std::move(*checked));
    co_return answer;
}

// The download's progress as the page sees it; the callbacks run on the downloading thread.
struct Progress {
    shell::Channel ch;
    bool started = false;
    std::uint64_t total = 0;
};

boost::asio::awaitable<CommandResult> update_install(std::shared_ptr<CommandCall> call,
                                                     shell::Channel ch) {
    auto taken = call->state<PendingUpdateSlot>()->take();
    if (!taken) co_return std::unexpected(CommandError::not_found("no available update"));
    auto places = install_places();
    if (!places) co_return std::unexpected(step_failure("download and install", places.error()));
    auto progress = std::make_shared<Progress>();
    progress->ch = std::move(ch);
    DownloadCallbacks callbacks;
    callbacks.on_chunk = [progress](std::size_t length, std::optional<std::uint64_t> total) {
        if (!progress->started) {
            TLOG_INFO(kTarget, "start download update package, content len: {}",
                      total ? fmt::format("Some({})", *total) : std::string("None"));
            (void)TransferEvent{TransferEvent::Started{total}}.send(progress->ch);
            progress->started = true;
        }
        progress->total += length;
        (void)TransferEvent{TransferEvent::Progress{progress->total}}.send(progress->ch);
    };
    callbacks.on_finish = [progress] {
        TLOG_INFO(kTarget, "update package download finished");
        (void)TransferEvent{TransferEvent::Finished{}}.send(progress->ch);
    };
    auto job = runtime::run_blocking([update = std::move(*taken), callbacks, where = *places] {
        return download_and_install(update, callbacks, where);
    });
    auto installed = co_await std::move(job);
    if (!installed)
        co_return std::unexpected(step_failure("download and install", installed.error()));
    co_return shell::OrderedJson(nullptr);
}

// The ordinary exit path (the run-event handlers flush the store and drain the log), then the
// new process. In the program this never returns, so the call is never answered.
CommandResult update_restart(CommandCall& call) {
    call.app().exit_now(0);
    RestartLauncher launcher;
    std::function<void()> release;
    {
        std::lock_guard lock(restart_mutex());
        launcher = launcher_value();
        release = release_value();
    }
    if (release) release();
    if (!launcher) spawn_and_exit(restart_executable(), own_arguments());
    launcher(restart_executable(), own_arguments());
    return shell::OrderedJson(nullptr);
}

}  // namespace

void PendingUpdateSlot::replace(std::optional<Update> update) {
    std::optional<Update> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(update_, std::move(update));
}

std::optional<Update> PendingUpdateSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(update_, std::nullopt);
}

bool PendingUpdateSlot::holds() const {
    std::lock_guard lock(mutex_);
    return update_.has_value();
}

void set_restart_launcher(RestartLauncher launcher) {
    std::lock_guard lock(restart_mutex());
    launcher_value() = std::move(launcher);
}

void set_restart_release(std::function<void()> release) {
    std::lock_guard lock(restart_mutex());
    release_value() = std::move(release);
}

void declare_commands(command::Registry& r) {
    r.add(command::task("update_check", command::logged(kTarget), &update_check));
    r.add(command::task("update_install", command::logged(kTarget), &update_install,
                        command::channel("ch")));
    r.add(command::at_once("update_restart", command::entry_logged(kTarget), &update_restart));
}

}  // namespace tolvarin::util::update
