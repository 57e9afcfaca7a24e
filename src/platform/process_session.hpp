// The processes of one session, as the console they are attached to sees them. Closing a
// pseudo console ends everything still attached to it, background jobs included; here a
// terminal's session stands for the console: hang the terminal up as the kernel does when its
// master closes (the session's leader and its foreground job), give the rest a short grace to
// end by itself (a job that is told its terminal went away, a tool that finishes its answer),
// then end every process group of the session that is left.
//
// A session is named by its id, the pid of its leader (the shell started by
// Process::spawn_pty). That number names this session only while the leader is not reaped (its
// zombie keeps the pid taken) or some member lives: a caller keeps its leader unreaped
// (Process::has_ended looks without reaping) until it is done here.
//
// Every signal goes to a process through a pidfd opened on its pid and then checked to belong
// to the session still, so a pid that was freed and handed out again meanwhile is never
// signalled. Where the kernel has no pidfd the check is made just before kill(2).
//
// Threads: any; the calls keep no state. Processes that left the session (setsid) are not
// its own any more and are left alone, as a process that detached from a console is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace tolvarin::platform {

// The live processes of session `sid` right now (zombies left out), read from /proc.
[[nodiscard]] std::vector<pid_t> session_processes(pid_t sid);

// Sends `sig` to every live process of session `sid`; answers how many were signalled.
std::size_t signal_session(pid_t sid, int sig);

// What a terminal's hang-up does: SIGHUP, then SIGCONT, to the session's leader while it
// lives and to the terminal's foreground process group. The other groups are not reached, as
// the kernel's hang-up does not reach them (a shell that gets SIGHUP passes it on to its jobs).
// Answers how many processes were hung up.
std::size_t hang_up_session(pid_t sid);

// SIGKILL to every live process of the session, again while a round still found one (a
// process may have forked while the previous round ran), at most kKillRounds rounds. Answers
// how many were still found by the last round (0: nothing of the session is left).
std::size_t kill_session(pid_t sid);
inline constexpr int kKillRounds = 8;

// Hangs the session up, waits at most `grace` for it to empty (looking every few
// milliseconds), then kills what is left. Blocks the calling thread; answers kill_session's
// count (0 when nothing was left to kill).
std::size_t end_session(pid_t sid, std::chrono::milliseconds grace);

}  // namespace tolvarin::platform
