/*
 * Lets threads other than the GTK main thread read and write the desktop clipboard as plain
 * blocking calls. Each read or write packs its GTK work into a closure, posts it to the main loop
 * through wait(), and sleeps until the closure or a later GTK callback fills a shared Answer, or
 * the time limit passes. Reads go through request(), which fetches raw bytes for one target; those
 * are then parsed or decoded on the calling thread. Text and file lists are written through
 * publish(), which leaves a heap copy with GTK to serve later pastes, while images are handed to
 * GTK as a pixbuf. The main loop must be running for any of these to succeed.
 */
#include "shell/gtk/gtk_clipboard.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtk/gtk.h>

namespace tolvarin::shell::gtk {
namespace {

using platform::ClipboardError;
using platform::ClipboardImage;
using Bytes = std::vector<std::uint8_t>;

// Bounds one whole wait(): the time until the main loop picks up the work plus every round trip to
// the clipboard owner that the work makes.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// The same bound as the RDP image decoder: a small PNG cannot make us allocate gigabytes.
constexpr int kMaxImageSide = 16384;

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";

// One answer from the main thread to the caller that waits for it. Shared: a caller that gave
// up leaves the late answer to land here and be dropped.
template <class T>
struct Answer {
    // Guards value, which the main thread writes and the waiting caller reads.
    std::mutex mutex;
    std::condition_variable done;
    // Empty until the first answer; wait() uses has_value() as its wake-up condition, so a
    // spurious wake-up does no harm.
    std::optional<T> value;

    // Only the first answer counts. The value is set under the lock, so a caller about to sleep
    // either sees it already or is woken by the notify.
    void give(T v) {
        {
            std::lock_guard lock(mutex);
            if (!value) value = std::move(v);
        }
        done.notify_all();
    }
};

// Work that runs on the main thread and must see to it that give() is called, at once or from a
// later GTK callback. It holds the Answer by shared_ptr because the caller may have stopped
// waiting by then.
template <class T>
using Start = std::function<void(std::shared_ptr<Answer<T>>)>;

// Carries a std::function through GLib's untyped user pointer. The idle source owns it and frees
// it with delete_posted.
struct Posted {
    std::function<void()> run;
};

// Runs once: G_SOURCE_REMOVE drops the source, and GLib then calls delete_posted.
gboolean run_posted(gpointer data) {
    static_cast<Posted*>(data)->run();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// What a requested target came back with: nothing when the owner does not offer it.
using Received = std::optional<Bytes>;

// The content this program offers, by target; text targets are answered from `text`.
struct Offer {
    std::map<GdkAtom, Bytes> targets;
    // An engaged but empty string is still offered as text; only nullopt means no text.
    std::optional<std::string> text;
};

// GTK calls this on each paste, possibly long after the write returned. An exact match in targets
// wins; any other target can only be a text one, which GTK converts to the encoding asked for.
// When neither applies, data stays unset and the requester gets nothing.
void offer_get(GtkClipboard*, GtkSelectionData* data, guint /*info*/, gpointer user) {
    auto* offer = static_cast<Offer*>(user);
    const GdkAtom target = gtk_selection_data_get_target(data);
    if (auto it = offer->targets.find(target); it != offer->targets.end()) {
        // 8 is the unit size in bits: the content is a plain byte sequence, so no byte order
        // applies.
        gtk_selection_data_set(data, target, 8, it->second.data(),
                               static_cast<gint>(it->second.size()));
        return;
    }
    if (offer->text)
        gtk_selection_data_set_text(data, offer->text->data(),
                                    static_cast<gint>(offer->text->size()));
}

// GTK calls this when the content is replaced or cleared, which ends the life of the copy made in
// publish().
void offer_clear(GtkClipboard*, gpointer user) {
    delete static_cast<Offer*>(user);
}

struct SizeCheck {
    bool too_large = false;
};

// Runs when the PNG header has been read but before the pixels are allocated, the last moment at
// which the size can still be changed. A side of 16384 passes, 16385 does not; at the limit an
// RGBA image takes 16384 * 16384 * 4 bytes, which is 1 GiB.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
    if (width > kMaxImageSide || height > kMaxImageSide || width <= 0 || height <= 0) {
        static_cast<SizeCheck*>(user)->too_large = true;
        // Decode a single pixel instead: the check above refuses the result.
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

// Turns PNG bytes into tightly packed 8-bit RGBA. Every early return has to release the loader,
// and the error text is copied before its GError is freed.
std::expected<ClipboardImage, ClipboardError> decode_png(const Bytes& png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        std::string message = error ? error->message : "no PNG loader";
        if (error) g_error_free(error);
        return std::unexpected(
            ClipboardError::other("cannot decode the clipboard PNG: " + message));
    }
    SizeCheck check;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                         gdk_pixbuf_loader_close(loader, &error);
    if (!written) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return std::unexpected(
            ClipboardError::other("cannot decode the clipboard PNG: " + message));
    }
    // Must come before the pixbuf is used: after an oversized header it would hold the one-pixel
    // substitute and look like a valid image.
    if (check.too_large) {
        g_object_unref(loader);
        return std::unexpected(ClipboardError::other("the clipboard image is larger than " +
                                                     std::to_string(kMaxImageSide) + " pixels"));
    }
    // Borrowed from the loader, so the loader is released only after the copy with alpha has been
    // made.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
        g_object_unref(loader);
        return std::unexpected(ClipboardError::other("the clipboard PNG holds no image"));
    }
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // a copy, with alpha
    g_object_unref(loader);
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 ||
        gdk_pixbuf_get_n_channels(rgba) != 4) {
        if (rgba) g_object_unref(rgba);
        return std::unexpected(ClipboardError::other("the clipboard PNG has an unusual layout"));
    }
    ClipboardImage image;
    image.width = static_cast<std::size_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::size_t>(gdk_pixbuf_get_height(rgba));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.bytes.resize(image.width * image.height * 4);
    // Copied row by row because a pixbuf may pad its rows: the source advances by stride, the
    // result by exactly width * 4.
    for (std::size_t y = 0; y < image.height; ++y)
        std::memcpy(image.bytes.data() + y * image.width * 4, pixels + y * stride, image.width * 4);
    g_object_unref(rgba);
    return image;
}

// A list of file URIs, one a line ("#" lines are comments), as local paths; nothing when any
// entry is not a local file.
std::optional<std::vector<std::string>> uri_paths(std::string_view text, bool skip_first_line) {
    std::vector<std::string> paths;
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string line(text.substr(0, end));
        // A last line without a newline leaves text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // text/uri-list ends its lines with CRLF, and a leftover CR would become part of the file
        // name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::exchange(first, false) && skip_first_line) continue;  // "copy" or "cut"
        if (line.empty() || line.front() == '#') continue;
        gchar* host = nullptr;
        gchar* name = g_filename_from_uri(line.c_str(), &host, nullptr);
        const bool local = name && (!host || std::strcmp(host, "localhost") == 0);
        std::string path = name ? name : "";
        g_free(host);
        g_free(name);
        // One foreign entry rejects the whole list, so a caller never gets a partial selection
        // that looks complete.
        if (!local) return std::nullopt;
        // The path of the file itself, through links, where it exists.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

class GtkClipboardFacility final : public platform::Clipboard {
  public:
    // Must run on the GTK main thread: it calls GTK and records the thread on which wait() refuses
    // to block.
    GtkClipboardFacility() : main_thread_(std::this_thread::get_id()) {
        clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        GdkDisplay* display = gdk_display_get_default();
        // Without owner-change notification the counter would never move and would look like an
        // unchanging clipboard, so change_count() reports nothing instead.
        watched_ = display && gdk_display_supports_selection_notification(display);
        if (watched_) {
            changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
            // The counter outlives this object: the handler holds a reference of its own.
            auto* counter = new std::shared_ptr<std::atomic<std::uint64_t>>(changes_);
            g_signal_connect_data(
                clipboard_, "owner-change",
                G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer user) {
                    (*static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(user))
                        ->fetch_add(1);
                }),
                counter,
                +[](gpointer user, GClosure*) {
                    delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(user);
                },
                GConnectFlags{});
        }
    }
    GtkClipboardFacility(const GtkClipboardFacility&) = delete;
    GtkClipboardFacility& operator=(const GtkClipboardFacility&) = delete;
    // The owner-change handler stays connected: GTK's clipboard lives as long as the display,
    // and this object may be dropped at exit, off the main thread or after GTK is gone; the
    // handler only moves the shared counter.
    ~GtkClipboardFacility() override = default;

    // Only a difference between two calls has meaning. The count advances when the main loop
    // delivers the event, so it can lag slightly behind the real change.
    std::optional<std::uint64_t> change_count() override {
        if (!watched_) return std::nullopt;
        return changes_->load();
    }

    // The second format is asked for only when the owner does not offer the first. A list that is
    // offered but empty or not local ends the search with none(), and a failed request ends it at
    // once. Two requests each have their own time limit, so this can block for nearly twice
    // kAnswerLimit.
    std::expected<std::vector<std::string>, ClipboardError> read_file_list() override {
        for (const char* target : {kUriList, kGnomeFiles}) {
            auto got = request(target);
            if (!got) return std::unexpected(got.error());
            if (!*got) continue;
            const std::string_view text(reinterpret_cast<const char*>((*got)->data()),
                                        (*got)->size());
            // Some data ends in a NUL, which is cut off; without one, find gives npos and the
            // whole text stays. Comparing pointers is enough here, since target is a copy of one
            // of the two constants.
            auto paths = uri_paths(text.substr(0, text.find('\0')), target == kGnomeFiles);
            if (!paths || paths->empty()) return std::unexpected(ClipboardError::none());
            return std::move(*paths);
        }
        return std::unexpected(ClipboardError::none());
    }

    std::expected<std::string, ClipboardError> read_text() override {
        auto got = request("UTF8_STRING");
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(ClipboardError::none());
        std::string text((*got)->begin(), (*got)->end());
        // Cut before validating, because g_utf8_validate with an explicit length rejects a NUL
        // byte.
        if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            return std::unexpected(ClipboardError::other("the clipboard text is not UTF-8"));
        return text;
    }

    std::expected<ClipboardImage, ClipboardError> read_image() override {
        auto got = request("image/png");
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(ClipboardError::none());
        // Decoding happens here on the calling thread, so a large image does not stall the main
        // loop.
        return decode_png(**got);
    }

    std::expected<void, ClipboardError> write_text(std::string text) override {
        auto offer = std::make_shared<Offer>();
        offer->text = std::move(text);
        return publish(std::move(offer));
    }

    std::expected<void, ClipboardError> write_image(ClipboardImage image) override {
        // The side limits are tested first, so the product stays within 1 GiB and the conversions
        // to int below cannot overflow. The exact byte count is what makes the row copies stay
        // inside the buffer.
        if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide ||
            image.height > kMaxImageSide || image.bytes.size() != image.width * image.height * 4)
            return std::unexpected(ClipboardError::other("the image has no valid size"));
        // Shared so that copying the closure does not copy the pixels, and so that they outlive a
        // caller that timed out.
        auto shared = std::make_shared<ClipboardImage>(std::move(image));
        return wait<void>([shared](std::shared_ptr<Answer<Status>> answer) {
            GdkPixbuf* pixbuf =
                gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(shared->width),
                               static_cast<int>(shared->height));
            if (!pixbuf) {
                answer->give(std::unexpected(ClipboardError::other("out of memory for the image")));
                return;
            }
            const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
            guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
            for (std::size_t y = 0; y < shared->height; ++y)
                std::memcpy(pixels + y * stride, shared->bytes.data() + y * shared->width * 4,
                            shared->width * 4);
            // GTK offers it as image/png and its other image targets, encoding on request.
            gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
            // The clipboard holds its own reference, so this drops only the local one.
            g_object_unref(pixbuf);
            answer->give(Status{});
        });
    }

    // Offers the same files in three forms. For /a and /b, uris becomes both URIs each ended by
    // CRLF, gnome becomes "copy" and the two URIs joined by newlines, and plain becomes the two
    // paths on separate lines for pasting into text fields. A path that cannot become a URI, such
    // as a relative one, fails the call before the clipboard is touched.
    std::expected<void, ClipboardError> write_file_list(
        std::vector<std::filesystem::path> paths) override {
        std::string uris;
        std::string gnome = "copy";
        std::string plain;
        for (const auto& path : paths) {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (!uri)
                return std::unexpected(
                    ClipboardError::other("the path has no file URI: " + path.string()));
            uris += uri;
            uris += "\r\n";
            gnome += "\n";
            gnome += uri;
            g_free(uri);
            if (!plain.empty()) plain += "\n";
            plain += path.string();
        }
        auto offer = std::make_shared<Offer>();
        offer->targets[gdk_atom_intern_static_string(kUriList)] = bytes_of(uris);
        offer->targets[gdk_atom_intern_static_string(kGnomeFiles)] = bytes_of(gnome);
        offer->text = std::move(plain);
        return publish(std::move(offer));
    }

  private:
    using Status = std::expected<void, ClipboardError>;
    using Requested = std::expected<Received, ClipboardError>;

    // Posts start to the main loop and blocks for its answer. On the main thread it fails at once,
    // since the loop that should produce the answer would be the one sleeping. A timeout does not
    // cancel the posted work: it may still run later and, for a write, still take effect.
    template <class T>
    std::expected<T, ClipboardError> wait(Start<std::expected<T, ClipboardError>> start) {
        using Value = std::expected<T, ClipboardError>;
        if (std::this_thread::get_id() == main_thread_)
            return std::unexpected(
                ClipboardError::other("the clipboard cannot wait on the desktop's main thread"));
        auto answer = std::make_shared<Answer<Value>>();
        auto* posted = new Posted{[answer, start = std::move(start)] { start(answer); }};
        // Default priority rather than idle priority, so a steady stream of other events does not
        // hold the request back.
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, delete_posted);
        std::unique_lock lock(answer->mutex);
        if (!answer->done.wait_for(lock, kAnswerLimit, [&] { return answer->value.has_value(); }))
            return std::unexpected(
                ClipboardError::other("the desktop's clipboard did not answer within 2 s"));
        return std::move(*answer->value);
    }

    // The owner's data as `target`, asked for only when its TARGETS list names it: some owners
    // (xclip) hand their one content out for any target.
    Requested request(const char* target) {
        return wait<Received>([target](std::shared_ptr<Answer<Requested>> answer) {
            struct Relay {
                std::shared_ptr<Answer<Requested>> answer;
                GdkAtom target;
            };
            // The callbacks are plain function pointers and cannot capture, so the state travels
            // in this Relay. The last callback to run deletes it: the first one when the target is
            // missing, otherwise the second.
            auto* user = new Relay{std::move(answer), gdk_atom_intern(target, FALSE)};
            gtk_clipboard_request_targets(
                gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                +[](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer u) {
                    auto* relay = static_cast<Relay*>(u);
                    bool offered = false;
                    // atoms may be null when the owner gives no list, which counts as not offered.
                    for (gint i = 0; atoms && i < count; ++i) offered |= atoms[i] == relay->target;
                    if (!offered) {
                        relay->answer->give(Received{});
                        delete relay;
                        return;
                    }
                    gtk_clipboard_request_contents(
                        clipboard, relay->target,
                        +[](GtkClipboard*, GtkSelectionData* data, gpointer v) {
                            auto* r = static_cast<Relay*>(v);
                            // A negative length means the transfer failed; zero is a valid, empty
                            // content.
                            const gint length = data ? gtk_selection_data_get_length(data) : -1;
                            if (length < 0) {
                                r->answer->give(Received{});
                            } else {
                                const guchar* p = gtk_selection_data_get_data(data);
                                r->answer->give(Received{Bytes(p, p + length)});
                            }
                            delete r;
                        },
                        relay);
                },
                user);
        });
    }

    // Takes over the clipboard with the given content, replacing what was there. Nothing is sent
    // now; offer_get delivers it on request.
    Status publish(std::shared_ptr<Offer> offer) {
        return wait<void>([offer](std::shared_ptr<Answer<Status>> answer) {
            GtkTargetList* list = gtk_target_list_new(nullptr, 0);
            for (const auto& [atom, bytes] : offer->targets) gtk_target_list_add(list, atom, 0, 0);
            if (offer->text) gtk_target_list_add_text_targets(list, 0);
            gint count = 0;
            GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
            gtk_target_list_unref(list);
            // GTK needs a raw pointer that stays valid after this closure and the caller are gone,
            // so it gets a copy of its own.
            auto* owned = new Offer(*offer);
            const bool set = gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                                         table, static_cast<guint>(count),
                                                         offer_get, offer_clear, owned);
            gtk_target_table_free(table, count);
            if (!set) {
                // When the call fails GTK does not run offer_clear, so the copy has to be freed
                // here.
                delete owned;
                answer->give(
                    std::unexpected(ClipboardError::other("the desktop refused the clipboard")));
                return;
            }
            answer->give(Status{});
        });
    }

    std::thread::id main_thread_;
    GtkClipboard* clipboard_ = nullptr;
    bool watched_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> changes_;
};

}  // namespace

// Call on the GTK main thread after GTK is initialised; use the result from other threads.
std::shared_ptr<platform::Clipboard> make_gtk_clipboard() {
    return std::make_shared<GtkClipboardFacility>();
}

}  // namespace tolvarin::shell::gtk
