// Texts of the provider's statuses.
#include "tessel/async/credssp_provider.hpp"

#include <cstdio>

namespace tessel::async {

namespace {
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
}  // namespace

std::string status_name(std::uint32_t s) {
    switch (s) {
        case 0x80090302:
            return "SEC_E_UNSUPPORTED_FUNCTION";
        case 0x80090304:
            return "SEC_E_INTERNAL_ERROR";
        case 0x80090308:
            return "SEC_E_INVALID_TOKEN";
        case 0x8009030C:
            return "SEC_E_LOGON_DENIED";
        case 0x8009030E:
            return "SEC_E_NO_CREDENTIALS";
        case 0x8009030F:
            return "SEC_E_MESSAGE_ALTERED";
        case 0x80090311:
            return "SEC_E_NO_AUTHENTICATING_AUTHORITY";
        case 0x80090322:
            return "SEC_E_WRONG_PRINCIPAL";
        case 0x80090324:
            return "SEC_E_TIME_SKEW";
        default:
            return hex(s);
    }
}

std::string nt_status_name(std::uint32_t s) {
    switch (s) {
        case 0xC000006D:
            return "STATUS_LOGON_FAILURE";
        case 0xC000006E:
            return "STATUS_ACCOUNT_RESTRICTION";
        case 0xC0000064:
            return "STATUS_NO_SUCH_USER";
        case 0xC000006A:
            return "STATUS_WRONG_PASSWORD";
        case 0xC0000071:
            return "STATUS_PASSWORD_EXPIRED";
        case 0xC0000072:
            return "STATUS_ACCOUNT_DISABLED";
        case 0xC0000224:
            return "STATUS_PASSWORD_MUST_CHANGE";
        case 0xC0000234:
            return "STATUS_ACCOUNT_LOCKED_OUT";
        case 0xC0000133:
            return "STATUS_TIME_DIFFERENCE_AT_DC";
        case 0xC0000022:
            return "STATUS_ACCESS_DENIED";
        default:
            return hex(s);
    }
}

std::string ProviderError::to_string() const {
    std::string out = status_name(status) + ": " + description;
    if (nt_status) out += " (" + nt_status_name(*nt_status) + ")";
    return out;
}

}  // namespace tessel::async
