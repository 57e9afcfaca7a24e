// Deleting one file, or one directory with everything below it, on either side.
#pragma once

#include "command/call.hpp"
#include "file/core/file_ops.hpp"

namespace tolvarin::file {

// `is_dir` alone decides between a file removal and a tree removal; the path's type is not
// looked at first. A local tree is removed without following any link; a remote one by
// sftp::remove_dir_all. A failure is logged once under the file target with `call`'s name
// and argument text, and marked as logged on `call`.
Outcome<void> remove(Target target, bool is_dir, std::shared_ptr<command::CommandCall> call);

}  // namespace tolvarin::file
