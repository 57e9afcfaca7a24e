// Events of the agent host go to the window labelled "main" only. Windows live on the main
// thread, so an emission from a worker hops there and, when awaited, resumes once the event
// has been handed to the page; with no such window nothing is delivered and it still
// succeeds.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace tolvarin::agent_host {

inline constexpr std::string_view kMainLabel = "main";

// Emits on the main thread soon and returns at once (any thread). `app` must outlive the
// queued work (the application does; a test's app drains or drops its queue).
void post_emit_main(shell::App& app, std::string event, shell::OrderedJson payload);

// Emits on the main thread and resumes on the caller's executor after it. Never fails: our
// shell's window emit has no failure to report.
[[nodiscard]] boost::asio::awaitable<void> emit_main(shell::App& app, std::string event,
                                                     shell::OrderedJson payload);

}  // namespace tolvarin::agent_host
