#include "util/http/http_client.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/known_folders.hpp"

namespace tolvarin::util::http {
namespace {

std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}
Limits& limits_value() {
    static Limits l;
    return l;
}

// libcurl's global set-up, once per process before the first handle.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The roots as OpenSSL's default paths would find them: the variables name a file or a
// folder of the caller's choice (a test CA, a corporate root) in place of the system store.
void apply_roots(CURL* easy) {
    // libcurl copies the texts it is given.
    if (const auto file = platform::env_value("SSL_CERT_FILE"))
        curl_easy_setopt(easy, CURLOPT_CAINFO, std::string(*file).c_str());
    if (const auto dir = platform::env_value("SSL_CERT_DIR"))
        curl_easy_setopt(easy, CURLOPT_CAPATH, std::string(*dir).c_str());
}

struct Reason {
    long code;
    std::string_view text;
};

// The registered HTTP status codes and their phrases.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

void cut_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos))
        text.erase(pos, needle.size());
}

}  // namespace

Limits default_limits() {
    std::lock_guard lock(limits_mutex());
    return limits_value();
}

void set_default_limits(Limits limits) {
    std::lock_guard lock(limits_mutex());
    limits_value() = limits;
}

EasyHandle new_easy(const std::string& url, char (&errbuf)[CURL_ERROR_SIZE]) {
    global_init();
    EasyHandle easy(curl_easy_init());
    if (!easy) return easy;
    errbuf[0] = '\0';
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    apply_roots(e);
    const Limits limits = default_limits();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    return easy;
}

void apply_proxy(CURL* easy, const std::optional<ProxyRoute>& route) {
    if (!route) return;
    curl_easy_setopt(easy, CURLOPT_PROXY, route->url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, route->no_proxy.c_str());
    if (route->user && route->password) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, route->user->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, route->password->c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
}

std::string describe_failure(CURLcode code, const char* errbuf, std::string_view url) {
    std::string text = curl_easy_strerror(code);
    if (errbuf != nullptr && *errbuf != '\0') text += fmt::format(" ({})", errbuf);
    cut_all(text, url);
    return text;
}

std::optional<std::string_view> reason_phrase(long status) {
    for (const auto& r : kReasons) {
        if (r.code == status) return r.text;
    }
    return std::nullopt;
}

std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return fmt::format("{:03} {}", status, phrase ? *phrase : "<unknown status code>");
}

}  // namespace tolvarin::util::http
