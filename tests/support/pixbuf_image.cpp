#include "support/pixbuf_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tolvarin::testing {

std::string encode_png(const platform::ClipboardImage& image) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    std::string out;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr))
        out.assign(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

std::optional<platform::ClipboardImage> decode_image(const std::string& data, const char* type) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (!loader) return std::nullopt;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()),
                                            data.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<platform::ClipboardImage> out;
    if (GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
        platform::ClipboardImage image{static_cast<std::size_t>(gdk_pixbuf_get_width(rgba)),
                                       static_cast<std::size_t>(gdk_pixbuf_get_height(rgba)),
                                       {}};
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
        for (std::size_t y = 0; y < image.height; ++y)
            image.bytes.insert(image.bytes.end(), px + y * stride,
                               px + y * stride + image.width * 4);
        g_object_unref(rgba);
        out = std::move(image);
    }
    g_object_unref(loader);
    return out;
}

}  // namespace tolvarin::testing
