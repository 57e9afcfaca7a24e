// The asset scheme: tolvarin-asset://localhost/<path> answers the embedded file at <path>
// ("/" means index.html), decompressed once and then kept.
#include <algorithm>
#include <map>
#include <memory>

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

#include "asset_table.hpp"
#include "core/log.hpp"
#include "shell/gtk/config.hpp"
#include "shell/gtk/protocols.hpp"

namespace tolvarin::shell::gtk {
namespace {

constexpr const char* kTarget = "tolvarin_desktop_lib::shell::gtk";

const assets::Asset* find_asset(std::string_view path) {
    const auto table = assets::table();
    auto it = std::ranges::lower_bound(table, path, {}, &assets::Asset::path);
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

// Decompressed assets, shared between requests. Touched only on the main thread.
GBytes* decompressed(const assets::Asset& asset) {
    static std::map<std::string_view, GBytes*> cache;
    if (auto it = cache.find(asset.path); it != cache.end()) return it->second;
    auto* out = static_cast<std::uint8_t*>(g_malloc(asset.size ? asset.size : 1));
    std::size_t size = asset.size;
    const auto result =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size, out);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
        g_free(out);
        TLOG_ERROR(kTarget, "embedded asset {} does not decompress", asset.path);
        return nullptr;
    }
    GBytes* bytes = g_bytes_new_take(out, size);
    cache.emplace(asset.path, bytes);
    return bytes;
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const assets::Asset* asset = find_asset(path);
    GBytes* body = asset ? decompressed(*asset) : nullptr;
    if (!body) {
        static constexpr std::string_view kMissing = "Not found";
        GBytes* text = g_bytes_new_static(kMissing.data(), kMissing.size());
        finish_request(request, 404, "text/plain; charset=utf-8", text);
        g_bytes_unref(text);
        return;
    }
    finish_request(request, 200, std::string(asset->mime).c_str(), body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
    const std::string scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_asset_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure origin of its own, like https, so pages get the APIs of secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::optional<std::string> asset_text(std::string_view path) {
    const assets::Asset* asset = find_asset(path);
    if (!asset) return std::nullopt;
    GBytes* bytes = decompressed(*asset);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

}  // namespace tolvarin::shell::gtk
