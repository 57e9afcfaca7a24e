// The page's module of command names and argument keys (assets/commands.js) against the
// declarations of the build, and every call of the page against the module: a call that names
// a command by a text, a command the build does not declare, or a key or header its declaration
// does not have fails here, not in front of the user.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "command/declaration.hpp"
#include "lib/commands.hpp"
#include "support/files.hpp"

namespace tolvarin::lib {
namespace {

namespace fs = std::filesystem;
using command::ArgKind;

// What a call carries: JSON keys, or the headers of a raw body.
struct Carries {
    bool body = false;
    std::vector<std::string> names;
    friend bool operator==(const Carries&, const Carries&) = default;
};
using Module = std::map<std::string, Carries>;

void PrintTo(const Carries& c, std::ostream* os) {
    *os << (c.body ? "body: " : "keys: ") << fmt::format("{}", fmt::join(c.names, " "));
}

Module declared() {
    Module out;
    const command::Registry registry = all_commands();
    for (const auto& d : registry.declarations()) {
        Carries& c = out[std::string(d.shape.name)];
        for (const auto& a : d.shape.args) {
            if (a.kind == ArgKind::Body) c.body = true;
            if (a.kind == ArgKind::Value || a.kind == ArgKind::Channel ||
                a.kind == ArgKind::Header) {
                c.names.emplace_back(a.name);
            }
        }
    }
    return out;
}

// The COMMANDS object of the module: `name: { keys: [...] }` or `name: { body: [...] }`.
Module parse_module(const std::string& text) {
    Module out;
    const std::regex entry(R"((\w+): \{ (keys|body): \[([^\]]*)\] \})");
    const std::regex item(R"('(\w+)')");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        Carries c;
        c.body = (*it)[2] == "body";
        const std::string items = (*it)[3];
        for (std::sregex_iterator i(items.begin(), items.end(), item); i != end; ++i)
            c.names.push_back((*i)[1]);
        out[(*it)[1]] = std::move(c);
    }
    return out;
}

// The code of a script with its comments blanked out (strings kept), so that a call in a
// comment is not a call.
std::string without_comments(std::string_view js) {
    std::string out(js);
    char quote = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (quote) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            while (i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/')) {
                if (out[i] != '\n') out[i] = ' ';
                ++i;
            }
            if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
        }
    }
    return out;
}

// The end of the expression that starts at `at`: the first ',' or unmatched closing bracket at
// depth 0, past strings.
std::size_t expression_end(std::string_view code, std::size_t at) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = at; i < code.size(); ++i) {
        const char c = code[i];
        if (quote) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return code.size();
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The arguments of the call whose '(' is at `open`.
std::vector<std::string> call_arguments(std::string_view code, std::size_t open) {
    std::vector<std::string> args;
    std::size_t at = open + 1;
    while (at < code.size()) {
        const std::size_t end = expression_end(code, at);
        std::string arg = trimmed(code.substr(at, end - at));
        if (!arg.empty()) args.push_back(std::move(arg));
        if (end >= code.size() || code[end] != ',') break;
        at = end + 1;
    }
    return args;
}

// The keys an object literal names itself ("{ id, rows: 3, 'a': 1, ...rest }" gives id, rows,
// a); empty when `expr` is not an object literal.
std::vector<std::string> literal_keys(std::string_view expr) {
    std::vector<std::string> keys;
    if (expr.size() < 2 || expr.front() != '{' || expr.back() != '}') return keys;
    const std::string body(expr.substr(1, expr.size() - 2));
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = expression_end(body, at);
        std::string entry = trimmed(std::string_view(body).substr(at, end - at));
        if (!entry.empty() && !entry.starts_with("...")) {
            std::string key = trimmed(entry.substr(0, entry.find(':')));
            if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"'))
                key = key.substr(1, key.size() - 2);
            keys.push_back(std::move(key));
        }
        if (end >= body.size()) break;
        at = end + 1;
    }
    return keys;
}

// The value of `key` in an object literal, or "".
std::string literal_value(std::string_view expr, std::string_view key) {
    if (expr.size() < 2 || expr.front() != '{') return {};
    const std::string body(expr.substr(1, expr.size() - 2));
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = expression_end(body, at);
        const std::string entry = trimmed(std::string_view(body).substr(at, end - at));
        const auto colon = entry.find(':');
        if (colon != std::string::npos && trimmed(entry.substr(0, colon)) == key)
            return trimmed(entry.substr(colon + 1));
        if (end >= body.size()) break;
        at = end + 1;
    }
    return {};
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '.';
}

// What is wrong with the calls in one script, each as "<file>: <problem>".
std::vector<std::string> problems_in(std::string_view file, std::string_view js,
                                     const Module& module) {
    std::vector<std::string> problems;
    const std::string code = without_comments(js);
    const auto problem = [&](std::string text) {
        problems.push_back(fmt::format("{}: {}", file, text));
    };
    // Every name taken from the module must be one it has.
    const std::regex reference(R"((^|[^\w$./])commands\.(\w+))");
    for (std::sregex_iterator it(code.begin(), code.end(), reference), end; it != end; ++it) {
        if (!module.contains((*it)[2]))
            problem(fmt::format("commands.{} is not declared", (*it)[2].str()));
    }
    const std::regex asked(R"((^|[^\w$.])offers\(\s*'(\w+)'\s*\))");
    for (std::sregex_iterator it(code.begin(), code.end(), asked), end; it != end; ++it) {
        if (!module.contains((*it)[2]))
            problem(fmt::format("offers('{}'): not declared", (*it)[2].str()));
    }
    // Every call: a name from the module, and only keys and headers the command has.
    for (std::size_t at = code.find("invoke("); at != std::string::npos;
         at = code.find("invoke(", at + 1)) {
        if (at > 0 && is_identifier_char(code[at - 1])) continue;
        if (code.substr(at >= 9 ? at - 9 : 0, 9).ends_with("function ")) continue;
        const auto args = call_arguments(code, at + 6);
        if (args.empty()) continue;
        const std::string& name_expr = args[0];
        if (name_expr.front() == '\'' || name_expr.front() == '"' || name_expr.front() == '`') {
            problem(fmt::format("invoke({}): name the command through commands", name_expr));
            continue;
        }
        if (!name_expr.starts_with("commands.")) continue;  // a name picked from commands elsewhere
        const auto found = module.find(name_expr.substr(9));
        if (found == module.end()) continue;  // reported above
        const Carries& carries = found->second;
        const std::string& name = found->first;
        if (args.size() > 1 && !carries.body) {
            for (const auto& key : literal_keys(args[1])) {
                if (std::ranges::find(carries.names, key) == carries.names.end())
                    problem(fmt::format("{} has no argument `{}`", name, key));
            }
        }
        if (args.size() > 2 && carries.body) {
            for (const auto& header : literal_keys(literal_value(args[2], "headers"))) {
                if (std::ranges::find(carries.names, header) == carries.names.end())
                    problem(fmt::format("{} reads no header `{}`", name, header));
            }
        }
    }
    return problems;
}

const fs::path kAssets = fs::path(TOLVARIN_SOURCE_DIR) / "assets";

TEST(PageCommands, TheModuleNamesWhatTheBuildDeclares) {
    const Module module = parse_module(tolvarin::testing::read_file(kAssets / "commands.js"));
    const Module expected = declared();
    ASSERT_EQ(expected.size(), 87U);
    for (const auto& [name, carries] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(module.contains(name)) << "missing from the module";
        EXPECT_EQ(module.at(name), carries);
    }
    for (const auto& [name, carries] : module) EXPECT_TRUE(expected.contains(name)) << name;
}

TEST(PageCommands, EveryCallOfThePageNamesADeclaredCommandAndItsKeys) {
    const Module module = parse_module(tolvarin::testing::read_file(kAssets / "commands.js"));
    std::vector<std::string> problems;
    std::size_t scripts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kAssets)) {
        if (entry.path().extension() != ".js" || entry.path().filename() == "commands.js") continue;
        const std::string relative = fs::relative(entry.path(), kAssets).string();
        if (relative.starts_with("tools/")) continue;
        ++scripts;
        auto found = problems_in(relative, tolvarin::testing::read_file(entry.path()), module);
        problems.insert(problems.end(), found.begin(), found.end());
    }
    EXPECT_GT(scripts, 20U);
    EXPECT_EQ(problems, std::vector<std::string>{}) << fmt::format("{}", fmt::join(problems, "\n"));
}

// The checker itself, on small pages: each fault it must find, and the forms it must accept.
TEST(PageCommands, TheCheckFindsEachFault) {
    const Module module = {{"ssh_start", {false, {"id", "cmd", "ch"}}},
                           {"ssh_input", {true, {"TermId"}}},
                           {"rdp_start", {false, {"id"}}}};
    struct Row {
        const char* page;
        std::vector<std::string> problems;
    };
    const Row rows[] = {
        {"invoke(commands.ssh_start, { id, cmd: c, ch, ...more });", {}},
        {"invoke(commands.ssh_input, bytes, { headers: { TermId: this.id } });", {}},
        {"invoke(this.ops.stop, { id: this.id }); // invoke('no_such')", {}},
        {"const ok = offers('rdp_start');", {}},
        {"invoke('ssh_start', { id });",
         {"p.js: invoke('ssh_start'): name the command through commands"}},
        {"invoke(commands.ssh_strat, {});", {"p.js: commands.ssh_strat is not declared"}},
        {"await invoke(commands.ssh_start, { id, command: x });",
         {"p.js: ssh_start has no argument `command`"}},
        {"invoke(commands.ssh_start, { 'id': 1, nested: { deep: 1 } })",
         {"p.js: ssh_start has no argument `nested`"}},
        {"invoke(commands.ssh_input, b, { headers: { TermID: id } })",
         {"p.js: ssh_input reads no header `TermID`"}},
        {"if (offers('rdp_begin')) show();", {"p.js: offers('rdp_begin'): not declared"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        EXPECT_EQ(problems_in("p.js", row.page, module), row.problems);
    }
}

}  // namespace
}  // namespace tolvarin::lib
