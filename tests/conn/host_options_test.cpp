// Per-host options from the user's and the machine's ssh_config.
#include "conn/ssh/config/host_options.hpp"

#include <gtest/gtest.h>

#include "conn/ssh/config/cache.hpp"
#include "conn/ssh/config/paths.hpp"
#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

using testing::SshHome;
using testing::write_text;
using P = std::filesystem::path;
using S = StrictHostKeyChecking;

// Options for `host` with `user_config` as ~/.ssh/config and no machine file.
HostOptions options_for(const SshHome& home, const std::string& user_config, const char* host) {
    // Replaces the file on every call, so the cases of a loop do not build on each other. The load
    // has to follow the write, because `host_options()` is given only a host name and answers from
    // the configuration loaded last.
    write_text(home.home() / ".ssh" / "config", user_config);
    load_ssh_config();
    return host_options(host);
}

TEST(HostOptions, DefaultsWithoutAnyConfiguration) {
    // Comes before the load, so that the paths are taken from the test's home and machine
    // directories and not from those of the account running the tests.
    SshHome home;
    load_ssh_config();
    const HostOptions o = host_options("srv1");
    EXPECT_EQ(o.strict_host_key_checking, S::Ask);
    EXPECT_FALSE(o.hash_known_hosts);
    EXPECT_EQ(o.user_known_hosts, std::vector<P>{home.home() / ".ssh" / "known_hosts"});
    EXPECT_EQ(o.global_known_hosts, std::vector<P>{home.machine() / "ssh_known_hosts"});
    // Each optional counts as true when it holds a value, so this one check requires all three to
    // be unset.
    EXPECT_FALSE(o.revoked_host_keys || o.host_key_alias || o.host_key_algorithms);

    // Without a machine directory there is no global file at all.
    set_machine_dir(std::nullopt);
    // The changed machine directory is followed by a new load, as in `options_for()`, before the
    // options are asked for again.
    load_ssh_config();
    EXPECT_TRUE(host_options("srv1").global_known_hosts.empty());
}

TEST(HostOptions, StrictnessAndCase) {
    SshHome home;
    struct Case {
        std::string config;
        const char* host;
        S expected;
    };
    // The host name given by the caller is lowercased before matching, but the pattern is not:
    // "Host srv1" serves SRV1, while "Host SRV1" matches neither spelling and leaves the default
    // Ask. Option values ignore case, as ACCEPT-NEW shows. An unrecognized value such as "off", or
    // no value at all, also falls back to Ask instead of failing the load.
    const Case cases[] = {
        {"Host srv1\n  StrictHostKeyChecking no\n", "srv1", S::No},
        {"Host srv1\n  StrictHostKeyChecking no\n", "SRV1", S::No},
        {"Host SRV1\n  StrictHostKeyChecking no\n", "SRV1", S::Ask},
        {"Host SRV1\n  StrictHostKeyChecking no\n", "srv1", S::Ask},
        {"StrictHostKeyChecking ACCEPT-NEW\n", "x", S::AcceptNew},
        {"StrictHostKeyChecking yes\n", "x", S::Yes},
        {"StrictHostKeyChecking off\n", "x", S::Ask},
        {"StrictHostKeyChecking\n", "x", S::Ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + c.host);
        EXPECT_EQ(options_for(home, c.config, c.host).strict_host_key_checking, c.expected);
    }
}

TEST(HostOptions, FilesAliasHashing) {
    SshHome home;
    const P h = home.home();
    // The configuration text is followed by the options expected from it; anything the text does
    // not set is expected at its default.
    struct Case {
        std::string config;
        std::vector<P> user;
        std::vector<P> global;
        std::optional<P> revoked;
        std::optional<std::string> alias;
        bool hash;
    };
    const std::vector<P> default_user{h / ".ssh" / "known_hosts"};
    const std::vector<P> default_global{home.machine() / "ssh_known_hosts"};
    // "none" empties the list only when it stands alone; next to another path it is an ordinary
    // file name. Only a leading "~/" is expanded, so "~" and "~user/x" stay as written. Setting
    // user files leaves the global default in place. The alias keeps its capital letter here and
    // is lowercased later, when the lookup name is built.
    const Case cases[] = {
        {"UserKnownHostsFile none\n", {}, default_global, std::nullopt, std::nullopt, false},
        {"UserKnownHostsFile none ~/x\n",
         {P("none"), h / "x"},
         default_global,
         std::nullopt,
         std::nullopt,
         false},
        {"UserKnownHostsFile ~/a ~/b\nGlobalKnownHostsFile /etc/other\n",
         {h / "a", h / "b"},
         {P("/etc/other")},
         std::nullopt,
         std::nullopt,
         false},
        {"UserKnownHostsFile ~ ~user/x\n",
         {P("~"), P("~user/x")},
         default_global,
         std::nullopt,
         std::nullopt,
         false},
        {"RevokedHostKeys ~/.ssh/revoked\nHashKnownHosts YES\n", default_user, default_global,
         h / ".ssh/revoked", std::nullopt, true},
        {"HashKnownHosts no\nHostKeyAlias Gateway\n", default_user, default_global, std::nullopt,
         "Gateway", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const HostOptions o = options_for(home, c.config, "srv1");
        EXPECT_EQ(o.user_known_hosts, c.user);
        EXPECT_EQ(o.global_known_hosts, c.global);
        EXPECT_EQ(o.revoked_host_keys, c.revoked);
        EXPECT_EQ(o.host_key_alias, c.alias);
        EXPECT_EQ(o.hash_known_hosts, c.hash);
    }
}

TEST(HostOptions, HostKeyAlgorithmsFilteredByTheLibrary) {
    SshHome home;
    // The expected list is derived from the current defaults, so the "+" case stays right when
    // those defaults change: a plus sign adds to them instead of replacing them.
    std::vector<std::string> plus_dss = default_host_key_algorithms();
    plus_dss.push_back("ssh-dss");
    struct Case {
        const char* value;
        std::optional<std::vector<std::string>> expected;
    };
    // Unsupported names are dropped one by one. If nothing remains, as with "no-such,other-one",
    // the option counts as unset rather than as an empty list, which would allow no algorithm.
    const Case cases[] = {
        {"+ssh-dss", plus_dss},
        {"ssh-ed25519,no-such-algorithm", std::vector<std::string>{"ssh-ed25519"}},
        {"no-such,other-one", std::nullopt},
        {"ssh-ed25519-cert-v01@openssh.com",
         std::vector<std::string>{"ssh-ed25519-cert-v01@openssh.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(options_for(home, std::string("HostKeyAlgorithms ") + c.value + "\n", "a")
                      .host_key_algorithms,
                  c.expected);
    }
}

TEST(HostOptions, AsynchronousLoadGivesTheSameOptions) {
    SshHome home;
    write_text(home.home() / ".ssh" / "config", "Host srv1\n  StrictHostKeyChecking accept-new\n");
    // No separate load is made here: `load_host_options()` must pick up the file just written by
    // itself. Passing SRV1 shows that it lowercases the host in the same way.
    const HostOptions o = testing::run_coro(load_host_options("SRV1"));
    EXPECT_EQ(o.strict_host_key_checking, S::AcceptNew);
}

TEST(HostOptions, ExpandHome) {
    SshHome home;
    const std::string h = home.home().string();
    struct Case {
        const char* text;
        std::string expected;
    };
    // Only "~/" at the very start is replaced. A trailing slash is kept, a backslash does not
    // count as a separator, and "%h" is left alone.
    const Case cases[] = {
        {"~/x", h + "/x"},      {"~/a/b/", h + "/a/b/"}, {"~", "~"},
        {"~user/x", "~user/x"}, {"~\\x", "~\\x"},        {"", ""},
        {"/abs", "/abs"},       {"rel/%h", "rel/%h"},
    };
    for (const auto& c : cases) {
        auto p = expand_home(c.text);
        ASSERT_TRUE(p.has_value()) << c.text;
        EXPECT_EQ(p->string(), c.expected);
    }
    // An empty HOME counts as unset: the password database's home directory is used.
    ::setenv("HOME", "", 1);
    // Must differ from the test's home, which shows that the answer no longer comes from the
    // directory that HOME named.
    const auto fallback = home_dir();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_FALSE(fallback->empty());
    EXPECT_NE(*fallback, home.home());
}

}  // namespace
}  // namespace tolvarin::conn::ssh::config
