// The session's clipboard handler: takes one ClipboardEvent, drives the clipboard processor's
// client operation it asks for (announcing the local formats and answering the server's data
// requests from the cached local content or a live read), and returns the encoded channel
// frames for the session to send.
//
// Threads: called from the session task, one event at a time; it awaits locks and file work.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/clipboard/local_clipboard.hpp"
#include "rdp/connection/session_error.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tolvarin::rdp {

// The image format id under which the client offers "PNG".
inline constexpr std::uint32_t LOCAL_PNG_FORMAT_ID = 0xC0DE;

// Frames to write (possibly none), or the failed step as a Clipboard error "<step>: <reason>".
// With no clipboard processor in `channels`, every event gives no frames.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, RdpSessionError>>
clipboard_handler(clipboard::ClipboardEvent event, tessel::svc::StaticChannelSet& channels,
                  clipboard::SharedClipboardContext context);

// The local files of a list as the upload records them: a folder by its own name followed by
// what lies below it ("docs\sub\a.txt"), 64 levels at most; links are skipped.
[[nodiscard]] std::expected<std::vector<transfer::TransferFile>, transfer::TransferError>
scan_upload_files(const std::vector<std::string>& paths);

}  // namespace tolvarin::rdp
