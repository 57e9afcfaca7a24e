// What every terminal session does between starting its source and starting its pump: send
// the ready marker and, when the start command named a file, open the recording. Neither
// failure stops the session; both are logged (target tolvarin_desktop_lib::term):
//   info  "<label> ready marker sent"
//   warn  "<label> ready marker send failed: <error>"
//   error "<label> failed to create record file `<path>`: <error>"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "term/core/recorder.hpp"

namespace tolvarin::term {

// Sends the marker for `key` (the terminal id) and opens the recording at `record_path` for a
// terminal of `columns` x `rows`. Gives the recorder to hand to the pump, or none.
[[nodiscard]] boost::asio::awaitable<std::optional<Recorder>> begin_session_output(
    shell::Channel channel, std::string label, std::string key,
    std::optional<std::string> record_path, std::uint64_t columns, std::uint64_t rows);

}  // namespace tolvarin::term
