// Hand-over of a later launch to the running instance: deep links, the main window's focus and
// the directory that a `pty --cwd DIR` launch asks to open.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command/command_error.hpp"
#include "shell/shell.hpp"

namespace tolvarin::open {

// Checks a handed-over directory: it must be absolute; an existing file stands for its parent
// directory; anything else must be an existing directory. The error is InvalidParameter with
// "path must be absolute: ", "file has no parent dir: " or "path does not exist: " and the path.
[[nodiscard]] std::expected<std::string, command::CommandError> validate_open_dir(
    const std::string& path);

// Validates `path`, stores it as the pending open path, announces it with "open-path" and
// raises the main window. Failures only reach the log. Main thread.
void dispatch(shell::App& app, const std::string& path);

// The single-instance callback: a later launch's arguments (program path first). Main thread.
void handle_second_instance(shell::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace tolvarin::open
