// The display texts of the engine's errors, in one place.
#include "conn/ssh/engine/ssh_error.hpp"

#include <cstring>

namespace tolvarin::conn::ssh {

SshError SshError::record_socket(int errno_value) {
    return SshError(Kind::RecordSocket, std::strerror(errno_value));
}

std::string SshError::to_string() const {
    switch (kind_) {
        case Kind::SessionEnded:
            return "session ended";
        case Kind::SessionAlreadyEnded:
            return "session already ended";
        case Kind::ChannelClosed:
            return "channel closed";
        case Kind::ActorStopped:
            return "connection actor stopped";
        case Kind::Library:
            return detail_;
        case Kind::RecordSocket:
            return "record socket pair: " + detail_;
    }
    return detail_;
}

}  // namespace tolvarin::conn::ssh
