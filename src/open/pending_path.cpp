#include "open/pending_path.hpp"

#include <mutex>
#include <utility>

namespace tolvarin::open {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_pending;

}  // namespace

void set_pending_open_path(std::string path) {
    std::lock_guard lock(g_mutex);
    g_pending = std::move(path);
}

std::optional<std::string> take_pending_open_path() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_pending, std::nullopt);
}

}  // namespace tolvarin::open
