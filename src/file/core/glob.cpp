// The glob matcher: the pattern becomes tokens once; a name is matched by backtracking at each
// "*" (entry names are short, and a run of stars is one token).
#include "file/core/glob.hpp"

#include <fmt/format.h>

namespace tolvarin::file {

namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";

// UTF-8 to scalar values; an invalid byte stands for itself as U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cont & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (cont & 0x3F);
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

Glob::Token token(Glob::Token::Kind kind, char32_t c = 0) {
    Glob::Token t{kind, c, false, {}};
    return t;
}

bool is_sep(char32_t c) {
    return c == U'/' || c == U'\\';
}

bool in_set(const Glob::Token& t, char32_t c) {
    bool hit = false;
    for (const auto& r : t.ranges) {
        if (c >= r.low && c <= r.high) hit = true;
    }
    return hit != t.negated;
}

bool match_from(const std::vector<Glob::Token>& tokens, std::size_t ti, const std::u32string& s,
                std::size_t si) {
    for (; ti < tokens.size(); ++ti) {
        const auto& t = tokens[ti];
        switch (t.kind) {
            case Glob::Token::Kind::AnySequence:
            case Glob::Token::Kind::AnyRecursive: {
                // Separators need no literal match, so both forms take any run.
                for (std::size_t k = s.size() + 1; k-- > si;) {
                    if (match_from(tokens, ti + 1, s, k)) return true;
                }
                return false;
            }
            case Glob::Token::Kind::AnyChar:
                if (si >= s.size()) return false;
                ++si;
                break;
            case Glob::Token::Kind::Set:
                if (si >= s.size() || !in_set(t, s[si])) return false;
                ++si;
                break;
            case Glob::Token::Kind::Char:
                if (si >= s.size() || s[si] != t.c) return false;
                ++si;
                break;
        }
    }
    return si == s.size();
}

}  // namespace

std::string GlobError::to_string() const {
    return fmt::format("Pattern syntax error near position {}: {}", pos, msg);
}

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern_text) {
    const std::u32string p = decode(pattern_text);
    Glob g;
    std::size_t i = 0;
    while (i < p.size()) {
        const char32_t c = p[i];
        if (c == U'?') {
            g.tokens_.push_back(token(Token::Kind::AnyChar));
            ++i;
        } else if (c == U'*') {
            const std::size_t start = i;
            while (i < p.size() && p[i] == U'*') ++i;
            const std::size_t count = i - start;
            if (count > 2) return std::unexpected(GlobError{start + 2, std::string(kWildcards)});
            if (count == 1) {
                g.tokens_.push_back(token(Token::Kind::AnySequence));
                continue;
            }
            // "**" stands alone between separators (or the ends).
            const bool after_sep = start == 0 || is_sep(p[start - 1]);
            const bool before_sep = i == p.size() || is_sep(p[i]);
            if (!after_sep || !before_sep)
                return std::unexpected(GlobError{start, std::string(kRecursive)});
            // "**/" also matches nothing at all: its separator goes with it.
            if (i < p.size()) ++i;
            if (g.tokens_.empty() || g.tokens_.back().kind != Token::Kind::AnyRecursive)
                g.tokens_.push_back(token(Token::Kind::AnyRecursive));
        } else if (c == U'[') {
            Token t = token(Token::Kind::Set);
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == U'!') {
                t.negated = true;
                ++j;
            }
            // A "]" right after the opening (or the "!") is a member, not the end.
            const std::size_t first = j;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == U']' && j > first) {
                    closed = true;
                    break;
                }
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    if (p[j] > p[j + 2])
                        return std::unexpected(GlobError{i, std::string(kInvalidRange)});
                    t.ranges.push_back({p[j], p[j + 2]});
                    j += 3;
                } else {
                    t.ranges.push_back({p[j], p[j]});
                    ++j;
                }
            }
            if (!closed) return std::unexpected(GlobError{i, std::string(kInvalidRange)});
            g.tokens_.push_back(std::move(t));
            i = j + 1;
        } else {
            g.tokens_.push_back(token(Token::Kind::Char, c));
            ++i;
        }
    }
    return g;
}

bool Glob::matches(std::string_view name) const {
    return match_from(tokens_, 0, decode(name), 0);
}

}  // namespace tolvarin::file
