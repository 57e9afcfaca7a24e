#include "platform/opener.hpp"

#include <gio/gio.h>

namespace tolvarin::platform {

std::expected<void, std::string> open_with_default_handler(std::string_view url) {
    std::string text(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) != 0) return {};
    std::string message = error != nullptr ? error->message : "no handler";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
}

}  // namespace tolvarin::platform
