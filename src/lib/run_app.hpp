// The library's entry: from the process's arguments to the running event loop.
#pragma once

namespace tolvarin::lib {

// Prepares the process, builds the shell and runs its loop on the calling (main) thread.
// Never returns: the process exits with the loop's exit code.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace tolvarin::lib
