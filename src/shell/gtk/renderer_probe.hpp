// Whether a web view's renderer (its WebKit web process) still works. A renderer is dead when
// WebKitGTK reported that its web process ended, or when it does not run a trivial script
// within a bound: a crashed or hung page can never answer the user, so callers that wait for
// the page (the close guard) let go of it instead. Main thread only.
#pragma once

#include <chrono>

typedef struct _WebKitWebView WebKitWebView;

namespace tolvarin::shell::gtk {

// Starts following `view`'s web process: its end marks the view, a page committed later (which
// runs in a new web process) clears the mark. The mark lives on the view and goes with it.
// Call once per view, before it loads its first page.
void watch_renderer(WebKitWebView* view);

// True while the view is marked: its web process ended and no page has committed since.
[[nodiscard]] bool renderer_terminated(WebKitWebView* view);

// False when the view is marked, or when it does not answer the script "void 0" within `bound`
// (an answer of any kind, value or script error, counts as alive). The default main context
// runs while it waits, at most `bound`, so other sources of the loop are dispatched meanwhile.
// A null view has no renderer to prove dead: true.
[[nodiscard]] bool probe_view_renderer(WebKitWebView* view, std::chrono::milliseconds bound);

}  // namespace tolvarin::shell::gtk
