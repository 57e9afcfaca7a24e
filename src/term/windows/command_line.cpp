#include "term/windows/command_line.hpp"

namespace tolvarin::term::windows {

std::string quote_command_line(std::string_view argument) {
    if (argument.empty()) return "\"\"";
    if (argument.find_first_of(" \t\"") == std::string_view::npos) return std::string(argument);
    std::string out;
    out.reserve(argument.size() + 2);
    out += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            out += c;
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes, '\\');
            out += "\\\"";
            backslashes = 0;
        } else {
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes, '\\');
    out += '"';
    return out;
}

}  // namespace tolvarin::term::windows
