// The settings store: one persistent map from text keys to JSON values, kept in memory and
// written as a whole to "data.bin" in the application data directory. Shared by the page's
// commands, the secret store and the proxy settings; registered as managed state (Store).
//
// File handling beyond the plain "write the map": a save writes a temporary file beside
// data.bin, flushes it to disk and renames it over data.bin, so that a crash during a save
// leaves either the old or the new store, never half of one. A data.bin that cannot be read
// or parsed when the store opens is moved aside (data.bin.corrupt, or a timestamped name when
// that exists) before the first save would overwrite it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace tolvarin::shell {
class App;
}

namespace tolvarin::util::store {

using Json = nlohmann::json;

// The store's display-text error: what failed, on which path, and the system's reason.
struct StoreError {
    std::string message;
    [[nodiscard]] const std::string& to_string() const { return message; }
};

// The application's identifier, which names its data directory.
inline constexpr std::string_view kAppIdentifier = "com.tolvarin-desktop.app";
inline constexpr std::string_view kStoreFileName = "data.bin";

// $XDG_DATA_HOME/com.tolvarin-desktop.app/data.bin, or ~/.local/share/... when XDG_DATA_HOME
// is unset or not absolute. Fails only when neither variable gives a home.
[[nodiscard]] std::expected<std::filesystem::path, StoreError> resolve_store_path();

// Thread-safety: every member may be called from any thread. One lock guards the map; save()
// writes the file while holding it, so readers wait for a save in progress.
class Store {
  public:
    // Called after a change with the key and its new value (nothing after a delete), outside
    // the store's lock, on the thread that made the change.
    using ChangeListener =
        std::function<void(const std::string& key, const std::optional<Json>& value)>;

    struct Options {
        // The automatic save runs this long after the last change; zero turns it off.
        std::chrono::milliseconds autosave_delay{100};
        ChangeListener on_change;
    };

    // Opens the store of `path`, loading the file when it exists. A missing, unreadable or
    // unparsable file gives an empty store without any report (see the header note for what
    // happens to an unparsable one). Fails only when `path` cannot name a store file (empty,
    // or an existing directory).
    [[nodiscard]] static std::expected<std::shared_ptr<Store>, StoreError> open(
        std::filesystem::path path, Options options);
    [[nodiscard]] static std::expected<std::shared_ptr<Store>, StoreError> open(
        std::filesystem::path path) {
        return open(std::move(path), Options{});
    }

    // Stops the automatic save without saving; the exit path calls flush() first.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // A copy of the value under `key` (compared byte for byte), or nothing.
    [[nodiscard]] std::optional<Json> get(std::string_view key) const;
    // Inserts or replaces, notifies and schedules the automatic save. Cannot fail.
    void set(std::string key, Json value);
    // Removes `key`; true when it was present (only then it notifies and schedules a save).
    bool remove(std::string_view key);

    // Cancels a pending automatic save and writes the whole store now, creating the directory
    // when it is missing. On failure the map is unchanged in memory and data.bin is untouched.
    [[nodiscard]] std::expected<void, StoreError> save();
    // The save at exit: like save(), but a failure is only logged, so that exit goes on.
    void flush();

    // Sets the listener after opening (the setup hook binds it to the shell's events).
    void set_change_listener(ChangeListener listener);

  private:
    Store(std::filesystem::path path, Options options);
    void schedule_autosave();
    void autosave_loop(std::stop_token stop);
    [[nodiscard]] std::expected<void, StoreError> save_locked();
    void notify(const std::string& key, const std::optional<Json>& value);

    const std::filesystem::path path_;
    const std::chrono::milliseconds autosave_delay_;

    mutable std::mutex mutex_;  // the map and the corrupt-file note
    std::map<std::string, Json, std::less<>> entries_;
    // Set when data.bin could not be loaded: it is moved aside before it would be replaced.
    bool keep_unreadable_file_ = false;

    std::mutex listener_mutex_;
    ChangeListener listener_;

    // The pending automatic save, behind its own lock.
    std::mutex autosave_mutex_;
    std::condition_variable_any autosave_cv_;
    std::optional<std::chrono::steady_clock::time_point> autosave_due_;
    std::jthread autosave_thread_;
};

// A change listener that emits the shell event "store://change" with
// {"path": <data.bin path>, "key": <key>, "value": <value or null>, "exists": <bool>}.
[[nodiscard]] Store::ChangeListener change_event_emitter(shell::App& app,
                                                         std::filesystem::path store_path);

}  // namespace tolvarin::util::store
