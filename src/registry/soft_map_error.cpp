// Soft map errors, with the codes and texts of the command errors they answer as.
#include "registry/soft_map_error.hpp"

#include "core/error.hpp"

namespace tolvarin::registry {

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

// registry/command/soft_map_command_error.cpp picks the command error kinds of these codes, and
// its tests hold the two to the same texts.
std::string_view SoftMapError::code() const {
    switch (kind_) {
        case Kind::AlreadyExists:
            return "already-exists";
        case Kind::NotFound:
        case Kind::SlotRemoved:
            return "not-found";
        case Kind::SlotConsumed:
            break;
    }
    return "internal-error";
}

std::string SoftMapError::detail() const {
    switch (kind_) {
        case Kind::AlreadyExists:
        case Kind::NotFound:
            return soft_map_text(map_, id_);
        case Kind::SlotRemoved:
            return soft_map_text(map_, id_) + ": slot removed";
        case Kind::SlotConsumed:
            return "slot already consumed: the value is None";
    }
    return "soft map: unknown error kind";
}

std::string SoftMapError::to_string() const {
    switch (kind_) {
        case Kind::AlreadyExists:
            return "Resource already exists: " + detail();
        case Kind::NotFound:
        case Kind::SlotRemoved:
            return "Resource not found: " + detail();
        case Kind::SlotConsumed:
            break;
    }
    return fmt::format("{}{}", core::kInternalErrorPrefix, detail());
}

}  // namespace tolvarin::registry
