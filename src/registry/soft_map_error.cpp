// Soft map errors and the one place that turns them into command errors.
#include "registry/soft_map_error.hpp"

namespace tolvarin::registry {

using command::CommandError;

SoftMapError SoftMapError::already_exists(std::string_view map, std::string_view id) {
    return {Kind::AlreadyExists, map, id};
}
SoftMapError SoftMapError::not_found(std::string_view map, std::string_view id) {
    return {Kind::NotFound, map, id};
}
SoftMapError SoftMapError::slot_removed(std::string_view map, std::string_view id) {
    return {Kind::SlotRemoved, map, id};
}
SoftMapError SoftMapError::slot_consumed() {
    return {Kind::SlotConsumed, {}, {}};
}

std::string soft_map_text(std::string_view name, std::string_view id) {
    return fmt::format("{} `{}`", name, id);
}

CommandError to_command_error(const SoftMapError& error) {
    switch (error.kind()) {
        case SoftMapError::Kind::AlreadyExists:
            return CommandError::already_exists(soft_map_text(error.map_name(), error.id()));
        case SoftMapError::Kind::NotFound:
            return CommandError::not_found(soft_map_text(error.map_name(), error.id()));
        case SoftMapError::Kind::SlotRemoved:
            return CommandError::not_found(soft_map_text(error.map_name(), error.id()) +
                                           ": slot removed");
        case SoftMapError::Kind::SlotConsumed:
            return CommandError::internal_error("slot already consumed: the value is None");
    }
    return CommandError::internal_error("soft map: unknown error kind");
}

std::string_view SoftMapError::code() const {
    return CommandError::code_of(to_command_error(*this).kind());
}

std::string SoftMapError::to_string() const {
    return to_command_error(*this).to_string();
}

}  // namespace tolvarin::registry
