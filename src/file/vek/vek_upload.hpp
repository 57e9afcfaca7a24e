// vek_upload: one local file sent by HTTP PUT to an object-storage upload URL, through the
// proxy the application's settings call for; and that proxied client's construction.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "command/command_error.hpp"
#include "command/declaration.hpp"
#include "util/http/http_client.hpp"
#include "util/store/store.hpp"

namespace tolvarin::util::vek {

// An HTTP client configuration: the proxy for all requests (with its bypass list), or none,
// which leaves libcurl's own choice (the proxy environment variables).
struct ProxiedClient {
    std::optional<http::ProxyRoute> proxy;
};

// Direct or Manual without proxy: none. Manual: the proxy's `url` ("http://" put in front of a
// text without scheme or host; SOCKS without port gets 1080), credentials when both the user
// name and the password are known, the bypass list effective_no_proxy(noProxy); an unusable
// URL fails with invalid-parameter "proxy url: ...". System: the condensed system URL the same
// way, with the system's bypass list and no credentials; an unusable one gives none. Blocking.
[[nodiscard]] std::expected<ProxiedClient, command::CommandError> build_proxied_client(
    store::Store& store);

// Reads a proxy text as the upload client does: the route's URL with an explicit port, or the
// reason it cannot be used.
[[nodiscard]] std::expected<std::string, std::string> proxy_url_for_client(std::string_view text);

// The largest piece of the file handed to the client at once, and so the largest chunk of the
// chunked body. libcurl sends each piece the read callback returns as one chunk in one TLS
// record and one send, with a poll before it: pieces of 4 KiB held a 1 GiB upload to 0.4-0.6
// of curl's rate, pieces of libcurl's full upload buffer (64 KiB) reach it. Memory stays
// constant either way.
inline constexpr std::size_t kUploadPiece = 65536;

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::vek
