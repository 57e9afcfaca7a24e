// Our own parser of OpenSSH client configuration files (ssh_config): Host and Match blocks,
// Include, keyword=value and quoting, and the per-host query with first-value-wins.
//
// A configuration is a plain value: parse files into it, copy it, query it from any thread.
// It only interprets the keywords it needs to decide blocks (Host, Match, Include, HostName,
// User, Port) and HostKeyAlgorithms; every other keyword that OpenSSH defines is recorded
// with its argument words, and keywords OpenSSH does not define are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace tolvarin::conn::ssh::config {

// The algorithm lists a configuration starts from; "+list", "-list" and "^list" forms of
// HostKeyAlgorithms are applied to `host_key`.
struct DefaultAlgorithms {
    std::vector<std::string> host_key;
};

// Why a file could not be taken: the kind, the file, the 1-based line (0 when not about a line)
// and the reason. An error inside an included file is the including line's Include error, with
// the included file's error kept as its source. In every case the file contributes nothing.
struct ParseError {
    enum class Kind : std::uint8_t {
        // The line cannot be read: too long, not UTF-8, an unterminated quote.
        Syntax,
        // A keyword's arguments are refused (a bad port, a bad algorithm list, Host, Match or
        // Include without arguments, a misplaced "Match all").
        BadValue,
        // A Match criterion that OpenSSH does not know either.
        UnknownCriterion,
        // An Include could not be expanded or read (source: the OS's reason), or the included
        // file has an error of its own (source: that error's display text).
        Include,
        // Includes nest deeper than the limit (an Include that includes itself).
        TooDeep,
    };
    Kind kind = Kind::Syntax;
    std::filesystem::path path;
    std::size_t line = 0;
    std::string message;
    std::optional<core::ErrorSource> source;

    // An error whose place (path, line) the parser fills in.
    [[nodiscard]] static ParseError of(Kind kind, std::string message);
    // Display text: "{path} line {n}: {message}[: {source}]" (no " line {n}" without a line).
    [[nodiscard]] std::string to_string() const;
};

// Which file a text came from; decides relative Include paths and "~" expansion.
struct SourceInfo {
    std::filesystem::path path;
    // Directory relative Include paths are resolved against (~/.ssh or the machine's ssh dir).
    std::filesystem::path include_base;
    // Home directory for "~/" in Include, only for the user's own files.
    std::optional<std::filesystem::path> home;
};

// What the query knows besides the host name.
struct QueryEnv {
    // Name of the local user, for "Match localuser" and the default of "Match user".
    std::string local_user;
};

// The merged options of every block that applies to one host.
struct HostParams {
    // HostKeyAlgorithms as the first applying block set it, with +, - or ^ applied to the
    // default list; absent when no applying block set it.
    std::optional<std::vector<std::string>> host_key_algorithms;
    std::optional<std::string> hostname;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    // Lower-case keyword -> argument words, for OpenSSH keywords not interpreted above.
    std::map<std::string, std::vector<std::string>> other;
};

class SshConfig {
  public:
    explicit SshConfig(DefaultAlgorithms defaults = {});

    // Appends the blocks of `text` (the contents of `source.path`). On error the configuration
    // is left exactly as it was. Includes are read from disk (blocking).
    [[nodiscard]] std::expected<void, ParseError> parse_text(std::string_view text,
                                                             const SourceInfo& source);

    // The options for `host` (compared character for character with the patterns).
    [[nodiscard]] HostParams query(std::string_view host, const QueryEnv& env) const;

    [[nodiscard]] std::size_t block_count() const { return blocks_.size(); }
    [[nodiscard]] const DefaultAlgorithms& defaults() const { return defaults_; }

    // One pattern from a Host line or a Match pattern list.
    struct Pattern {
        std::string text;
        bool negated = false;
    };
    struct Criterion {
        enum class Kind {
            All,
            Canonical,
            Final,
            Exec,
            Host,
            OriginalHost,
            User,
            LocalUser,
            Unsupported
        };
        Kind kind = Kind::All;
        bool negated = false;
        std::vector<Pattern> patterns;
    };
    struct Entry {
        std::string keyword;  // lower case
        std::vector<std::string> args;
    };
    struct Block {
        enum class Kind { Always, Host, Match, SameAs };
        Kind kind = Kind::Always;
        std::vector<Pattern> host_patterns;
        std::vector<Criterion> criteria;
        // Block whose activity this one inherits: the block that held the Include (for the
        // lines of the included file) or, for SameAs, the block that continues after it.
        std::optional<std::size_t> parent;
        std::vector<Entry> entries;
    };

  private:
    [[nodiscard]] std::expected<void, ParseError> parse_into(std::vector<Block>& blocks,
                                                             std::string_view text,
                                                             const SourceInfo& source,
                                                             std::optional<std::size_t> parent,
                                                             int depth) const;
    void apply(const Block& block, HostParams& out) const;

    DefaultAlgorithms defaults_;
    std::vector<Block> blocks_;
};

// Reads a configuration file whole (they are small; the read is bounded).
[[nodiscard]] std::expected<std::string, std::error_code> read_config_file(
    const std::filesystem::path& path);

// OpenSSH wildcard match: "*" any run, "?" one character, everything else exact.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view subject);

// Applies a HostKeyAlgorithms value ("a,b", "+a,b", "-a*,b" or "^a,b") to `defaults`.
[[nodiscard]] std::vector<std::string> apply_algorithm_list(
    std::string_view value, const std::vector<std::string>& defaults);

}  // namespace tolvarin::conn::ssh::config
