// The errors of the soft maps (registry/soft_map.hpp): what went wrong, in which map, for which id.
// The command boundary turns one into a CommandError with to_command_error
// (registry/command/soft_map_command_error.hpp); code() and to_string() are the code and display
// text of that command error.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvarin::registry {

class SoftMapError {
  public:
    enum class Kind : std::uint8_t {
        // The map already holds (or has reserved) the id: the caller picks another id or
        // releases the old entry first. Answers already-exists.
        AlreadyExists,
        // No filled entry under the id (a reservation alone does not count). Answers not-found.
        NotFound,
        // The reservation was removed before it was filled: the value was not stored, and the
        // caller releases it. Answers not-found with ": slot removed".
        SlotRemoved,
        // A reservation guard was filled twice: a bug in the caller. Answers internal-error.
        SlotConsumed,
    };

    [[nodiscard]] static SoftMapError already_exists(std::string_view map, std::string_view id);
    [[nodiscard]] static SoftMapError not_found(std::string_view map, std::string_view id);
    [[nodiscard]] static SoftMapError slot_removed(std::string_view map, std::string_view id);
    [[nodiscard]] static SoftMapError slot_consumed();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& map_name() const { return map_; }
    [[nodiscard]] const std::string& id() const { return id_; }

    // The code and display text of the command error this becomes: "<fixed text><detail>".
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;
    // "{map} `{id}`" (with ": slot removed" for SlotRemoved), the command error's detail.
    [[nodiscard]] std::string detail() const;

    friend bool operator==(const SoftMapError&, const SoftMapError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const SoftMapError& error) {
        return out << error.to_string();
    }

  private:
    SoftMapError(Kind kind, std::string_view map, std::string_view id)
        : kind_(kind), map_(map), id_(id) {}

    Kind kind_;
    std::string map_;
    std::string id_;
};

// "{map} `{id}`", the context text of every soft map error.
[[nodiscard]] std::string soft_map_text(std::string_view name, std::string_view id);

}  // namespace tolvarin::registry

template <>
struct fmt::formatter<tolvarin::registry::SoftMapError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::registry::SoftMapError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
