// The ssh_config parser and per-host query.
#include "conn/ssh/config/ssh_config.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pure/utf8.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

ParseError bad_value(std::string message) {
    return ParseError::of(ParseError::Kind::BadValue, std::move(message));
}

// OpenSSH refuses deeper Include nesting with the same bound; it also ends include loops.
constexpr int kMaxIncludeDepth = 16;
// A configuration line longer than this is not a configuration line.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// ssh_config files are a few kilobytes; refuse to slurp anything absurd.
constexpr std::uintmax_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Every keyword ssh_config(5) documents (lower case), current and recently deprecated, so
// that their lines are recorded rather than ignored as foreign.
const std::set<std::string, std::less<>>& openssh_keywords() {
    static const std::set<std::string, std::less<>> kKeywords = {
        "addkeystoagent",
        "addressfamily",
        "batchmode",
        "bindaddress",
        "bindinterface",
        "canonicaldomains",
        "canonicalizefallbacklocal",
        "canonicalizehostname",
        "canonicalizemaxdots",
        "canonicalizepermittedcnames",
        "casignaturealgorithms",
        "certificatefile",
        "challengeresponseauthentication",
        "channeltimeout",
        "checkhostip",
        "ciphers",
        "clearallforwardings",
        "compression",
        "connectionattempts",
        "connecttimeout",
        "controlmaster",
        "controlpath",
        "controlpersist",
        "dynamicforward",
        "enableescapecommandline",
        "enablesshkeysign",
        "escapechar",
        "exitonforwardfailure",
        "fingerprinthash",
        "forkafterauthentication",
        "forwardagent",
        "forwardx11",
        "forwardx11timeout",
        "forwardx11trusted",
        "gatewayports",
        "globalknownhostsfile",
        "gssapiauthentication",
        "gssapiclientidentity",
        "gssapidelegatecredentials",
        "gssapikexalgorithms",
        "gssapikeyexchange",
        "gssapirenewalforcesrekey",
        "gssapiserveridentity",
        "gssapitrustdns",
        "hashknownhosts",
        "hostbasedacceptedalgorithms",
        "hostbasedauthentication",
        "hostbasedkeytypes",
        "hostkeyalias",
        "identitiesonly",
        "identityagent",
        "identityfile",
        "ignoreunknown",
        "ipqos",
        "kbdinteractiveauthentication",
        "kbdinteractivedevices",
        "kexalgorithms",
        "knownhostscommand",
        "localcommand",
        "localforward",
        "loglevel",
        "logverbose",
        "macs",
        "nohostauthenticationforlocalhost",
        "numberofpasswordprompts",
        "obscurekeystroketiming",
        "passwordauthentication",
        "permitlocalcommand",
        "permitremoteopen",
        "pkcs11provider",
        "preferredauthentications",
        "proxycommand",
        "proxyjump",
        "proxyusefdpass",
        "pubkeyacceptedalgorithms",
        "pubkeyacceptedkeytypes",
        "pubkeyauthentication",
        "rekeylimit",
        "remotecommand",
        "remoteforward",
        "requesttty",
        "requiredrsasize",
        "revokedhostkeys",
        "securitykeyprovider",
        "sendenv",
        "serveralivecountmax",
        "serveraliveinterval",
        "sessiontype",
        "setenv",
        "stdinnull",
        "streamlocalbindmask",
        "streamlocalbindunlink",
        "stricthostkeychecking",
        "syslogfacility",
        "tag",
        "tcpkeepalive",
        "tunnel",
        "tunneldevice",
        "updatehostkeys",
        "userknownhostsfile",
        "verifyhostkeydns",
        "visualhostkey",
        "xauthlocation",
    };
    return kKeywords;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

struct Tokens {
    std::string keyword;  // as written
    std::vector<std::string> args;
};

// Splits one line into keyword and argument words: "Keyword args", "Keyword=args" or
// "Keyword = args"; double quotes group words (\" and \\ escape inside them); a word that
// starts with "#" begins a comment. Nothing for blank and comment lines.
std::expected<std::optional<Tokens>, ParseError> tokenize(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size() || line[i] == '#') return std::optional<Tokens>{};
    Tokens t;
    while (i < line.size() && !is_space(line[i]) && line[i] != '=') t.keyword.push_back(line[i++]);
    while (i < line.size() && is_space(line[i])) ++i;
    if (i < line.size() && line[i] == '=') {
        ++i;
        while (i < line.size() && is_space(line[i])) ++i;
    }
    while (true) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size() || line[i] == '#') break;
        std::string word;
        while (i < line.size() && !is_space(line[i])) {
            if (line[i] != '"') {
                word.push_back(line[i++]);
                continue;
            }
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size() &&
                    (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word.push_back(line[i + 1]);
                    i += 2;
                    continue;
                }
                if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                word.push_back(line[i++]);
            }
            if (!closed)
                return std::unexpected(
                    ParseError::of(ParseError::Kind::Syntax, "unterminated quote"));
        }
        t.args.push_back(std::move(word));
    }
    return std::optional<Tokens>(std::move(t));
}

std::vector<SshConfig::Pattern> pattern_list(std::string_view list) {
    std::vector<SshConfig::Pattern> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view piece = list.substr(start, comma - start);
        SshConfig::Pattern p;
        if (!piece.empty() && piece.front() == '!') {
            p.negated = true;
            piece.remove_prefix(1);
        }
        p.text = std::string(piece);
        if (!p.text.empty()) out.push_back(std::move(p));
        start = comma + 1;
    }
    return out;
}

// A negated pattern that matches refuses the whole list; otherwise one plain match suffices.
bool patterns_match(const std::vector<SshConfig::Pattern>& patterns, std::string_view subject) {
    bool matched = false;
    for (const auto& p : patterns) {
        if (wildcard_match(p.text, subject)) {
            if (p.negated) return false;
            matched = true;
        }
    }
    return matched;
}

std::expected<SshConfig::Criterion::Kind, ParseError> criterion_kind(std::string_view name) {
    using K = SshConfig::Criterion::Kind;
    static const std::array<std::pair<std::string_view, K>, 10> kNames = {{
        {"all", K::All},
        {"canonical", K::Canonical},
        {"final", K::Final},
        {"exec", K::Exec},
        {"host", K::Host},
        {"originalhost", K::OriginalHost},
        {"user", K::User},
        {"localuser", K::LocalUser},
        // Newer criteria we cannot evaluate here: accepted, never true.
        {"localnetwork", K::Unsupported},
        {"tagged", K::Unsupported},
    }};
    for (const auto& [n, k] : kNames) {
        if (n == name) return k;
    }
    return std::unexpected(ParseError::of(ParseError::Kind::UnknownCriterion,
                                          fmt::format("unsupported Match criterion `{}`", name)));
}

std::expected<std::vector<SshConfig::Criterion>, ParseError> parse_match(
    const std::vector<std::string>& args) {
    using K = SshConfig::Criterion::Kind;
    if (args.empty()) return std::unexpected(bad_value("Match without criteria"));
    std::vector<SshConfig::Criterion> out;
    bool seen_all = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (seen_all) return std::unexpected(bad_value("Match all must come last"));
        std::string_view word = args[i];
        SshConfig::Criterion c;
        if (!word.empty() && word.front() == '!') {
            c.negated = true;
            word.remove_prefix(1);
        }
        auto kind = criterion_kind(ascii_lower(word));
        if (!kind) return std::unexpected(kind.error());
        c.kind = *kind;
        if (c.kind == K::All) {
            for (const auto& prev : out) {
                if (prev.kind != K::Canonical && prev.kind != K::Final) {
                    return std::unexpected(
                        bad_value("Match all must appear alone or after canonical or final"));
                }
            }
            seen_all = true;
        } else if (c.kind != K::Canonical && c.kind != K::Final) {
            if (i + 1 >= args.size()) {
                return std::unexpected(bad_value(fmt::format("Match {} needs an argument", word)));
            }
            c.patterns = pattern_list(args[++i]);
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::expected<std::uint16_t, ParseError> parse_port(const std::vector<std::string>& args) {
    if (args.size() != 1) return std::unexpected(bad_value("Port takes one number"));
    const std::string& v = args.front();
    if (v.empty() || v.size() > 5 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(bad_value(fmt::format("bad port `{}`", v)));
    }
    const unsigned long n = std::stoul(v);
    if (n == 0 || n > 65535) return std::unexpected(bad_value(fmt::format("bad port `{}`", v)));
    return static_cast<std::uint16_t>(n);
}

std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        out.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::expected<void, ParseError> check_algorithm_list(const std::vector<std::string>& args) {
    if (args.size() != 1) return std::unexpected(bad_value("HostKeyAlgorithms takes one list"));
    std::string_view v = args.front();
    if (!v.empty() && (v.front() == '+' || v.front() == '-' || v.front() == '^')) {
        v.remove_prefix(1);
    }
    for (const auto& name : split_names(v)) {
        if (name.empty())
            return std::unexpected(bad_value(fmt::format("bad algorithm list `{}`", args[0])));
    }
    return {};
}

std::string expand_hostname(std::string_view value, std::string_view host) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size()) {
            if (value[i + 1] == 'h') {
                out.append(host);
                ++i;
                continue;
            }
            if (value[i + 1] == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

SshConfig::Block make_block(SshConfig::Block::Kind kind, std::optional<std::size_t> parent) {
    SshConfig::Block b;
    b.kind = kind;
    b.parent = parent;
    return b;
}

struct GlobResult {
    glob_t g{};
    GlobResult() = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    ~GlobResult() { globfree(&g); }
};

}  // namespace

ParseError ParseError::of(Kind kind, std::string message) {
    ParseError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

std::string ParseError::to_string() const {
    const std::string reason =
        source ? fmt::format("{}: {}", message, source->to_string()) : message;
    if (line == 0) return fmt::format("{}: {}", path.string(), reason);
    return fmt::format("{} line {}: {}", path.string(), line, reason);
}

std::expected<std::string, std::error_code> read_config_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(ec);
    if (std::filesystem::is_directory(status)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : EIO;
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    std::string text;
    std::array<char, 8192> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxConfigFileBytes) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
    }
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
    return text;
}

bool wildcard_match(std::string_view pattern, std::string_view subject) {
    // Iterative match with one backtrack point: linear in practice, never recursive.
    std::size_t p = 0;
    std::size_t s = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_s = 0;
    while (s < subject.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            star = p;
            star_s = s;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
            ++p;
            ++s;
        } else if (star != std::string_view::npos) {
            p = star;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string> apply_algorithm_list(std::string_view value,
                                              const std::vector<std::string>& defaults) {
    auto contains = [](const std::vector<std::string>& v, const std::string& n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    std::vector<std::string> out;
    if (!value.empty() && value.front() == '+') {
        out = defaults;
        for (auto& n : split_names(value.substr(1))) {
            if (!contains(out, n)) out.push_back(std::move(n));
        }
    } else if (!value.empty() && value.front() == '-') {
        const auto remove = split_names(value.substr(1));
        for (const auto& d : defaults) {
            const bool drop = std::any_of(remove.begin(), remove.end(), [&](const std::string& r) {
                return wildcard_match(r, d);
            });
            if (!drop) out.push_back(d);
        }
    } else if (!value.empty() && value.front() == '^') {
        for (auto& n : split_names(value.substr(1))) {
            if (!contains(out, n)) out.push_back(std::move(n));
        }
        for (const auto& d : defaults) {
            if (!contains(out, d)) out.push_back(d);
        }
    } else {
        for (auto& n : split_names(value)) {
            if (!contains(out, n)) out.push_back(std::move(n));
        }
    }
    return out;
}

SshConfig::SshConfig(DefaultAlgorithms defaults) : defaults_(std::move(defaults)) {}

std::expected<void, ParseError> SshConfig::parse_text(std::string_view text,
                                                      const SourceInfo& source) {
    std::vector<Block> blocks = blocks_;
    auto r = parse_into(blocks, text, source, std::nullopt, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    blocks_ = std::move(blocks);
    return {};
}

std::expected<void, ParseError> SshConfig::parse_into(std::vector<Block>& blocks,
                                                      std::string_view text,
                                                      const SourceInfo& source,
                                                      std::optional<std::size_t> parent,
                                                      int depth) const {
    using Kind = ParseError::Kind;
    // Places an error at `line` of this file.
    auto fail = [&](std::size_t line, ParseError error) {
        error.path = source.path;
        error.line = line;
        return std::unexpected(std::move(error));
    };
    if (depth > kMaxIncludeDepth) {
        return fail(0, ParseError::of(Kind::TooDeep, "Include nested too deeply"));
    }

    // The lines before the first Host or Match belong to a block that always applies (or,
    // in an included file, applies as the block that holds the Include does).
    blocks.push_back(make_block(Block::Kind::Always, parent));
    std::size_t current = blocks.size() - 1;

    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++line_no;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() > kMaxLineBytes) {
            return fail(line_no, ParseError::of(Kind::Syntax, "line too long"));
        }
        if (auto bad = util::utf8_error(line)) {
            return fail(line_no, ParseError::of(Kind::Syntax, std::move(*bad)));
        }

        auto tokens = tokenize(line);
        if (!tokens) return fail(line_no, tokens.error());
        if (!tokens->has_value()) continue;
        Tokens& t = **tokens;
        const std::string keyword = ascii_lower(t.keyword);

        if (keyword == "host") {
            if (t.args.empty()) return fail(line_no, bad_value("Host without patterns"));
            Block b = make_block(Block::Kind::Host, parent);
            for (const auto& a : t.args) {
                Pattern p;
                std::string_view w = a;
                if (!w.empty() && w.front() == '!') {
                    p.negated = true;
                    w.remove_prefix(1);
                }
                p.text = std::string(w);
                b.host_patterns.push_back(std::move(p));
            }
            blocks.push_back(std::move(b));
            current = blocks.size() - 1;
        } else if (keyword == "match") {
            auto criteria = parse_match(t.args);
            if (!criteria) return fail(line_no, criteria.error());
            Block b = make_block(Block::Kind::Match, parent);
            b.criteria = std::move(*criteria);
            blocks.push_back(std::move(b));
            current = blocks.size() - 1;
        } else if (keyword == "include") {
            if (t.args.empty()) return fail(line_no, bad_value("Include without a path"));
            for (const auto& arg : t.args) {
                std::filesystem::path pattern;
                if (arg.starts_with("~/") && source.home) {
                    pattern = *source.home / arg.substr(2);
                } else {
                    pattern = arg;
                }
                if (pattern.is_relative()) pattern = source.include_base / pattern;
                GlobResult g;
                const int rc = glob(pattern.c_str(), 0, nullptr, &g.g);
                if (rc == GLOB_NOMATCH) continue;
                if (rc != 0) {
                    return fail(line_no,
                                ParseError::of(Kind::Include,
                                               fmt::format("Include `{}`: glob failed", arg)));
                }
                for (std::size_t k = 0; k < g.g.gl_pathc; ++k) {
                    const std::filesystem::path file = g.g.gl_pathv[k];
                    std::error_code ec;
                    if (!std::filesystem::is_regular_file(file, ec)) continue;
                    auto included = read_config_file(file);
                    if (!included) {
                        ParseError error = ParseError::of(
                            Kind::Include, fmt::format("Include `{}`", file.string()));
                        error.source = core::ErrorSource(included.error().message());
                        return fail(line_no, std::move(error));
                    }
                    SourceInfo inner{file, source.include_base, source.home};
                    auto r = parse_into(blocks, *included, inner, current, depth + 1);
                    if (!r) {
                        ParseError error = ParseError::of(Kind::Include, "Include");
                        error.source = core::ErrorSource(r.error());
                        return fail(line_no, std::move(error));
                    }
                }
            }
            // The including block goes on after the included lines.
            blocks.push_back(make_block(Block::Kind::SameAs, current));
            current = blocks.size() - 1;
        } else {
            if (keyword == "port") {
                auto port = parse_port(t.args);
                if (!port) return fail(line_no, port.error());
            } else if (keyword == "hostkeyalgorithms") {
                auto ok = check_algorithm_list(t.args);
                if (!ok) return fail(line_no, ok.error());
            } else if ((keyword == "hostname" || keyword == "user") && t.args.size() != 1) {
                return fail(line_no, bad_value(fmt::format("{} takes one argument", t.keyword)));
            } else if (keyword != "hostname" && keyword != "user" &&
                       !openssh_keywords().contains(keyword)) {
                continue;  // not an OpenSSH keyword: tolerated and ignored
            }
            blocks[current].entries.push_back(Entry{keyword, std::move(t.args)});
        }
    }
    return {};
}

void SshConfig::apply(const Block& block, HostParams& out) const {
    for (const auto& e : block.entries) {
        if (e.keyword == "hostname") {
            if (!out.hostname) out.hostname = e.args.front();
        } else if (e.keyword == "user") {
            if (!out.user) out.user = e.args.front();
        } else if (e.keyword == "port") {
            if (!out.port) out.port = parse_port(e.args).value_or(0);
        } else if (e.keyword == "hostkeyalgorithms") {
            if (!out.host_key_algorithms) {
                out.host_key_algorithms = apply_algorithm_list(e.args.front(), defaults_.host_key);
            }
        } else {
            out.other.try_emplace(e.keyword, e.args);
        }
    }
}

HostParams SshConfig::query(std::string_view host, const QueryEnv& env) const {
    using K = Criterion::Kind;
    HostParams out;
    const bool has_final = std::any_of(blocks_.begin(), blocks_.end(), [](const Block& b) {
        return std::any_of(b.criteria.begin(), b.criteria.end(),
                           [](const Criterion& c) { return c.kind == K::Final; });
    });

    // A "Match final" asks for a second pass, which only fills options still unset.
    for (int pass = 0; pass < (has_final ? 2 : 1); ++pass) {
        const bool final_pass = pass == 1;
        // The final pass matches Host patterns against the host name the first pass resolved.
        const std::string pass_host =
            final_pass && out.hostname ? expand_hostname(*out.hostname, host) : std::string(host);
        std::vector<char> active(blocks_.size(), 0);
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            const Block& b = blocks_[i];
            bool on = true;
            switch (b.kind) {
                case Block::Kind::Always:
                    break;
                case Block::Kind::SameAs:
                    on = b.parent ? active[*b.parent] != 0 : true;
                    break;
                case Block::Kind::Host:
                    on = patterns_match(b.host_patterns, pass_host);
                    break;
                case Block::Kind::Match:
                    for (const auto& c : b.criteria) {
                        bool r = false;
                        switch (c.kind) {
                            case K::All:
                                r = true;
                                break;
                            case K::Canonical:
                                r = false;
                                break;
                            case K::Final:
                                r = final_pass;
                                break;
                            // Commands in configuration files are never run by a lookup.
                            case K::Exec:
                                r = false;
                                break;
                            case K::Host: {
                                const std::string target =
                                    out.hostname ? expand_hostname(*out.hostname, host) : pass_host;
                                r = patterns_match(c.patterns, target);
                                break;
                            }
                            case K::OriginalHost:
                                r = patterns_match(c.patterns, host);
                                break;
                            case K::User:
                                r = patterns_match(c.patterns,
                                                   out.user ? *out.user : env.local_user);
                                break;
                            case K::LocalUser:
                                r = patterns_match(c.patterns, env.local_user);
                                break;
                            case K::Unsupported:
                                r = false;
                                break;
                        }
                        if (c.negated) r = !r;
                        if (!r) {
                            on = false;
                            break;
                        }
                    }
                    break;
            }
            if (on && b.kind != Block::Kind::SameAs && b.parent) on = active[*b.parent] != 0;
            active[i] = on ? 1 : 0;
            if (on) apply(b, out);
        }
    }
    if (out.hostname) out.hostname = expand_hostname(*out.hostname, host);
    return out;
}

}  // namespace tolvarin::conn::ssh::config
