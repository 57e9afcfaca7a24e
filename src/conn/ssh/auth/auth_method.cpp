/*
 * Names an AuthMethod by its variant index, so the name table must keep the order of the variant's
 * alternatives.
 */
#include "conn/ssh/auth/auth_method.hpp"

#include <array>

namespace tolvarin::conn::ssh::auth {

std::string_view kind_name(const AuthMethod& m) {
    constexpr std::array<std::string_view, 5> kKinds = {"password", "private-key", "certificate",
                                                        "keyboard-interactive", "ssh-agent"};
    return kKinds[m.index()];
}

}  // namespace tolvarin::conn::ssh::auth
