// The listings' name filter: a glob pattern with "?", "*", "**" as a whole path component and
// bracket sets ("[a-z]", "[!0-9]"), matched against the whole name, case-sensitively; "/" and
// a leading "." need no literal match. Characters are Unicode scalar values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::file {

// "Pattern syntax error near position {pos}: {msg}".
struct GlobError {
    std::size_t pos = 0;
    std::string msg;
    [[nodiscard]] std::string to_string() const;
};

class Glob {
  public:
    [[nodiscard]] static std::expected<Glob, GlobError> compile(std::string_view pattern);
    [[nodiscard]] bool matches(std::string_view name) const;

    struct Range {
        char32_t low, high;
    };
    struct Token {
        enum class Kind { Char, AnyChar, AnySequence, AnyRecursive, Set } kind;
        char32_t c = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

  private:
    std::vector<Token> tokens_;
};

}  // namespace tolvarin::file
