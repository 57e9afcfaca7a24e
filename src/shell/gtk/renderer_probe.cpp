#include "shell/gtk/renderer_probe.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "util/log.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::shell::gtk";
constexpr const char* kTerminatedKey = "tolvarin-renderer-terminated";
constexpr const char* kProbeScript = "void 0";
// After an error answer, at most this many pending sources run so that a termination report
// already queued behind it is seen.
constexpr int kDrainLimit = 64;

std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "terminated on request";
    }
    return "ended";
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    g_object_set_data(G_OBJECT(view), kTerminatedKey, GINT_TO_POINTER(1));
    TLOG_WARN(kTarget, "the web process of a page {}", reason_text(reason));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), kTerminatedKey, nullptr);
}

// Shared by the waiting probe and the script's completion, which may come after the probe gave
// up (or never, for a renderer that stays hung until the view goes).
struct ProbeOutcome {
    bool answered = false;
    bool failed = false;
};

struct PendingProbe {
    std::shared_ptr<ProbeOutcome> outcome;
};

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingProbe> pending(static_cast<PendingProbe*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    pending->outcome->answered = true;
    pending->outcome->failed = error != nullptr;
    g_clear_error(&error);
}

struct ViewRef {
    explicit ViewRef(WebKitWebView* v) : view(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
    ~ViewRef() { g_object_unref(view); }
    ViewRef(const ViewRef&) = delete;
    ViewRef& operator=(const ViewRef&) = delete;
    WebKitWebView* view;
};

struct Cancellable {
    Cancellable() : value(g_cancellable_new()) {}
    ~Cancellable() { g_object_unref(value); }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    GCancellable* value;
};

// A one-shot timer on the default context that marks `fired`; removed when it did not fire.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds bound)
        : source_(g_timeout_add(static_cast<guint>(bound.count()), &Deadline::fire, this)) {}
    ~Deadline() {
        if (!fired_) g_source_remove(source_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    [[nodiscard]] bool passed() const { return fired_; }

private:
    static gboolean fire(gpointer data) {
        static_cast<Deadline*>(data)->fired_ = true;
        return G_SOURCE_REMOVE;
    }
    guint source_;
    bool fired_ = false;
};

}  // namespace

void watch_renderer(WebKitWebView* view) {
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

bool renderer_terminated(WebKitWebView* view) {
    return view != nullptr && g_object_get_data(G_OBJECT(view), kTerminatedKey) != nullptr;
}

bool probe_view_renderer(WebKitWebView* view, std::chrono::milliseconds bound) {
    if (view == nullptr) return true;
    if (renderer_terminated(view)) return false;
    // The loop runs below: whatever it dispatches may close the window and drop the view.
    const ViewRef keep(view);
    const Cancellable cancel;
    auto outcome = std::make_shared<ProbeOutcome>();
    webkit_web_view_evaluate_javascript(view, kProbeScript, -1, nullptr, nullptr, cancel.value,
                                        &on_probe_done, new PendingProbe{outcome});
    GMainContext* context = g_main_context_default();
    {
        const Deadline deadline(bound);
        const auto limit = std::chrono::steady_clock::now() + bound;
        while (!outcome->answered && !renderer_terminated(view) && !deadline.passed() &&
               std::chrono::steady_clock::now() < limit) {
            g_main_context_iteration(context, TRUE);
        }
    }
    if (!outcome->answered) {
        g_cancellable_cancel(cancel.value);
        return false;
    }
    if (outcome->failed) {
        // "void 0" cannot throw: an error comes from the delivery, often just ahead of the
        // report that the web process ended.
        for (int i = 0; i < kDrainLimit && g_main_context_pending(context); ++i) {
            g_main_context_iteration(context, FALSE);
        }
    }
    return !renderer_terminated(view);
}

}  // namespace tolvarin::shell::gtk
