#include "term/core/session_output.hpp"

#include <utility>

#include "core/log.hpp"
#include "term/core/log_target.hpp"
#include "term/core/ready_marker.hpp"

namespace tolvarin::term {

boost::asio::awaitable<std::optional<Recorder>> begin_session_output(
    shell::Channel channel, std::string label, std::string key,
    std::optional<std::string> record_path, std::uint64_t columns, std::uint64_t rows) {
    if (auto sent = send_ready_marker(channel, key); sent) {
        TLOG_INFO(kTermLogTarget, "{} ready marker sent", label);
    } else {
        TLOG_WARN(kTermLogTarget, "{} ready marker send failed: {}", label, sent.error());
    }
    if (!record_path) co_return std::nullopt;
    auto recorder = co_await Recorder::open(*record_path, columns, rows);
    if (!recorder) {
        TLOG_ERROR(kTermLogTarget, "{} failed to create record file `{}`: {}", label, *record_path,
                   recorder.error().to_string());
        co_return std::nullopt;
    }
    co_return std::move(*recorder);
}

}  // namespace tolvarin::term
