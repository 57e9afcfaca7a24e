// update_check, update_install and update_restart, and the pending-update slot they share.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/declaration.hpp"
#include "util/update/updater.hpp"

namespace tolvarin::util::update {

// The update that the last check found, until an installation takes it. Holds the updater's
// configuration, so tests register a slot with their own endpoint and key. The lock is held
// only to replace or take the content, never across network work.
class PendingUpdateSlot {
  public:
    explicit PendingUpdateSlot(UpdaterConfig config) : config_(std::move(config)) {}

    [[nodiscard]] const UpdaterConfig& config() const { return config_; }
    // Drops what the slot held and keeps `update` (nothing: the slot is empty).
    void replace(std::optional<Update> update);
    // The content, leaving the slot empty.
    [[nodiscard]] std::optional<Update> take();
    [[nodiscard]] bool holds() const;

  private:
    const UpdaterConfig config_;
    mutable std::mutex mutex_;
    std::optional<Update> update_;
};

// What update_restart does after the ordinary exit path: start `exe` with `args` (argv[0]
// first) as a new process and end this one. The default (also after setting an empty one)
// never returns; tests record instead.
using RestartLauncher =
    std::function<void(const std::filesystem::path& exe, const std::vector<std::string>& args)>;
void set_restart_launcher(RestartLauncher launcher);
// Called right before the launch, to give up what the new process must take over (the
// single-instance lock and its socket).
void set_restart_release(std::function<void()> release);

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::update
