// Password-database lookups for the user environment and the login shell.
#include "platform/user_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace tolvarin::platform {

namespace {

// getpwuid_r answers ERANGE while the buffer is too small; an entry is never near this.
constexpr std::size_t kLargestBuffer = 1U << 20;
constexpr std::size_t kFirstBuffer = 16384;

std::string text_or_empty(const char* s) {
    return s == nullptr ? std::string() : std::string(s);
}

}  // namespace

std::expected<UserAccount, SysError> user_account(uid_t uid) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : kFirstBuffer);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kLargestBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return std::unexpected(system_error("getpwuid_r", rc));
        if (found == nullptr)
            return std::unexpected(
                refused("getpwuid_r", fmt::format("no password entry for uid {}", uid)));
        return UserAccount{.uid = uid,
                           .name = text_or_empty(pw.pw_name),
                           .home = text_or_empty(pw.pw_dir),
                           .shell = text_or_empty(pw.pw_shell)};
    }
}

std::expected<UserAccount, SysError> current_user_account() {
    return user_account(::getuid());
}

}  // namespace tolvarin::platform
