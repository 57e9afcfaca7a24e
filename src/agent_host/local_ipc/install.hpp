// The agent host in a running application: the request registry as managed state, the endpoint
// started with it, and approval capture switched off whenever no page of the main window can
// answer a prompt. The application's setup step installs it once, on the main thread.
#pragma once

#include <memory>

#include "agent_host/requests/routes.hpp"
#include "shell/shell.hpp"

namespace tolvarin::agent_host {

// Registers a new registry as managed state (a second registration is a programming error and
// panics), starts the endpoint with it (a failure is logged and the application goes on: tools
// just cannot connect) and switches capture off when the main window is destroyed.
void install(shell::App& app);

// For every page-load event of every web view, on the main thread: a new page in "main" has not
// asked for prompts yet, so capture stays off until it does. Does nothing before install().
void on_page_load(const shell::Window& window, shell::PageLoadEvent event);

}  // namespace tolvarin::agent_host
