// The version of the system web view (WebKitGTK here), as the start banner shows it.
#pragma once

#include <string>

namespace tolvarin::platform {

// "MAJOR.MINOR.MICRO" of the WebKitGTK library the process runs with (not the one it was built
// against). Needs no GTK initialisation.
[[nodiscard]] std::string webview_version();

}  // namespace tolvarin::platform
