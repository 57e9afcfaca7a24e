#include "util/update/updater.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fd_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/owned_fd.hpp"
#include "platform/unique_file.hpp"
#include "pure/url.hpp"
#include "util/http/http_client.hpp"
#include "util/update/minisign.hpp"
#include "util/update/version.hpp"
#include "util/zip/zip.hpp"

#ifndef TOLVARIN_UPDATE_ENDPOINT
#error "TOLVARIN_UPDATE_ENDPOINT must be defined by the build"
#endif
#ifndef TOLVARIN_UPDATE_PUBKEY
#error "TOLVARIN_UPDATE_PUBKEY must be defined by the build"
#endif

namespace tolvarin::util::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTargetName = "linux";
// A manifest is a few hundred bytes; anything beyond this is not one of ours.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The package's root folder and its executable inside it.
constexpr std::string_view kPackageRoot = "tolvarin";
constexpr std::string_view kExecutableName = "tolvarin";
// The receive buffer of package downloads (libcurl's maximum is 10 MiB).
constexpr long kDownloadBuffer = 256 * 1024;

std::mutex& installed_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& installed_value() {
    static std::optional<fs::path> v;
    return v;
}

std::string machine_arch() {
    struct utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

// Percent-encodes all but the URL Standard's unreserved characters, so that a value cannot
// change the query's shape.
std::string query_value(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::optional<http::ProxyRoute> route_of(const std::optional<std::string>& proxy) {
    // No bypass list: once a proxy is chosen, every request of the updater uses it.
    if (!proxy) return std::nullopt;
    return http::ProxyRoute{*proxy, std::nullopt, std::nullopt, ""};
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxManifestBytes) return 0;
    body->append(data, n);
    return n;
}

std::expected<std::string, std::string> text_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::unexpected(fmt::format("bad manifest: `{}` must be a string", key));
    return it->get<std::string>();
}

// The package's file name: the last segment of its URL's path, before any query.
std::optional<std::string> file_name_of(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed || !parsed->host()) return std::nullopt;
    std::string_view rest = url;
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string name(rest.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

std::expected<std::optional<Update>, std::string> read_manifest(const UpdaterConfig& config,
                                                                const std::string& body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(std::string("bad manifest: not a JSON object"));
    auto version = text_member(j, "version");
    if (!version) return std::unexpected(version.error());
    auto url = text_member(j, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = text_member(j, "signature");
    if (!signature) return std::unexpected(signature.error());
    std::optional<std::string> notes;
    if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return std::unexpected(std::string("bad manifest: `notes` must be a string"));
        notes = it->get<std::string>();
    }
    const auto offered = parse_version(*version);
    if (!offered)
        return std::unexpected(fmt::format("bad manifest: `{}` is not a version", *version));
    const auto running = parse_version(config.version);
    if (!running)
        return std::unexpected(
            fmt::format("the running version `{}` is not a version", config.version));
    // Only a newer version is an update: a server cannot move the program back.
    if (compare(*offered, *running) != std::strong_ordering::greater) return std::nullopt;
    auto file_name = file_name_of(*url);
    if (!file_name) return std::unexpected(std::string("bad manifest: `url` names no file"));
    // The signed file name must carry the offered version (see download_and_install).
    if (file_name->find(*version) == std::string::npos)
        return std::unexpected(
            std::string("bad manifest: the package's file name does not carry its version"));
    Update u;
    u.current = config.version;
    u.version = std::move(*version);
    u.notes = std::move(notes);
    u.url = std::move(*url);
    u.file_name = std::move(*file_name);
    u.signature = std::move(*signature);
    u.public_key = config.public_key;
    return std::optional<Update>(std::move(u));
}

// The downloaded package: a private file removed when the object goes.
struct PackageFile {
    fs::path path;
    platform::OwnedFd file;
    PackageFile() = default;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile() {
        file.reset();
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    return {};
}

// BLAKE2b of the package as it lands in its file, on a thread of its own, so that hashing runs
// beside the download instead of after it. It reads back what was written (from the page
// cache); finish() waits for the rest.
class BackgroundHasher {
  public:
    // Reads `file`, which must outlive the hasher.
    explicit BackgroundHasher(const platform::OwnedFd& file)
        : file_(file), thread_([this] { run(); }) {}
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;
    ~BackgroundHasher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        more_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // `written` bytes of the file are there to hash. Called by the one downloading thread.
    // The thread is woken once per kHashBlock, not per piece: a wake-up for every 16 KiB
    // record cost a futex call on both sides and kept the two threads in lockstep.
    void advance(std::uint64_t written) {
        written_.store(written, std::memory_order_release);
        if (written - signalled_ < kHashBlock) return;
        signalled_ = written;
        {
            // Taken so that the store above cannot slip between the thread's check and its
            // sleep.
            std::lock_guard lock(mutex_);
        }
        more_.notify_one();
    }

    // The digest of all bytes announced, or the read error's text.
    std::expected<std::array<std::uint8_t, kBlake2b512Size>, std::string> finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        more_.notify_one();
        thread_.join();
        if (!error_.empty()) return std::unexpected(error_);
        return hash_.finish();
    }

  private:
    void run() {
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        std::uint64_t hashed = 0;
        for (;;) {
            std::uint64_t until = 0;
            {
                std::unique_lock lock(mutex_);
                more_.wait(lock, [&] {
                    return stop_ || finishing_ || written_.load(std::memory_order_acquire) > hashed;
                });
                if (stop_) return;
                until = written_.load(std::memory_order_acquire);
                if (until == hashed && finishing_) return;
            }
            // The written bytes are hashed where they lie in the page cache: a mapping, not a
            // copy, since this thread is the slower of the two on a fast link.
            while (hashed < until) {
                const std::uint64_t from = hashed - hashed % page;
                const std::uint64_t to = std::min(until, from + kHashWindow);
                const auto length = static_cast<std::size_t>(to - from);
                struct stat st{};
                if (::fstat(file_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < to) {
                    error_ = std::string("read back the package: short file");
                    return;
                }
                void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file_.get(),
                                   static_cast<off_t>(from));
                if (map == MAP_FAILED) {
                    error_ = fmt::format("read back the package: {}", std::strerror(errno));
                    return;
                }
                ::madvise(map, length, MADV_SEQUENTIAL);
                const auto* bytes = static_cast<const std::uint8_t*>(map);
                hash_.update({bytes + (hashed - from), static_cast<std::size_t>(to - hashed)});
                ::munmap(map, length);
                hashed = to;
            }
        }
    }

    static constexpr std::size_t kHashBlock = 1024 * 1024;
    // The most of the file mapped at once for hashing.
    static constexpr std::uint64_t kHashWindow = 8 * 1024 * 1024;
    const platform::OwnedFd& file_;
    Blake2b512 hash_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::atomic<std::uint64_t> written_{0};
    std::uint64_t signalled_ = 0;  // the downloading thread's own: written_ at the last wake-up
    bool finishing_ = false;
    bool stop_ = false;
    std::string error_;   // written by the thread, read after it ended
    std::thread thread_;  // last: it starts once everything above exists
};

struct Download {
    const platform::OwnedFd* file = nullptr;
    std::uint64_t received = 0;
    bool started = false;
    bool refused_status = false;
    bool too_large = false;
    int write_error = 0;                 // the errno of a failed write
    BackgroundHasher* hasher = nullptr;  // the prehashed form only
    const DownloadCallbacks* callbacks = nullptr;
    CURL* easy = nullptr;
};

size_t write_package(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    if (!d->started) {
        long status = 0;
        curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            d->refused_status = true;
            return 0;
        }
        d->started = true;
    }
    if (d->received + n > kMaxPackageBytes) {
        d->too_large = true;
        return 0;
    }
    // The pieces land one after the other, each where the last one ended.
    const auto piece = std::as_bytes(std::span(data, n));
    if (auto w = platform::write_all_at(d->file->get(), piece, d->received); !w) {
        d->write_error = w.error().code;
        return 0;
    }
    d->received += n;
    if (d->hasher != nullptr) d->hasher->advance(d->received);
    if (d->callbacks->on_chunk) {
        curl_off_t length = -1;
        curl_easy_getinfo(d->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        d->callbacks->on_chunk(n, total);
    }
    return n;
}

// Verifies the legacy form over the whole file, mapped read-only.
std::expected<void, std::string> verify_mapped(const PublicKey& key, const Signature& sig, int fd,
                                               std::uint64_t size) {
    if (size == 0) return verify(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return std::unexpected(fmt::format("map the package: {}", std::strerror(errno)));
    auto r = verify(key, sig, {static_cast<const std::uint8_t*>(map), size});
    ::munmap(map, size);
    return r;
}

std::expected<void, std::string> switch_current(const fs::path& app_data,
                                                const std::string& version) {
    const fs::path current = app_data / "current";
    const std::string target = (fs::path("versions") / version).string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path tmp = app_data / fmt::format(".current-{}-{}", ::getpid(), attempt);
        if (::symlink(target.c_str(), tmp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("link {}: {}", tmp.string(), std::strerror(errno)));
        }
        // rename(2) replaces the old link in one step: `current` is never missing.
        if (::rename(tmp.c_str(), current.c_str()) != 0) {
            const int e = errno;
            ::unlink(tmp.c_str());
            return std::unexpected(
                fmt::format("switch {}: {}", current.string(), std::strerror(e)));
        }
        return {};
    }
    return std::unexpected(std::string("too many temporary links exist"));
}

std::expected<void, std::string> unpack(const Update& u, const PackageFile& pkg,
                                        const fs::path& app_data) {
    const fs::path versions = app_data / "versions";
    if (auto made = make_private_dir(versions); !made) return made;
    const fs::path target = versions / u.version;
    auto unzipped =
        zip::unzip_blocking(target.string(), std::string(kPackageRoot), pkg.path.string(), false);
    if (!unzipped) return std::unexpected(fmt::format("unpack: {}", unzipped.error().to_string()));
    const fs::path exe = target / kExecutableName;
    struct stat st{};
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(target, ec);
        return std::unexpected(
            fmt::format("the package holds no executable {}/{}", kPackageRoot, kExecutableName));
    }
    if (::chmod(exe.c_str(), 0755) != 0)
        return std::unexpected(fmt::format("chmod {}: {}", exe.string(), std::strerror(errno)));
    if (auto switched = switch_current(app_data, u.version); !switched) return switched;
    std::lock_guard lock(installed_mutex());
    installed_value() = exe;
    return {};
}

}  // namespace

UpdaterConfig build_config() {
    return UpdaterConfig{TOLVARIN_UPDATE_ENDPOINT, TOLVARIN_UPDATE_PUBKEY, TOLVARIN_VERSION,
                         std::string(kTargetName), machine_arch()};
}

std::expected<std::string, std::string> endpoint_url(const UpdaterConfig& config) {
    std::string url = config.endpoint;
    replace_all(url, "{{target}}", query_value(config.target));
    replace_all(url, "{{arch}}", query_value(config.arch));
    replace_all(url, "{{current_version}}", query_value(config.version));
    auto parsed = Url::parse(url);
    if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty())
        return std::unexpected(std::string("the update endpoint is not an HTTPS URL"));
    return url;
}

std::expected<std::optional<Update>, std::string> check_update(
    const UpdaterConfig& config, const std::optional<std::string>& proxy) {
    auto url = endpoint_url(config);
    if (!url) return std::unexpected(url.error());
    char errbuf[CURL_ERROR_SIZE];
    auto easy = http::new_easy(*url, errbuf);
    if (!easy) return std::unexpected(std::string("cannot make an HTTP request"));
    http::apply_proxy(easy.get(), route_of(proxy));
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(easy.get());
    if (rc != CURLE_OK) {
        if (rc == CURLE_WRITE_ERROR)
            return std::unexpected(
                fmt::format("the manifest is larger than {} bytes", kMaxManifestBytes));
        return std::unexpected(http::describe_failure(rc, errbuf, ""));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 204) return std::optional<Update>();
    if (status != 200)
        return std::unexpected(
            fmt::format("the update server answered {}", http::status_text(status)));
    auto update = read_manifest(config, body);
    if (!update) return std::unexpected(update.error());
    if (*update) (*update)->proxy = proxy;
    return update;
}

std::expected<InstallPlaces, std::string> install_places() {
    auto cache = platform::xdg_base(platform::XdgBase::Cache);
    auto data = platform::xdg_base(platform::XdgBase::Data);
    if (!cache || !data)
        return std::unexpected(std::string("no home directory for the update's files"));
    return InstallPlaces{*cache / platform::kAppId / "updates", *data / platform::kAppId};
}

std::expected<void, std::string> download_and_install(const Update& update,
                                                      const DownloadCallbacks& callbacks,
                                                      const InstallPlaces& places) {
    // Key and signature first: without them nothing is worth downloading.
    if (update.public_key.empty())
        return std::unexpected(std::string("no update public key is built into this program"));
    auto key = parse_public_key(update.public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(update.signature);
    if (!sig) return std::unexpected(sig.error());

    if (auto made = make_private_dir(places.downloads); !made) return made;
    PackageFile pkg;
    auto made = platform::create_unique_file(places.downloads / (update.file_name + "."));
    if (!made)
        return std::unexpected(
            fmt::format("{}: {}", made.error().operation, std::strerror(made.error().code)));
    pkg.path = std::move(made->path);
    pkg.file = std::move(made->fd);

    char errbuf[CURL_ERROR_SIZE];
    auto easy = http::new_easy(update.url, errbuf);
    if (!easy) return std::unexpected(std::string("cannot make an HTTP request"));
    http::apply_proxy(easy.get(), route_of(update.proxy));
    std::optional<BackgroundHasher> hasher;
    if (sig->prehashed) hasher.emplace(pkg.file);
    Download d;
    d.file = &pkg.file;
    d.hasher = hasher ? &*hasher : nullptr;
    d.callbacks = &callbacks;
    d.easy = easy.get();
    // Larger pieces than libcurl's 16 KiB default: fewer writes, hash calls and messages.
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kDownloadBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &write_package);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &d);
    const CURLcode rc = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (d.refused_status || (rc == CURLE_OK && (status < 200 || status > 299)))
        return std::unexpected(
            fmt::format("Download request failed with status: {}", http::status_text(status)));
    if (d.too_large)
        return std::unexpected(
            fmt::format("the package is larger than {} bytes", kMaxPackageBytes));
    if (d.write_error != 0)
        return std::unexpected(
            fmt::format("write {}: {}", pkg.path.string(), std::strerror(d.write_error)));
    if (rc != CURLE_OK) return std::unexpected(http::describe_failure(rc, errbuf, ""));
    if (callbacks.on_finish) callbacks.on_finish();

    // Nothing is unpacked before all of these hold.
    if (hasher) {
        const auto digest = hasher->finish();
        if (!digest) return std::unexpected(digest.error());
        if (auto ok = verify(*key, *sig, *digest); !ok) return ok;
    } else if (auto ok = verify_mapped(*key, *sig, pkg.file.get(), d.received); !ok) {
        return ok;
    }
    // The signed file name carries the version: an older signed package served under a newer
    // version's name does not pass.
    const auto signed_name = trusted_field(sig->trusted_comment, "file");
    if (!signed_name || *signed_name != update.file_name)
        return std::unexpected(
            fmt::format("the signature is for another file than {}", update.file_name));
    return unpack(update, pkg, places.app_data);
}

std::optional<fs::path> installed_executable() {
    std::lock_guard lock(installed_mutex());
    return installed_value();
}

fs::path restart_executable() {
    if (auto installed = installed_executable()) return *installed;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "/proc/self/exe";
    return self;
}

}  // namespace tolvarin::util::update
