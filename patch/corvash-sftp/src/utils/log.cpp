// The installable log handler.
#include "corvash/sftp/log.hpp"

#include <memory>
#include <mutex>

namespace corvash::sftp {

namespace {
std::mutex g_mutex;
std::shared_ptr<const LogHandler> g_handler;
}  // namespace

void set_log_handler(LogHandler handler) {
    auto next = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_handler = std::move(next);
}

namespace detail {
void log(LogLevel level, std::string_view target, std::string_view message) {
    std::shared_ptr<const LogHandler> h;
    {
        std::lock_guard lock(g_mutex);
        h = g_handler;
    }
    // Called outside the lock, so a slow handler holds up no other logging thread.
    if (h) (*h)(level, target, message);
}
}  // namespace detail

}  // namespace corvash::sftp
