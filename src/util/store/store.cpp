// The settings store: loading, the automatic save on its own small thread, atomic saves and
// the keeping of an unreadable data.bin.
#include "util/store/store.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "shell/shell.hpp"

namespace tolvarin::util::store {
namespace {

// Keeps a map of JSON values in memory and writes it whole to one file, either on request or after
// a quiet period. open loads the file and then starts the autosave thread; set and remove change
// the map under mutex_, call the listener, then push back a deadline that autosave_loop waits on.
// Explicit and automatic saves meet in save_locked, which first moves an unreadable old file
// aside. The map, the listener and the deadline each have their own lock, and no method holds two
// of them at once.
constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::store";
// data.bin holds sealed secrets and the salt: only its owner reads it.
constexpr mode_t kStoreFileMode = 0600;

// Reads data.bin; nothing when it is missing, unreadable or not a JSON object.
enum class LoadOutcome { Missing, Loaded, Unreadable };
// Fills `out` only after the whole document has parsed as an object, so any other outcome leaves
// it as it was.
LoadOutcome load(const std::filesystem::path& path, std::map<std::string, Json, std::less<>>& out) {
    std::error_code ec;
    // When the check itself fails, the file may well exist. Reporting Unreadable rather than
    // Missing makes the first save try to keep it.
    if (!std::filesystem::exists(path, ec))
        return ec ? LoadOutcome::Unreadable : LoadOutcome::Missing;
    std::ifstream in(path, std::ios::binary);
    if (!in) return LoadOutcome::Unreadable;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return LoadOutcome::Unreadable;
    auto doc = core::parse_json(buf.view());
    if (!doc) {
        TLOG_WARN(kTarget, "the store file {} is not readable: {}", path.string(),
                  doc.error().text);
        return LoadOutcome::Unreadable;
    }
    // Valid JSON of another kind, such as an array, also counts as unreadable, so it is kept aside
    // and not simply replaced.
    if (!doc->is_object()) return LoadOutcome::Unreadable;
    for (auto it = doc->begin(); it != doc->end(); ++it)
        out.emplace(it.key(), std::move(it.value()));
    return LoadOutcome::Loaded;
}

// data.bin.corrupt, or data.bin.corrupt-<UTC time> when that name is taken.
std::filesystem::path corrupt_name(const std::filesystem::path& path) {
    std::filesystem::path plain = path;
    plain += ".corrupt";
    std::error_code ec;
    if (!std::filesystem::exists(plain, ec)) return plain;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The stamp has one-second resolution, so a counter follows when it is taken too: first
    // .corrupt-<stamp>, then .corrupt-<stamp>-1, then -2. The name has to be free because the
    // rename in save_locked would replace an existing file.
    for (int n = 0;; ++n) {
        std::filesystem::path candidate = plain;
        candidate += n == 0 ? fmt::format("-{}", stamp) : fmt::format("-{}-{}", stamp, n);
        if (!std::filesystem::exists(candidate, ec)) return candidate;
    }
}

}  // namespace

std::expected<std::filesystem::path, StoreError> resolve_store_path() {
    // Only an absolute $HOME counts, and the password database is not asked.
    auto base = platform::xdg_base(platform::XdgBase::Data,
                                   {.absolute_only = true, .password_database = false});
    if (!base) {
        return std::unexpected(
            StoreError{"no data directory: neither XDG_DATA_HOME nor HOME is set"});
    }
    return *base / kAppIdentifier / kStoreFileName;
}

Store::Store(std::filesystem::path path, Options options)
    : path_(std::move(path)),
      autosave_delay_(options.autosave_delay),
      listener_(std::move(options.on_change)) {}

std::expected<std::shared_ptr<Store>, StoreError> Store::open(std::filesystem::path path,
                                                              Options options) {
    if (path.empty()) return std::unexpected(StoreError{"store path is empty"});
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return std::unexpected(
            StoreError{fmt::format("store path {} is a directory", path.string())});
    const bool autosave = options.autosave_delay.count() > 0;
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Store> store(new Store(std::move(path), std::move(options)));
    platform::remove_stale_temp_files(store->path_);
    // A missing file leaves the flag false: there is nothing to keep.
    store->keep_unreadable_file_ = load(store->path_, store->entries_) == LoadOutcome::Unreadable;
    if (autosave)
        store->autosave_thread_ =
            std::jthread([raw = store.get()](std::stop_token stop) { raw->autosave_loop(stop); });
    return store;
}

// A deadline still waiting is dropped, but a write already under way is finished, since join waits
// for it. Joining here keeps the thread from touching members that are being destroyed.
Store::~Store() {
    if (autosave_thread_.joinable()) {
        autosave_thread_.request_stop();
        autosave_cv_.notify_all();
        autosave_thread_.join();
    }
}

std::optional<Json> Store::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void Store::set(std::string key, Json value) {
    std::optional<Json> copy;
    {
        std::lock_guard lock(mutex_);
        // Copied before the value is moved into the map, because the listener needs it after the
        // lock is gone.
        copy = value;
        entries_.insert_or_assign(key, std::move(value));
    }
    // Called with mutex_ released: the mutex is not recursive, so a listener that reads the store
    // would otherwise deadlock.
    notify(key, copy);
    schedule_autosave();
}

bool Store::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        entries_.erase(it);
    }
    notify(std::string(key), std::nullopt);
    schedule_autosave();
    return true;
}

std::expected<void, StoreError> Store::save() {
    {
        std::lock_guard lock(autosave_mutex_);
        // Cancelled before the write, not after. A change landing during the write then sets a new
        // deadline that survives; clearing afterwards could erase it and leave that change
        // unsaved.
        autosave_due_.reset();
    }
    std::lock_guard lock(mutex_);
    return save_locked();
}

// The caller must hold mutex_, which guards both entries_ and keep_unreadable_file_.
std::expected<void, StoreError> Store::save_locked() {
    std::string text;
    // dump() throws on strings that are not valid UTF-8. The text is complete before any file is
    // touched, so such a value cannot damage data.bin.
    try {
        Json doc = Json::object();
        for (const auto& [k, v] : entries_) doc[k] = v;
        text = doc.dump();
    } catch (const Json::exception& e) {
        return std::unexpected(StoreError{fmt::format("serialize store: {}", e.what())});
    }
    if (keep_unreadable_file_) {
        // Move the old file aside first: the user may want back what it held.
        std::error_code ec;
        if (std::filesystem::exists(path_, ec)) {
            const auto aside = corrupt_name(path_);
            std::filesystem::rename(path_, aside, ec);
            // Returning before the flag is cleared means the old file is not overwritten and the
            // next save tries the move again.
            if (ec)
                return std::unexpected(
                    StoreError{fmt::format("keep unreadable store {} as {}: {}", path_.string(),
                                           aside.string(), ec.message())});
            TLOG_WARN(kTarget, "the store file could not be read at start; kept it as {}",
                      aside.string());
        }
        keep_unreadable_file_ = false;
    }
    auto written = platform::write_file_atomically(path_, text, kStoreFileMode);
    if (!written)
        return std::unexpected(StoreError{fmt::format("save store: {}", written.error())});
    return {};
}

void Store::flush() {
    auto saved = save();
    if (!saved) TLOG_ERROR(kTarget, "save at exit failed: {}", saved.error().to_string());
}

// A notify that has already taken its copy may still call the previous listener after this
// returns.
void Store::set_change_listener(ChangeListener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

void Store::notify(const std::string& key, const std::optional<Json>& value) {
    ChangeListener listener;
    {
        std::lock_guard lock(listener_mutex_);
        // Copied so that the call runs without listener_mutex_; a listener may then replace itself
        // or take its time without blocking others.
        listener = listener_;
    }
    if (listener) listener(key, value);
}

void Store::schedule_autosave() {
    // With a delay of zero or less, open starts no thread and nothing is scheduled.
    if (!autosave_thread_.joinable()) return;
    {
        std::lock_guard lock(autosave_mutex_);
        // Each change restarts the wait. With a delay of 100 ms, changes at 0, 60 and 120 ms move
        // the deadline to 100, 160 and 220 ms and cause one write at 220. Changes that keep coming
        // faster than the delay keep postponing it.
        autosave_due_ = std::chrono::steady_clock::now() + autosave_delay_;
    }
    autosave_cv_.notify_all();
}

// Alternates between waiting for a deadline to appear and waiting for it to pass. Both waits
// release autosave_mutex_ and also end on a stop request.
void Store::autosave_loop(std::stop_token stop) {
    std::unique_lock lock(autosave_mutex_);
    while (!stop.stop_requested()) {
        if (!autosave_due_) {
            autosave_cv_.wait(lock, stop, [&] { return autosave_due_.has_value(); });
            continue;
        }
        const auto due = *autosave_due_;
        // Wakes early when a change moves the deadline or a save cancels it.
        if (autosave_cv_.wait_until(lock, stop, due, [&] { return autosave_due_ != due; }))
            continue;
        if (stop.stop_requested()) break;
        // Cleared while still locked, so a change made during the write below sets a fresh
        // deadline and gets its own save.
        autosave_due_.reset();
        // Released before mutex_ is taken, so schedule_autosave does not have to wait for the
        // disk.
        lock.unlock();
        {
            std::lock_guard map_lock(mutex_);
            (void)save_locked();  // errors of the automatic save are ignored by design
        }
        lock.lock();
    }
}

Store::ChangeListener change_event_emitter(shell::App& app, std::filesystem::path store_path) {
    // The listener holds a bare pointer, so `app` must outlive every store that uses it.
    return [app = &app, path = store_path.string()](const std::string& key,
                                                    const std::optional<Json>& value) {
        shell::OrderedJson payload;
        payload["path"] = path;
        payload["key"] = key;
        payload["value"] = value ? shell::OrderedJson(*value) : shell::OrderedJson(nullptr);
        // Tells a stored JSON null (value null, exists true) from a deleted key (value null,
        // exists false).
        payload["exists"] = value.has_value();
        app->emit("store://change", payload);
    };
}

}  // namespace tolvarin::util::store
