// Quoting of a local command's command line.
#include "exec/local/command_line.hpp"

namespace tolvarin::exec::local {

std::string quote_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string out;
    out.push_back('"');
    out.append(program);
    out.push_back('"');
    for (const auto& arg : args) {
        out.push_back(' ');
        const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quoted) out.push_back('"');
        std::size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are literal unless a quote follows them.
            out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            out.push_back(c);
            backslashes = 0;
        }
        out.append(quoted ? backslashes * 2 : backslashes, '\\');
        if (quoted) out.push_back('"');
    }
    return out;
}

}  // namespace tolvarin::exec::local
