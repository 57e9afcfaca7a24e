// Creating one file or directory on either side, with its missing parents.
#pragma once

#include <cstdint>
#include <string_view>

#include "command/call.hpp"
#include "file/core/file_ops.hpp"

namespace tolvarin::file {

// The whole create: existence and type checks, parents, the entry, and remotely the mode
// (SETSTAT with only the permissions, `mode` unchanged; locally `mode` is ignored). Every
// failure is logged once under the file target with `call`'s name and argument text, and
// marked as logged on `call`.
Outcome<void> create(Target target, bool is_dir, bool overwrite, std::uint32_t mode,
                     std::shared_ptr<command::CommandCall> call);

// Exactly one directory, never its parents. Remote: MKDIR with no attributes.
Outcome<void> create_dir(Target target);

// The directory and its missing ancestors. Remote: one existence request per level, upwards
// until one exists, then the missing ones topmost first.
Outcome<void> create_dir_all(Target target);

}  // namespace tolvarin::file
