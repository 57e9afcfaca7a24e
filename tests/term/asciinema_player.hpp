// Plays a recording back with the real asciinema, for tests that check what a recording holds.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "support/files.hpp"

namespace tolvarin::term::testing {

// Plays `cast` with `asciinema cat` into a file; gives what it wrote and its exit status.
// asciinema wants a terminal to read keys from, so it runs under script(1), which gives it a
// pseudo-terminal, while its output goes straight to a file, untouched by any line discipline.
inline std::pair<std::string, int> asciinema_cat(const std::filesystem::path& cast) {
    const std::filesystem::path out = std::filesystem::path(cast).replace_extension(".out");
    const std::string command = "script -qec \"asciinema cat '" + cast.string() + "' > '" +
                                out.string() + "' 2>/dev/null\" /dev/null > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return {tolvarin::testing::read_file(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace tolvarin::term::testing
