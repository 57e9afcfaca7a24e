// The rule for NUL bytes in the page's arguments. Paths, environment names and values, shell
// paths, host names and command lines end up behind NUL-terminated interfaces: system calls,
// a child's argument vector and environment, and the C libraries below us (libssh, libcurl,
// minizip, fontconfig), also the remote end of an SFTP session. A NUL inside such a text cuts
// it short there, so "victim\0.txt" would act on "victim" and answer success.
//
// The rule, applied once where arguments are read (declaration.hpp), before any body code runs:
//
//   Every string of a JSON argument, and every string and object key nested in it, that holds
//   a NUL byte is refused with invalid-parameter "<key> holds a NUL byte".
//
//   Exempt are the arguments declared with command::data(...): texts that stay data of this
//   process and never reach such an interface (stored values and their keys, secrets and
//   their names, log text, identifiers matched in memory by commands that answer with texts
//   of their own), and the texts of a command that refuses a NUL in them itself, with its
//   own answer, before anything runs (exec_local's command line and environment). Only
//   declare an argument as data when no part of it is ever handed to the operating system or
//   a library as a C string with a NUL in it.
//
//   Headers: header_str (command/raw_body.hpp) refuses every control byte, NUL included. A
//   header that is decoded further (FilePath's percent escapes: "%00") is checked again with
//   refuse_nul after decoding, by the reader that decodes it.
//
// Raw request bodies are bytes, not texts, and are never looked at here.
#pragma once

#include <expected>
#include <string_view>

#include "command/command_error.hpp"
#include "shell/shell.hpp"

namespace tolvarin::command {

[[nodiscard]] bool holds_nul(std::string_view text);
// Any string of the value, or any object key within it, at any depth.
[[nodiscard]] bool holds_nul(const shell::Json& value);

// invalid-parameter "<name> holds a NUL byte".
[[nodiscard]] CommandError nul_refused(std::string_view name);
// Refuses `text` when it holds a NUL byte, naming the argument or header `name`.
[[nodiscard]] std::expected<void, CommandError> refuse_nul(std::string_view name,
                                                           std::string_view text);

}  // namespace tolvarin::command
