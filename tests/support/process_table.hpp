// The machine's processes as ps(1) lists them, for tests that check what a command or a
// terminal leaves running: an oracle of its own, independent of the code under test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvarin::testing {

struct ProcessRow {
    pid_t pid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    std::string stat;  // ps's STAT: state letter first ('Z' for a zombie)
    std::string args;  // the command line
};

// Every process that is not a zombie, from `ps -e`.
[[nodiscard]] std::vector<ProcessRow> live_processes();
// Those of one process group, or one session.
[[nodiscard]] std::vector<ProcessRow> live_in_group(pid_t pgid);
[[nodiscard]] std::vector<ProcessRow> live_in_session(pid_t sid);
// "pid stat args" lines, for a failure message.
[[nodiscard]] std::string describe(const std::vector<ProcessRow>& rows);

}  // namespace tolvarin::testing
