// WebKitGTK's run-time version query.
#include "platform/webview_version.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace tolvarin::platform {

std::string webview_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

}  // namespace tolvarin::platform
