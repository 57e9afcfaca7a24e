// Rewriting the names of the server's file list into safe relative names.
#include "tessel/cliprdr/sanitize.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/log.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view TARGET = "tessel_cliprdr";

bool is_drive(std::string_view c) {
    return c.size() == 2 && c[1] == ':' &&
           ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

SanitizeOutcome reject(FileDescriptor& d, const std::string& original) {
    core::log_record(core::LogLevel::Warn, TARGET, "Rejecting file with invalid name from remote",
                     {{"original", original}});
    d.name = std::string(UNNAMED_FILE);
    d.relative_path.reset();
    return SanitizeOutcome::Rejected;
}

}  // namespace

SanitizeOutcome sanitize_remote_descriptor(FileDescriptor& d) {
    const std::string original = d.name;
    std::string name = d.name;
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name.empty() || name.find('\0') != std::string::npos || name == "." || name == "..") {
        return reject(d, original);
    }

    std::string new_name;
    std::optional<std::string> new_path;
    if (name.find_first_of("/\\") == std::string::npos) {
        new_name = name;
    } else {
        std::vector<std::string_view> parts;
        std::string_view rest = name;
        while (true) {
            const std::size_t cut = rest.find_first_of("/\\");
            const std::string_view c = rest.substr(0, cut);
            if (!c.empty() && c != "." && c != "..") parts.push_back(c);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        std::size_t first = 0;
        if (!parts.empty() && is_drive(parts[0])) {
            first = 1;
        } else if (!parts.empty() && parts[0] == "?") {
            first = 1;
            if (parts.size() > 1 && is_drive(parts[1])) first = 2;
        }
        if (first >= parts.size()) return reject(d, original);
        new_name = std::string(parts.back());
        for (std::size_t i = first; i + 1 < parts.size(); ++i) {
            if (!new_path) {
                new_path.emplace();
            } else {
                *new_path += '\\';
            }
            *new_path += parts[i];
        }
    }

    if (new_name == d.name && new_path == d.relative_path) return SanitizeOutcome::Unchanged;
    core::log_record(core::LogLevel::Warn, TARGET,
                     "Sanitized potentially dangerous file path from remote",
                     {{"original", original},
                      {"sanitized_name", new_name},
                      {"sanitized_path", new_path.value_or("")}});
    d.name = std::move(new_name);
    d.relative_path = std::move(new_path);
    return SanitizeOutcome::Changed;
}

}  // namespace tessel::cliprdr
