// Bypass matching: the built-in list, suffixes, networks, addresses and names.
#include "net/proxy/proxy_bypass.hpp"

#include <gtest/gtest.h>

namespace tolvarin::net::proxy {
namespace {

TEST(ProxyBypass, EffectiveListAlwaysStartsWithTheBuiltInOne) {
    EXPECT_EQ(effective_no_proxy(std::nullopt), "localhost,127.0.0.1,::1");
    EXPECT_EQ(effective_no_proxy(" \t"), "localhost,127.0.0.1,::1");
    EXPECT_EQ(effective_no_proxy(" a, b"), "localhost,127.0.0.1,::1, a, b");  // not trimmed
}

TEST(ProxyBypass, MatchTable) {
    struct Case {
        const char* host;
        std::optional<std::string> list;
        bool bypass;
    };
    const Case cases[] = {
        // Built-in entries, whatever the user's list says.
        {"localhost", std::nullopt, true},
        {"LOCALHOST", "x.example", true},
        {"127.0.0.1", std::nullopt, true},
        {"::1", std::nullopt, true},
        {"[::1]", std::nullopt, true},
        {"0:0:0:0:0:0:0:1", std::nullopt, true},
        {"localhost.localdomain", std::nullopt, false},
        {"127.0.0.2", std::nullopt, false},
        // Empty hosts always bypass.
        {"", std::nullopt, true},
        {"  ", std::nullopt, true},
        {"[]", std::nullopt, true},
        // Suffixes and exact names, in any letter case.
        {"corp.example", ".corp.example", true},
        {"a.b.corp.example", ".corp.example", true},
        {"A.B.CORP.example", "*.corp.example", true},
        {"xcorp.example", ".corp.example", false},
        {"corp.example", "corp.example", true},
        {"Corp.Example", "corp.example", true},
        {"a.corp.example", "corp.example", false},
        {"anything", "*", true},
        {"anything", " , ,", false},
        {"h", "a, h ,b", true},
        // Networks.
        {"10.20.30.40", "10/8", true},
        {"11.0.0.1", "10/8", false},
        {"10.20.30.40", "10/4", false},  // not a network; as a name it matches nothing
        {"10/4", "10/4", true},
        {"10.20.30.40", "10.1/8", false},
        {"192.168.7.9", "192.168/16", true},
        {"192.168.7.9", "192.168.0.0/+016", true},
        {"10.0.0.1", "10.0.0.0/8", true},
        {"10.example", "10.0.0.0/8", false},  // a network never matches a name
        {"10.0.0.1", "10.0.0.0/33", false},
        {"1.2.3.4", "0.0.0.0/0", true},
        {"::2", "0.0.0.0/0", false},  // families never mix
        {"2001:db8::5", "2001:db8::/32", true},
        {"[2001:db9::5]", "2001:db8::/32", false},
        {"2001:db8::5", "::/0", true},
        {"fe80::1", "fe80::/129", false},
        // Addresses compare by value; a host that does not read as one never matches.
        {"192.168.001.001", "192.168.1.1", false},
        {"192.168.1.1", "192.168.1.1", true},
        {"[2001:db8::1]", "2001:DB8:0::1", true},
        {"::ffff:1.2.3.4", "1.2.3.4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_matches(c.host, c.list), c.bypass)
            << c.host << " / " << c.list.value_or("(none)");
}

}  // namespace
}  // namespace tolvarin::net::proxy
