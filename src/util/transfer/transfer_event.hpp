// The progress message of byte transfers (update downloads, SFTP and local file transfers):
// one compact JSON object per message, sent on the page's channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvarin::shell {
class Channel;
}

namespace tolvarin::util {

struct TransferEvent {
    // The transfer began; `total` is the number of bytes expected, absent when unknown.
    struct Started {
        std::optional<std::uint64_t> total;
    };
    // Bytes moved so far, counted from the start of this transfer.
    struct Progress {
        std::uint64_t current = 0;
    };
    // Ended without finishing.
    struct Stopped {};
    // All bytes moved.
    struct Finished {};

    std::variant<Started, Progress, Stopped, Finished> value;

    // {"event":"Started","data":{"total":N|null}}, {"event":"Progress","data":{"current":N}},
    // {"event":"Stopped"}, {"event":"Finished"}: no blanks, members in that order.
    [[nodiscard]] std::string to_json_text() const;

    // Hands the text to `channel` as one JSON message. False when the channel could not
    // deliver it (the page dropped the channel); what that means is the sender's choice.
    [[nodiscard]] bool send(const shell::Channel& channel) const;
};

}  // namespace tolvarin::util
