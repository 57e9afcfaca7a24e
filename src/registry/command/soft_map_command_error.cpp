// The command error of each soft map error kind.
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::registry {

using command::CommandError;

CommandError to_command_error(const SoftMapError& error) {
    switch (error.kind()) {
        case SoftMapError::Kind::AlreadyExists:
            return CommandError::already_exists(error.detail());
        case SoftMapError::Kind::NotFound:
        case SoftMapError::Kind::SlotRemoved:
            return CommandError::not_found(error.detail());
        case SoftMapError::Kind::SlotConsumed:
            break;
    }
    return CommandError::internal_error(error.detail());
}

}  // namespace tolvarin::registry
