// The completion waiter of a download session (see completion.hpp).
#include "rdp/clipboard/completion.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

using transfer::FileFailed;
using transfer::FilePending;
using transfer::TransferSession;
using transfer::TransferSessionId;

// Checks of the downloaded names, the first included.
constexpr int PRESENCE_ATTEMPTS = 5;

std::string sfx(const FileTransferContext& c) {
    return ", id: " + c.rdp_session_id;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

struct Progress {
    bool unfinished = false;
    std::chrono::steady_clock::time_point last_activity;
};

void send_unlock(const FileTransferContext& c, std::optional<std::uint32_t> clip_data_id) {
    if (!clip_data_id) return;
    if (auto r = c.events.unlock_clipboard_data(*clip_data_id); !r) {
        TLOG_WARN(DOWNLOAD_TARGET, "completion-waiter: failed to send UnlockClipboardData: {}{}",
                  r.error(), sfx(c));
    }
}

// Waits for a download notification after the count `seen` (at once when one came since), or
// `deadline`, whichever comes first.
boost::asio::awaitable<void> wait_until(const FileTransferContext& c, std::uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await (c.download_notify->wait_after(seen) ||
              timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

// The names of the session's files whose local entry is not there (yet).
std::vector<std::string> missing_names(
    const std::vector<std::pair<std::string, std::filesystem::path>>& entries) {
    std::vector<std::string> missing;
    for (const auto& [name, path] : entries) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            missing.push_back(name);
        }
    }
    return missing;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

}  // namespace

bool is_unfinished(const TransferSession& session) {
    if (session.kind != transfer::TransferKind::Download) return true;
    return std::any_of(session.files.begin(), session.files.end(), [](const auto& e) {
        const auto& f = e.second;
        return std::holds_alternative<FilePending>(f.status) && !f.is_directory &&
               f.size.value_or(1) > 0 && f.path.has_value();
    });
}

std::vector<std::filesystem::path> top_level_paths(const TransferSession& session,
                                                   const std::filesystem::path& session_dir) {
    std::vector<std::uint32_t> indexes;
    indexes.reserve(session.files.size());
    for (const auto& [index, file] : session.files) indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    std::vector<std::filesystem::path> out;
    std::set<std::filesystem::path> seen;
    for (const auto index : indexes) {
        const auto& file = session.files.at(index);
        if (!file.path) continue;
        const auto relative = file.path->lexically_relative(session_dir);
        if (relative.empty() || relative.begin() == relative.end()) continue;
        const std::filesystem::path first = *relative.begin();
        if (first == "." || first == "..") continue;
        auto top = session_dir / first;
        if (seen.insert(top).second) out.push_back(std::move(top));
    }
    return out;
}

boost::asio::awaitable<void> download_session_task(
    std::shared_ptr<const FileTransferContext> context, TransferSessionId session,
    std::optional<std::uint32_t> clip_data_id) {
    const auto& c = *context;
    const auto limit = c.settings.completion_idle_limit;
    for (;;) {
        // Taken before the look, so a file that completes in between is not missed.
        const std::uint64_t seen = c.download_notify->notified_count();
        Progress p;
        const bool present = c.manager->with_session(session, [&](const TransferSession& s) {
            p.unfinished = is_unfinished(s);
            p.last_activity = s.last_activity;
        });
        if (!present || !p.unfinished) break;
        // Counted from the last chunk, so a transfer that keeps moving is not cut off.
        const auto deadline = p.last_activity + limit;
        if (std::chrono::steady_clock::now() >= deadline) {
            TLOG_WARN(DOWNLOAD_TARGET, "Download timeout after {} for session {}{}",
                      seconds_text(limit), session.debug(), sfx(c));
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Skipping clipboard write: download did not complete in time (session {}){}",
                      session.value, sfx(c));
            send_unlock(c, clip_data_id);
            co_return;
        }
        co_await wait_until(c, seen, deadline);
    }

    bool failed = false;
    c.manager->with_session(session, [&](const TransferSession& s) {
        failed = std::any_of(s.files.begin(), s.files.end(), [](const auto& e) {
            return std::holds_alternative<FileFailed>(e.second.status);
        });
    });
    if (failed) {
        TLOG_WARN(DOWNLOAD_TARGET, "Session {} has failed files — skipping clipboard write{}",
                  session.debug(), sfx(c));
        send_unlock(c, clip_data_id);
        co_return;
    }
    auto dir = c.manager->session_dir(session);
    if (!dir) {
        TLOG_WARN(DOWNLOAD_TARGET, "Failed to get session directory: {}{}", dir.error().to_string(),
                  sfx(c));
        send_unlock(c, clip_data_id);
        co_return;
    }
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    std::vector<std::filesystem::path> tops;
    const bool present = c.manager->with_session(session, [&](const TransferSession& s) {
        for (const auto& [index, file] : s.files) {
            if (file.path) entries.emplace_back(file.name, *file.path);
        }
        tops = top_level_paths(s, *dir);
    });
    if (!present) {
        send_unlock(c, clip_data_id);
        co_return;
    }

    for (int attempt = 1;; ++attempt) {
        auto check = [&entries] { return missing_names(entries); };
        auto missing = co_await runtime::run_blocking(check);
        if (missing.empty()) break;
        if (attempt == PRESENCE_ATTEMPTS) {
            TLOG_WARN(DOWNLOAD_TARGET, "Files still missing after {} retries: {}{}",
                      PRESENCE_ATTEMPTS, quoted_list(missing), sfx(c));
            break;
        }
        co_await runtime::sleep_for(c.settings.presence_retry_delay);
    }

    auto resolve = [&tops] {
        std::vector<std::filesystem::path> out;
        for (const auto& t : tops) {
            std::error_code ec;
            auto canonical = std::filesystem::canonical(t, ec);
            if (!ec) out.push_back(std::move(canonical));
        }
        return out;
    };
    auto paths = co_await runtime::run_blocking(resolve);
    if (paths.empty()) {
        send_unlock(c, clip_data_id);
        co_return;
    }
    if (c.write_file_list) {
        auto write = [&c, &paths] { return c.write_file_list(paths); };
        auto written = co_await runtime::run_blocking(write);
        if (written.clear_error) {
            TLOG_WARN(DOWNLOAD_TARGET, "Failed to clear clipboard before writing file list: {}{}",
                      *written.clear_error, sfx(c));
        }
        if (written.set_error) {
            TLOG_WARN(DOWNLOAD_TARGET, "Failed to write file list to clipboard: {}{}",
                      *written.set_error, sfx(c));
        }
    }
    send_unlock(c, clip_data_id);
}

}  // namespace tolvarin::rdp::clipboard
