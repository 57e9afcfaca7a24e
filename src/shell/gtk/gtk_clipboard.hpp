// The desktop's clipboard on GTK 3: the CLIPBOARD selection through GtkClipboard.
//
// Threads: GTK may only be touched on the main thread (the default GLib main context), so
// every operation posts its work there and waits at most two seconds for the answer; the
// requests themselves are asynchronous, so the main loop never blocks on another program.
// Called on the main thread itself, an operation fails rather than wait for itself.
#pragma once

#include <memory>

#include "platform/clipboard.hpp"

namespace tolvarin::shell::gtk {

// Main thread, after GTK is initialised: watches the selection's owner from now on.
[[nodiscard]] std::shared_ptr<platform::Clipboard> make_gtk_clipboard();

}  // namespace tolvarin::shell::gtk
