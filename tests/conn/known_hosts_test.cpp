// known_hosts lookup, revoked keys and append, checked against ssh-keygen -F and -H on the
// same files.
#include "conn/ssh/config/known_hosts.hpp"

#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

using known_hosts::host_field_matches;
using known_hosts::lookup_file;
using testing::fixture_key;
using testing::key_text;
using testing::read_text;
using testing::run;
using testing::shell_quote;
using testing::write_text;

// These are set up before any test runs, so the tables below can build their lines from them.
const std::string S = key_text("server_ed25519");  // the server's key
const std::string O = key_text("other_ed25519");   // another key of the same type
const std::string E = key_text("server_ecdsa");    // another type

struct KnownHostsTest : ::testing::Test {
    tolvarin::testing::TempDir dir;
    PublicKey server = fixture_key("server_ed25519");

    // The same name overwrites the previous file, which is what the loops over cases want. Tests
    // that need several files at once must pass different names.
    std::filesystem::path file(const std::string& content,
                               const std::string& name = "known_hosts") {
        const auto p = dir.path() / name;
        write_text(p, content);
        return p;
    }
    // Whether ssh-keygen -F finds a line of `path` for the lookup name.
    static bool keygen_finds(const std::filesystem::path& path, const LookupName& n) {
        // For a match ssh-keygen prints a "# Host" header as well as the line, so grep counts only
        // the lines that do not start with '#'. A count of "0" or no output means not found;
        // looking at the first character is enough, since no count above zero starts with '0'. The
        // lookup uses `text()`, which has the bracketed form for ports other than 22.
        const auto r = run("ssh-keygen -F " + shell_quote(n.text()) + " -f " +
                           shell_quote(path.string()) + " 2>/dev/null | grep -vc '^#'");
        return r.out.size() > 0 && r.out[0] != '0';
    }
};

// The precedence within one file: a revoked key wins wherever its line stands, then a matching key
// wins over a different one in either order. A different key is a mismatch only if it has the same
// type; an ECDSA entry says nothing about an ed25519 key, so the host stays unknown. A revoked
// line for another key has no effect on this one.
TEST_F(KnownHostsTest, LookupStatuses) {
    struct Case {
        std::string content;
        std::string name;
        std::uint16_t port;
        HostKeyStatus expected;
    };
    const std::string bad_utf8 = "srv1 \xff\xfe " + S + "\n";
    // Plain patterns trust only port 22: "*" leaves srv1 on 2222 unknown, yet "@revoked *" applies
    // there too. "[host2]:22" never matches, because port 22 is looked up without brackets. Two
    // spaces or a tab after the host field make a line useless, while CRLF and a missing last
    // newline are accepted. Lines marked @cert-authority or with an unknown marker do not count as
    // trusted keys.
    const Case cases[] = {
        {"", "srv1", 22, HostKeyStatus::Unknown},
        {"# only a comment\n\n", "srv1", 22, HostKeyStatus::Unknown},
        {"srv1 " + S + " root@box\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + O + "\nsrv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + S + "\nsrv1 " + O + "\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + O + "\n", "srv1", 22, HostKeyStatus::Mismatch},
        {"srv1 " + E + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"other " + O + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"srv1 " + S + "\n@revoked srv1 " + S + "\n", "srv1", 22, HostKeyStatus::Revoked},
        {"@revoked srv1 " + S + "\nsrv1 " + S + "\n", "srv1", 22, HostKeyStatus::Revoked},
        {"@revoked * " + S + "\n", "srv1", 22, HostKeyStatus::Revoked},
        {"@revoked srv1 " + O + "\nsrv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"* " + S + "\n", "srv1", 2222, HostKeyStatus::Unknown},
        {"* " + S + "\n@revoked * " + S + "\n", "srv1", 2222, HostKeyStatus::Revoked},
        {"@cert-authority srv1 " + S + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"@bogus srv1 " + S + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"host1,host2 " + S + "\n", "host2", 22, HostKeyStatus::Known},
        {"[host2]:22 " + S + "\n", "host2", 22, HostKeyStatus::Unknown},
        {"[host2]:2222 " + S + "\n", "host2", 2222, HostKeyStatus::Known},
        {"host2 " + S + "\n", "host2", 2222, HostKeyStatus::Unknown},
        {"[host2]:* " + S + "\n", "host2", 2222, HostKeyStatus::Known},
        {"[host2]:* " + S + "\n", "host2", 22, HostKeyStatus::Unknown},
        {"*.corp,!bad.corp " + S + "\n", "web.corp", 22, HostKeyStatus::Known},
        {"*.corp,!bad.corp " + S + "\n", "bad.corp", 22, HostKeyStatus::Unknown},
        {"Host2 " + S + "\n", "host2", 22, HostKeyStatus::Known},
        {"h?st2,x " + S + "\n", "host2", 22, HostKeyStatus::Known},
        {"srv1, " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1  " + S + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"srv1\t" + S + "\n", "srv1", 22, HostKeyStatus::Unknown},
        {"srv1 " + S + "\r\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + S, "srv1", 22, HostKeyStatus::Known},
        // A line we cannot decode is skipped alone: it hides neither a key nor a revocation.
        {bad_utf8 + "srv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"srv1 " + S + "\n" + bad_utf8 + "@revoked srv1 " + S + "\n", "srv1", 22,
         HostKeyStatus::Revoked},
        {std::string(100000, 'x') + "\n@revoked srv1 " + S + "\n", "srv1", 22,
         HostKeyStatus::Revoked},
        {"srv1 ssh-ed25519 AAAA!!!!\nsrv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
        {"|1|bm90IGJhc2U2NA|x " + S + "\nsrv1 " + S + "\n", "srv1", 22, HostKeyStatus::Known},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 80) + " / " + c.name);
        EXPECT_EQ(lookup_file(file(c.content), LookupName{c.name, c.port}, server), c.expected);
    }
    EXPECT_EQ(lookup_file(dir.path() / "missing", LookupName{"srv1", 22}, server),
              HostKeyStatus::Unknown);
}

// The field rule of @revoked lines is exactly ssh-keygen -F's for the same one-line file; the
// rule for trusted entries is never broader (plain patterns only name port 22).
TEST_F(KnownHostsTest, HostFieldsAgreeWithSshKeygen) {
    const std::string fields[] = {
        "host1,host2", "[host2]:22", "[host2]:2222", "[host2]:*", "*.corp,!bad.corp",     "Host2",
        "h?st2",       "web*",       "!web.corp,*",  "host2,",    "[web.corp]:2222,host2"};
    // Combined with the 11 fields this gives 55 pairs, each compared with a real ssh-keygen run.
    const LookupName names[] = {
        {"host2", 22}, {"host2", 2222}, {"web.corp", 22}, {"bad.corp", 22}, {"web.corp", 2222}};
    for (const auto& f : fields) {
        const auto path = file(f + " " + S + "\n");
        for (const auto& n : names) {
            SCOPED_TRACE(f + " / " + n.text());
            const bool keygen = keygen_finds(path, n);
            EXPECT_EQ(known_hosts::revoked_field_matches(f, n), keygen);
            // Checked in one direction only, because the trusted rule may be narrower.
            // "!web.corp,*" for host2 on port 2222 is such a pair: the star matches the text
            // "[host2]:2222", but a plain pattern trusts nothing outside port 22.
            if (host_field_matches(f, n)) {
                EXPECT_TRUE(keygen);
            }
        }
    }
}

// Files hashed by ssh-keygen -H give the statuses of their plain form.
TEST_F(KnownHostsTest, HashedBySshKeygenMatchesPlain) {
    const std::string plain =
        "srv1 " + S + "\nsrv2 " + O + "\n[srv3]:2222 " + S + "\n@revoked srv4 " + S + "\n";
    const auto path = file(plain);
    // Covers a known key (srv1), another key (srv2), a bracketed port asked for with and without
    // that port (srv3), a revoked key (srv4) and a host that is absent (srv5).
    const LookupName names[] = {{"srv1", 22}, {"srv2", 22}, {"srv3", 2222},
                                {"srv3", 22}, {"srv4", 22}, {"srv5", 22}};
    std::vector<HostKeyStatus> before;
    // Collected first, because ssh-keygen -H rewrites the file in place and the plain form is then
    // gone.
    for (const auto& n : names) before.push_back(lookup_file(path, n, server));
    ASSERT_EQ(run("ssh-keygen -q -H -f " + shell_quote(path.string()) + " >/dev/null 2>&1").status,
              0);
    const std::string hashed = read_text(path);
    // Makes sure that the file really was hashed; otherwise the loop below would compare the plain
    // file with itself.
    ASSERT_EQ(hashed.find("srv1"), std::string::npos) << hashed;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i].text());
        EXPECT_EQ(lookup_file(path, names[i], server), before[i]);
    }
    // The comparison alone would also pass if both forms gave Unknown for everything, so some
    // results are fixed outright.
    EXPECT_EQ(before[0], HostKeyStatus::Known);
    EXPECT_EQ(before[2], HostKeyStatus::Known);
    EXPECT_EQ(before[3], HostKeyStatus::Unknown);
}

TEST_F(KnownHostsTest, HashedFieldIsOverTheExactText) {
    // A fixed salt keeps the hashed fields the same from run to run; the elements not listed are
    // zero.
    const std::uint8_t salt[20] = {1, 2, 3};
    const std::string upper = known_hosts::hashed_host_field("SRV1", salt);
    // A hash cannot be compared without regard to case, so an entry made from "SRV1" is never
    // found for srv1, although the plain field "Host2" does match host2.
    EXPECT_FALSE(host_field_matches(upper, LookupName{"srv1", 22}));
    const std::string bracketed = known_hosts::hashed_host_field("[host2]:2222", salt);
    // The port is part of the hashed text, so the same entry matches on 2222 and not on 22.
    EXPECT_TRUE(host_field_matches(bracketed, LookupName{"host2", 2222}));
    EXPECT_FALSE(host_field_matches(bracketed, LookupName{"host2", 22}));
    // A missing part, text that is not base64 and values that are too short must all count as no
    // match.
    for (const char* bad : {"|1|", "|1|abc", "|1|!!!!|AAAA", "|1|AAAA|AAAA"}) {
        EXPECT_FALSE(host_field_matches(bad, LookupName{"srv1", 22})) << bad;
    }
}

TEST_F(KnownHostsTest, RevokedKeysFile) {
    struct Case {
        std::string content;
        bool revoked;
    };
    // This file holds bare keys without a host field. Unlike in known_hosts, spaces around the key
    // are accepted, and a line that is no key does not hide the ones after it.
    const Case cases[] = {
        {S + " comment\n", true},
        {S + "\n", true},
        {"  " + S + "  \n", true},
        {"# " + S + "\n", false},
        {O + "\n", false},
        {"\n\n", false},
        {"garbage\n" + S + "\n", true},
        // An undecodable line is skipped alone.
        {"\xff\xfe\n" + S + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        EXPECT_EQ(known_hosts::is_revoked_file(file(c.content, "revoked"), server), c.revoked);
    }
    // Nothing is revoked by a file that does not exist; only one that exists and cannot be
    // understood is treated as revoking.
    EXPECT_FALSE(known_hosts::is_revoked_file(dir.path() / "missing", server));
    // A file that exists but cannot be read revokes: here a directory in its place.
    std::filesystem::create_directories(dir.path() / "a-directory");
    // This is the opposite of the known_hosts lookup, where an unreadable file simply contributes
    // nothing. Here it would hide a revocation, so the key is refused.
    EXPECT_TRUE(known_hosts::is_revoked_file(dir.path() / "a-directory", server));
    // A binary revocation list (made by ssh-keygen -k) is not read, so it revokes too.
    EXPECT_TRUE(known_hosts::is_revoked_file(testing::fixture_path("revoked.krl"), server));
}

TEST(KnownHostsNames, LookupNameAndCombination) {
    HostOptions o;
    // The host is lowercased, port 22 is left out and any other port gives the bracketed form. An
    // alias takes the place of the host and is lowercased too.
    EXPECT_EQ(lookup_name_for(o, "SRV1", 22).text(), "srv1");
    EXPECT_EQ(lookup_name_for(o, "srv1", 2222).text(), "[srv1]:2222");
    o.host_key_alias = "Gateway";
    EXPECT_EQ(lookup_name_for(o, "srv1", 22).text(), "gateway");

    using H = HostKeyStatus;
    struct Case {
        std::vector<H> in;
        H out;
    };
    // Revoked outranks Known, Known outranks Mismatch, and Mismatch outranks Unknown, whatever the
    // order of the files. No files at all give Unknown.
    const Case cases[] = {
        {{}, H::Unknown},
        {{H::Unknown, H::Unknown}, H::Unknown},
        {{H::Known, H::Mismatch}, H::Known},
        {{H::Mismatch, H::Known}, H::Known},
        {{H::Mismatch, H::Unknown}, H::Mismatch},
        {{H::Known, H::Revoked}, H::Revoked},
        {{H::Revoked, H::Known}, H::Revoked},
    };
    for (const auto& c : cases) EXPECT_EQ(combine_statuses(c.in), c.out);
}

// An empty string in `existing` creates an empty file, which is a different case from no value,
// where the directory has to be created as well.
struct AppendCase {
    const char* label;
    bool hash;
    std::uint16_t port;
    std::optional<std::string> alias;
    std::optional<std::string> existing;  // none: neither the file nor its directory exist
    std::string host;
};

TEST_F(KnownHostsTest, AppendWritesOneLineFoundByUsAndSshKeygen) {
    const AppendCase cases[] = {
        {"new file and directory", false, 22, std::nullopt, std::nullopt, "SRV1"},
        {"last line without newline", false, 22, std::nullopt, "x " + O, "srv1"},
        {"ends in CRLF", false, 22, std::nullopt, "x " + O + "\r\n", "srv1"},
        {"empty file", false, 22, std::nullopt, "", "srv1"},
        {"other port", false, 2222, std::nullopt, "", "srv1"},
        {"alias", false, 2222, "Gateway", "", "srv1"},
        {"hashed", true, 22, std::nullopt, "", "srv1"},
        {"hashed other port", true, 2222, std::nullopt, std::nullopt, "srv1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own directory, and nothing creates it when `existing` is empty, so
        // the append has to make both the case directory and ".ssh".
        const auto base = dir.path() / ("case" + std::to_string(n++));
        const auto target = base / ".ssh" / "known_hosts";
        if (c.existing) write_text(target, *c.existing);
        HostOptions o;
        // Only the first user file receives the entry; the second is listed to show that it is
        // left alone.
        o.user_known_hosts = {target, base / "never-written"};
        o.hash_known_hosts = c.hash;
        o.host_key_alias = c.alias;
        ASSERT_TRUE(known_hosts::append_entry_blocking(o, c.host, c.port, server).has_value());

        const std::string before = c.existing.value_or("");
        const std::string text = read_text(target);
        ASSERT_TRUE(text.starts_with(before));
        std::string added = text.substr(before.size());
        // If the old text does not end in a newline, the append must first finish that line. With
        // "x KEY" the added part is "\nsrv1 KEY\n"; the first newline is removed here so that the
        // checks below see one line in every case. The CRLF text already ends in '\n' and needs no
        // separator.
        if (!before.empty() && before.back() != '\n') {
            ASSERT_TRUE(added.starts_with("\n"));
            added.erase(0, 1);
        }
        ASSERT_TRUE(added.ends_with("\n"));
        ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
        const std::string name = c.alias ? "gateway" : "srv1";
        const LookupName lookup{name, c.port};
        if (c.hash) {
            // Salt and hash are 20 bytes each, which is 28 characters of base64: 27 and one '='.
            // The space at the end is the one before the key.
            static const std::regex kHashed(R"(\|1\|[A-Za-z0-9+/]{27}=\|[A-Za-z0-9+/]{27}= )");
            EXPECT_TRUE(std::regex_search(added, kHashed)) << added;
        } else {
            EXPECT_EQ(added, lookup.text() + " " + S + "\n");
        }
        EXPECT_FALSE(std::filesystem::exists(base / "never-written"));
        // The entry is read back by our own lookup and by ssh-keygen, so a line that only one of
        // them understands fails.
        EXPECT_EQ(lookup_file(target, lookup, server), HostKeyStatus::Known);
        EXPECT_TRUE(keygen_finds(target, lookup));
    }
}

TEST_F(KnownHostsTest, HashedAppendsUseFreshSalts) {
    const auto target = dir.path() / "kh";
    HostOptions o;
    o.user_known_hosts = {target};
    o.hash_known_hosts = true;
    ASSERT_TRUE(known_hosts::append_entry_blocking(o, "srv1", 22, server).has_value());
    ASSERT_TRUE(known_hosts::append_entry_blocking(o, "srv1", 22, server).has_value());
    const std::string text = read_text(target);
    const auto nl = text.find('\n');
    // The second line starts at nl + 1 and ends before the final newline, hence the length size -
    // nl - 2. Host and key are the same in both appends, so only the salt can make the lines
    // differ.
    EXPECT_NE(text.substr(0, nl), text.substr(nl + 1, text.size() - nl - 2));
    // Both lines are found (ssh-keygen prints each matching line).
    const auto r =
        run("ssh-keygen -F srv1 -f " + shell_quote(target.string()) + " | grep -vc '^#'");
    EXPECT_EQ(r.out, "2\n");
}

TEST_F(KnownHostsTest, AppendFailuresAreReportedNotFatal) {
    HostOptions none;
    // With no file to write to, the caller gets an error text to report, not an exception.
    auto r = known_hosts::append_entry_blocking(none, "srv1", 22, server);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "known_hosts: no user known_hosts file configured, skip writing");

    // The first file cannot be written (its "directory" is a file); the second is not tried.
    write_text(dir.path() / "plain-file", "x");
    HostOptions o;
    o.user_known_hosts = {dir.path() / "plain-file" / "known_hosts", dir.path() / "second"};
    // A failure on the first file ends the attempt. Falling back to the second would record the
    // key in a place the configuration order did not choose.
    r = known_hosts::append_entry_blocking(o, "srv1", 22, server);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("known_hosts: failed to write entry: ")) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "second"));
}

// The files are looked up at once; on an executor with several threads the lookups complete
// on other threads while the last ones are still being launched (the sanitizer build showed a
// use after free there once). Many files and many rounds give the race its chances.
TEST_F(KnownHostsTest, StatusOverManyFilesOnAPoolOfThreads) {
    HostOptions o;
    for (int i = 0; i < 16; ++i) {
        // Only the last of the 16 files names srv1; the others give Unknown. The result can be
        // Known only if the last lookup is waited for and combined with the rest.
        o.user_known_hosts.push_back(
            file(i == 15 ? "srv1 " + S + "\n" : "other " + S + "\n", "user" + std::to_string(i)));
    }
    boost::asio::thread_pool pool(4);
    for (int round = 0; round < 50; ++round) {
        auto done = boost::asio::co_spawn(pool, host_key_status(o, "srv1", 22, server),
                                          boost::asio::use_future);
        // The limit of 20 seconds turns a lost completion into a test failure instead of a run
        // that never ends.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(done.get(), HostKeyStatus::Known);
    }
    // Waits for whatever is still running on the pool before the options and the directory it
    // reads from are destroyed.
    pool.join();
}

TEST_F(KnownHostsTest, StatusOverAllFiles) {
    const auto known = file("srv1 " + S + "\n", "user");
    const auto mismatch = file("srv1 " + O + "\n", "global");
    const auto revoked = file("@revoked srv1 " + S + "\n", "global-revoked");
    // A directory stands where a file is expected, so opening it for reading text cannot work even
    // for a user with all permissions.
    std::filesystem::create_directories(dir.path() / "unreadable");
    struct Case {
        const char* label;
        std::vector<std::filesystem::path> user, global;
        std::optional<std::filesystem::path> revoked_keys;
        std::optional<std::string> alias;
        HostKeyStatus expected;
    };
    // The calls to `file()` inside the table write their files while the table is built, under
    // names of their own, so all of them exist before the first lookup.
    const Case cases[] = {
        {"no files", {}, {}, std::nullopt, std::nullopt, HostKeyStatus::Unknown},
        {"user known, global mismatch",
         {known},
         {mismatch},
         std::nullopt,
         std::nullopt,
         HostKeyStatus::Known},
        {"user mismatch, global known",
         {mismatch},
         {known},
         std::nullopt,
         std::nullopt,
         HostKeyStatus::Known},
        {"revoked in a global file",
         {known},
         {revoked},
         std::nullopt,
         std::nullopt,
         HostKeyStatus::Revoked},
        {"unreadable among others",
         {dir.path() / "unreadable", known},
         {},
         std::nullopt,
         std::nullopt,
         HostKeyStatus::Known},
        {"revoked-keys file lists the key",
         {known},
         {},
         file(S + "\n", "revoked-keys"),
         std::nullopt,
         HostKeyStatus::Revoked},
        {"alias looked up instead of the host",
         {file("gateway " + S + "\n", "alias")},
         {},
         std::nullopt,
         "Gateway",
         HostKeyStatus::Known},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HostOptions o;
        o.user_known_hosts = c.user;
        o.global_known_hosts = c.global;
        o.revoked_host_keys = c.revoked_keys;
        o.host_key_alias = c.alias;
        EXPECT_EQ(testing::run_coro(host_key_status(o, "srv1", 22, server)), c.expected);
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config

namespace tolvarin::conn::ssh::config {
namespace {

// Every truncation and a flipped bit in every byte of a valid file: a status, never a crash
// or a hang.
TEST_F(KnownHostsTest, MutatedFilesNeverCrash) {
    const std::uint8_t salt[20] = {9};
    // One line of each kind the parser handles: a field with a negation and a bracketed port, a
    // hashed field, a revoked line and a certificate authority.
    const std::string content = "srv1,!bad*,[h]:2222 " + S + " c\n" +
                                known_hosts::hashed_host_field("srv1", salt) + " " + O +
                                "\n@revoked * " + E + "\n@cert-authority *.x " + S + "\n";
    // Each text is checked with two key types, so lines are met both by a key of their own type
    // and by one of another type.
    const PublicKey keys[] = {server, fixture_key("server_ecdsa")};
    const auto path = dir.path() / "mutated";
    // The statuses are ignored on purpose, since a changed file may rightly give any of them; it
    // only matters that the calls return. The same bytes are read as known_hosts and as a
    // revoked-keys file.
    auto check = [&](const std::string& text) {
        write_text(path, text);
        for (const auto& k : keys) {
            (void)lookup_file(path, LookupName{"srv1", 22}, k);
            (void)known_hosts::is_revoked_file(path, k);
        }
    };
    // Runs from the empty file up to and including the complete, unchanged text.
    for (std::size_t n = 0; n <= content.size(); ++n) check(content.substr(0, n));
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Bit 0 gives a neighbouring character, bit 5 swaps the case of a letter and turns a
        // newline into '*' and a space into a NUL, and bit 7 produces a byte outside ASCII.
        for (unsigned bit : {0U, 5U, 7U}) {
            std::string m = content;
            m[i] = static_cast<char>(m[i] ^ (1U << bit));
            check(m);
        }
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config

namespace tolvarin::conn::ssh::config {
namespace {

// Appends racing on one file each land as one whole line.
TEST_F(KnownHostsTest, ConcurrentAppendsStayWhole) {
    const auto target = dir.path() / "shared";
    // The missing newline has to be added by exactly one of the racing appends. If two of them saw
    // it missing, an empty line would appear, which the loop below rejects.
    write_text(target, "no-newline-at-end " + O);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because all threads are joined before `target` goes
        // away.
        threads.emplace_back([&, t] {
            HostOptions o;
            o.user_known_hosts = {target};
            // Threads 1 and 3 write hashed entries and threads 0 and 2 plain ones, so lines of
            // different lengths meet in the file.
            o.hash_known_hosts = (t % 2) == 1;
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(
                    known_hosts::append_entry_blocking(o, "h" + std::to_string(t), 22, server)
                        .has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = read_text(target);
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = text.substr(pos, nl - pos);
        ASSERT_FALSE(line.empty()) << "an empty line at " << pos;
        const auto sp = line.find(' ');
        // Everything after the first space must be one complete key, so a line that was cut or
        // mixed with another fails to parse.
        ASSERT_TRUE(PublicKey::from_openssh(line.substr(sp + 1)).has_value()) << line;
        ++lines;
        pos = nl + 1;
    }
    // The initial line plus 4 times 25 appends, 101 in all: no append was lost or written twice.
    EXPECT_EQ(lines, 1U + kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(lookup_file(target, LookupName{"h" + std::to_string(t), 22}, server),
                  HostKeyStatus::Known);
    }
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config
