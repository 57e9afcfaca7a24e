// The ssh_config parser: Host and Match decisions checked against OpenSSH's own resolution
// (ssh -G), Include, keyword forms, rejected files and HostKeyAlgorithms lists.
#include "conn/ssh/config/ssh_config.hpp"

#include <map>

#include <gtest/gtest.h>

#include "conn/ssh/config/cache.hpp"
#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

using testing::run;
using testing::shell_quote;
using testing::SshHome;
using testing::write_text;

// Both resolvers reduce their answer to these strings, with defaults filled in, so one == compares
// them. An alias that is not set is an empty string on both sides.
struct Resolved {
    std::string port, user, hostname, hostkeyalias;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Lets a failed EXPECT_EQ print readable values. It has to sit in the namespace of Resolved,
// because gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& o, const Resolved& r) {
    return o << "{port " << r.port << ", user " << r.user << ", hostname " << r.hostname
             << ", hostkeyalias " << r.hostkeyalias << "}";
}

// What OpenSSH resolves for `host` from the file alone.
Resolved openssh_resolves(const SshHome& home, const std::filesystem::path& file,
                          const std::string& host) {
    // Giving -F keeps the machine's own configuration files out of the answer. Standard error is
    // merged into the output so that a failing ssh shows its message in the status check.
    const auto r = run("HOME=" + shell_quote(home.home().string()) + " ssh -G -F " +
                       shell_quote(file.string()) + " " + shell_quote(host) + " </dev/null 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> values;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto end = r.out.find('\n', pos);
        // A last line without a newline ends at the end of the text; `pos` then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(pos, end - pos);
        const auto sp = line.find(' ');
        // Splits at the first space, so `port 4000` becomes port and 4000 and a value may itself
        // hold spaces. try_emplace keeps the first line of a repeated keyword.
        if (sp != std::string::npos) values.try_emplace(line.substr(0, sp), line.substr(sp + 1));
        pos = end + 1;
    }
    // Indexing the map yields an empty string for a keyword that ssh did not print, which is how a
    // missing alias is represented.
    return {values["port"], values["user"], values["hostname"], values["hostkeyalias"]};
}

// The parser reports only what the file sets, whereas ssh -G prints effective values. The
// fallbacks below (port 22, the local user, the host as typed) close that gap before the
// comparison.
Resolved we_resolve(const SshHome& home, const std::filesystem::path& file,
                    const std::string& host) {
    SshConfig config = new_ssh_config();
    const auto text = testing::read_text(file);
    auto r = config.parse_text(text, SourceInfo{file, home.home() / ".ssh", home.home()});
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    const HostParams p = config.query(host, QueryEnv{local_user_name()});
    Resolved out;
    out.port = std::to_string(p.port.value_or(22));
    out.user = p.user.value_or(local_user_name());
    out.hostname = p.hostname.value_or(host);
    // Keywords without a field of their own are kept under their lower-case name as a list of
    // arguments. The list can be empty, so it is checked before front() is used.
    if (auto it = p.other.find("hostkeyalias"); it != p.other.end() && !it->second.empty()) {
        out.hostkeyalias = it->second.front();
    }
    return out;
}

TEST(SshConfigParser, HostAndMatchAgreeWithOpenSsh) {
    struct Case {
        const char* label;
        std::string config;
        std::map<std::string, std::string> files;  // relative to ~/.ssh
        std::vector<std::string> hosts;
    };
    // No expected values are written here: the installed ssh supplies them. In the first case
    // web.corp takes port 1000 from the first block, while bad.corp is excluded by the negated
    // pattern and falls through to 2000, as does other. In the second, x keeps user top, because
    // that line comes first, and takes port 3000, while y gets 4000.
    const Case cases[] = {
        {"negated pattern and first value wins",
         "Host *.corp !bad.corp\n  Port 1000\nHost *\n  Port 2000\n",
         {},
         {"web.corp", "bad.corp", "other"}},
        {"lines before any Host apply to all; later blocks only fill gaps",
         "User top\nHost x\n  User xuser\n  Port 3000\nHost *\n  Port 4000\n",
         {},
         {"x", "y"}},
        {"keyword case, = forms, quotes and comments",
         "HOST=x y\n  PORT = 5000 # five thousand\n  hostkeyalias=\"an alias\"\n"
         "Host z\n\tHostKeyAlias\tzed\n",
         {},
         {"x", "y", "z", "w"}},
        {"a Host argument is one pattern, commas included",
         "Host a,b\n  Port 1111\n",
         {},
         {"a", "b"}},
        {"wildcards",
         "Host h?st srv*\n  Port 9100\n",
         {},
         {"host", "hoost", "srv", "srv12", "xsrv"}},
        {"Match host sees HostName, originalhost does not",
         "Host a\n  HostName b.example\nMatch host b.example\n  Port 3333\n"
         "Match originalhost b.example\n  User orig\n",
         {},
         {"a", "b.example", "z"}},
        {"negated Match criteria", "Match originalhost a !host zzz\n  Port 6000\n", {}, {"a", "b"}},
        {"Match final re-reads with the resolved name",
         "Host a\n  HostName real\nMatch final host real\n  User finaluser\n"
         "Host real\n  Port 4444\nMatch final\n  Port 5555\n",
         {},
         {"a", "real", "q"}},
        {"Match user and localuser",
         "Host b\n  User alice\nMatch user alice\n  Port 7200\nMatch localuser " +
             local_user_name() +
             "\n  HostKeyAlias local\nMatch localuser nobody-here\n  Port 7100\n",
         {},
         {"a", "b"}},
        {"Match all and canonical",
         "Match canonical\n  Port 1\nMatch all\n  Port 9000\n",
         {},
         {"a"}},
        {"Include inside a Host block, relative with a glob",
         "Host a\n  Include conf.d/*.conf\n  User after\nHost b\n  Port 8200\nHost *\n  User "
         "star\n",
         {{"conf.d/10.conf", "Port 8000\nHost inc\n  Port 8100\n"},
          {"conf.d/20.conf", "HostKeyAlias twenty\n"},
          {"conf.d/ignored.txt", "Port 1\n"}},
         {"a", "b", "inc"}},
        {"Include by ~/ and a missing file",
         "Include ~/.ssh/extra nothing-here\nHost *\n  Port 2\n",
         {{"extra", "Host e\n  Port 4242\n"}},
         {"e", "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each case keeps the included files of one case from being found by the
        // next.
        SshHome home;
        for (const auto& [rel, text] : c.files) write_text(home.home() / ".ssh" / rel, text);
        // The file lies outside ~/.ssh, so a relative Include works only if it is resolved against
        // the ssh directory and not against the directory of the including file.
        const auto file = home.root() / "config";
        write_text(file, c.config);
        for (const auto& host : c.hosts) {
            SCOPED_TRACE(host);
            EXPECT_EQ(we_resolve(home, file, host), openssh_resolves(home, file, host));
        }
    }
}

TEST(SshConfigParser, RejectedFilesContributeNothing) {
    struct Case {
        std::string text;
        // Counted from 1 and naming the offending line, so an error below a valid Host line is
        // expected at 2.
        std::size_t line;
    };
    // Ports 0 and 70000 lie just outside and well outside the range 1 to 65535. `all` is refused
    // beside another criterion in either order. The bytes ff and fe cannot occur in UTF-8, and the
    // last case is a single line of 70000 characters.
    const Case cases[] = {
        {"Host a\n  Port abc\n", 2},
        {"Port 0\n", 1},
        {"Port 70000\n", 1},
        {"Port 22 23\n", 1},
        {"Host\n", 1},
        {"Match\n", 1},
        {"Match color blue\n", 1},
        {"Match host\n", 1},
        {"Match all host x\n", 1},
        {"Match host x all\n", 1},
        {"HostName a b\n", 1},
        {"Host a\n  User \"unterminated\n", 2},
        {"HostKeyAlgorithms\n", 1},
        {"HostKeyAlgorithms ssh-rsa,,ssh-ed25519\n", 1},
        {"HostKeyAlgorithms +\n", 1},
        {"Host a\n  HostKeyAlias \xff\xfe\n", 2},
        {"Host a\n" + std::string(70000, 'x') + "\n", 2},
    };
    SshHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        SshConfig config = new_ssh_config();
        // Loads a good block first, so that the failing parse has existing state it could damage.
        ASSERT_TRUE(
            config.parse_text("Host kept\n  Port 1234\n", SourceInfo{"first", {}, {}}).has_value());
        const std::size_t blocks = config.block_count();
        auto r = config.parse_text(c.text, SourceInfo{"bad", home.home() / ".ssh", home.home()});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_NE(r.error().to_string().find("bad line "), std::string::npos)
            << r.error().to_string();
        // Parsing must be all or nothing. In the first case `Host a` is valid and read before the
        // bad port, yet its block may not remain, and the block loaded earlier must still answer
        // 1234.
        EXPECT_EQ(config.block_count(), blocks);
        EXPECT_EQ(config.query("kept", {}).port, 1234);
    }
    // An Include that includes itself ends at the nesting limit instead of looping.
    write_text(home.home() / ".ssh" / "loop", "Include loop\n");
    SshConfig config = new_ssh_config();
    auto r =
        config.parse_text("Include loop\n", SourceInfo{"top", home.home() / ".ssh", home.home()});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("nested too deeply"), std::string::npos);
}

// An error inside an included file comes back as the Include line's error, with the included
// file's error kept whole as its source and quoted at the end of the text.
TEST(SshConfigParser, AnIncludedFilesErrorIsKeptAsTheSource) {
    SshHome home;
    const auto inner_path = home.home() / ".ssh" / "extra";
    write_text(inner_path, "Host x\n  Port 0\n");
    SshConfig config = new_ssh_config();
    auto r = config.parse_text("Host a\nInclude extra\n",
                               SourceInfo{"top", home.home() / ".ssh", home.home()});
    ASSERT_FALSE(r.has_value());
    // A reference into `r`, which therefore has to stay unchanged while `outer` is in use.
    const ParseError& outer = r.error();
    EXPECT_EQ(outer.kind, ParseError::Kind::Include);
    EXPECT_EQ(outer.line, 2u);
    const std::string inner_text = inner_path.string() + " line 2: bad port `0`";
    ASSERT_TRUE(outer.source);
    EXPECT_EQ(outer.source->to_string(), inner_text);
    EXPECT_EQ(outer.to_string(), "top line 2: Include: " + inner_text);

    write_text(inner_path, "Match color blue\n");
    auto unknown =
        config.parse_text("Include extra\n", SourceInfo{"top", home.home() / ".ssh", home.home()});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(), "top line 1: Include: " + inner_path.string() +
                                               " line 1: unsupported Match criterion `color`");
}

TEST(SshConfigParser, RecordsOpenSshKeywordsAndIgnoresForeignOnes) {
    SshConfig config = new_ssh_config();
    ASSERT_TRUE(config
                    .parse_text("FrobnicateLevel 11\nStrictHostKeyChecking ACCEPT-NEW\n"
                                "UserKnownHostsFile ~/a \"/b c\"\nSendEnv\n",
                                SourceInfo{"f", {}, {}})
                    .has_value());
    const HostParams p = config.query("any", {});
    EXPECT_FALSE(p.other.contains("frobnicatelevel"));
    // The keyword is folded to lower case for the lookup, but its argument keeps the case it was
    // written in.
    EXPECT_EQ(p.other.at("stricthostkeychecking"), std::vector<std::string>{"ACCEPT-NEW"});
    // Quotes group `/b c` into one argument and are dropped, and the tilde is still unexpanded at
    // this stage.
    EXPECT_EQ(p.other.at("userknownhostsfile"), (std::vector<std::string>{"~/a", "/b c"}));
    // A keyword without arguments is recorded with an empty list; at() would throw if it had been
    // skipped.
    EXPECT_TRUE(p.other.at("sendenv").empty());
}

TEST(SshConfigParser, HostKeyAlgorithmLists) {
    const auto& d = default_host_key_algorithms();
    auto with = [&](std::vector<std::string> v) { return v; };
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    std::vector<std::string> plus_dss = d;
    plus_dss.push_back("ssh-dss");
    // A plus sign appends what is missing, so ssh-ed25519, already in the defaults, changes
    // nothing. A minus sign removes by pattern: `ecdsa-sha2-*` drops the three nistp entries. A
    // caret puts the named algorithms first, in the order given, and the other defaults follow in
    // their old order. A list without a sign replaces the defaults.
    const Case cases[] = {
        {"+ssh-dss", plus_dss},
        {"+ssh-ed25519", d},
        {"-ecdsa-sha2-*,ssh-rsa", with({"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"})},
        {"^ssh-rsa,ssh-ed25519",
         with({"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
               "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"})},
        {"ssh-ed25519,rsa-sha2-256", with({"ssh-ed25519", "rsa-sha2-256"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SshConfig config = new_ssh_config();
        ASSERT_TRUE(config
                        .parse_text(std::string("Host a\n  HostKeyAlgorithms ") + c.value +
                                        "\nHost *\n  HostKeyAlgorithms ssh-dss\n",
                                    SourceInfo{"f", {}, {}})
                        .has_value());
        // Host a also matches the later `Host *` block, so ssh-dss must not be merged into its
        // list: the first value wins. Host b sees only the second block.
        EXPECT_EQ(config.query("a", {}).host_key_algorithms, c.expected);
        EXPECT_EQ(config.query("b", {}).host_key_algorithms, std::vector<std::string>{"ssh-dss"});
    }
    // A file that does not mention the keyword leaves the field empty, so callers can tell "not
    // set" from a list equal to the defaults.
    EXPECT_FALSE(new_ssh_config().query("a", {}).host_key_algorithms.has_value());
}

TEST(SshConfigParser, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool match;
    };
    // The pattern must cover the whole subject: `a*c` fails on abcd because of the trailing d. A
    // question mark takes exactly one character, so `a?c` fails on ac, while a star may take none.
    const Case cases[] = {
        {"*", "", true},
        {"*", "abc", true},
        {"a*c", "abbbc", true},
        {"a*c", "abcd", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"***a", "bba", true},
        {"*.corp", "x.corp", true},
        {"*.corp", "corp", false},
        {"SRV1", "srv1", false},
        {"", "", true},
        {"", "a", false},
        {"*a*b*c*", "xaybzc", true},
        {"*a*b*c*", "xaybz", false},
    };
    // The check after this loop sets 200 stars and a b against 5000 letters a. A matcher that
    // backtracks into each star would take practically forever there.
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.subject), c.match) << c.pattern << " ~ " << c.subject;
    }
    // Pathological patterns stay fast.
    EXPECT_FALSE(wildcard_match(std::string(200, '*') + "b", std::string(5000, 'a')));
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config

namespace tolvarin::conn::ssh::config {
namespace {

// Every truncation and every flipped bit of a valid file parses or is refused cleanly.
TEST(SshConfigParser, MutatedFilesNeverCrash) {
    // Packs many syntax forms into one short text, among them quotes, negation, = forms, a list
    // prefix and a comment, so that small damage reaches many parser branches.
    const std::string text =
        "User top\nHost a *.b !c \"d e\"\n  Port=2222\n  HostKeyAlgorithms ^ssh-rsa,x@y\n"
        "Match final host a,!b user u localuser l originalhost o\n  HostName %h.x # c\n"
        "Match canonical all\n  StrictHostKeyChecking no\n";
    // Runs from the empty text up to and including the whole file, hence <= and not <.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        SshConfig c = new_ssh_config();
        if (c.parse_text(text.substr(0, n), SourceInfo{"t", "/nonexistent", std::nullopt})) {
            (void)c.query("a", QueryEnv{"u"});
        }
    }
    // There is nothing to assert: the test passes if each call returns. Accepted texts are queried
    // as well, since a damaged file that parses could still upset the resolution step.
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            std::string m = text;
            // Starts from a new copy, so exactly one bit differs from the valid text. Bit 5 turns
            // H (0x48) into h (0x68), and bit 7 turns an ASCII character into a non-ASCII byte.
            m[i] = static_cast<char>(m[i] ^ (1U << bit));
            SshConfig c = new_ssh_config();
            if (c.parse_text(m, SourceInfo{"t", "/nonexistent", std::nullopt})) {
                (void)c.query("a", QueryEnv{"u"});
            }
        }
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config
