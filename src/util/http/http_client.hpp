// What the update check, the update download and the storage upload share of libcurl: an
// owned easy handle with the settings every transfer of ours gets (certificate checks on,
// roots from SSL_CERT_FILE/SSL_CERT_DIR when set, http and https only, a connect limit and
// a stall limit), a proxy route to apply, failure texts without the request's URL, and the
// standard reason phrases of HTTP statuses.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::util::http {

// A transfer that cannot connect within `connect` fails; one that moves fewer than
// `stall_bytes_per_second` for `stall` fails; a transfer that keeps moving is never cut.
struct Limits {
    std::chrono::seconds connect{30};
    long stall_bytes_per_second = 1;
    std::chrono::seconds stall{60};
};

// The limits every new handle gets. Tests shorten them; nothing restores the default.
[[nodiscard]] Limits default_limits();
void set_default_limits(Limits limits);

// A proxy for one transfer. `url` may carry credentials; `user`/`password` are handed apart
// (basic authentication) when both are set. `no_proxy` empty: no host bypasses.
struct ProxyRoute {
    std::string url;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string no_proxy;
};

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;

// A handle with the shared settings and `url` set; null when libcurl cannot make one. The
// handle never switches certificate checks off. `errbuf` must outlive the handle's transfers.
[[nodiscard]] EasyHandle new_easy(const std::string& url, char (&errbuf)[CURL_ERROR_SIZE]);

// Sets `route` on `easy`; no route leaves libcurl's own choice (the proxy environment).
void apply_proxy(CURL* easy, const std::optional<ProxyRoute>& route);

// libcurl's description of `code` with its detail text, every occurrence of `url` cut out.
[[nodiscard]] std::string describe_failure(CURLcode code, const char* errbuf, std::string_view url);

// "403 Forbidden"; "599 <unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_text(long status);

// The standard reason phrase, or nothing.
[[nodiscard]] std::optional<std::string_view> reason_phrase(long status);

}  // namespace tolvarin::util::http
