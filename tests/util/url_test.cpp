// The URL subset against Node's WHATWG URL implementation as the oracle: every input is
// parsed by both, and success, scheme, credentials, host, port and (where the subset keeps
// it exactly) the whole serialisation must agree.
#include "pure/url.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tolvarin::util {
namespace {

using Json = nlohmann::json;

// The script gets the input file as argv[2], after node and the script itself. The try block is
// inside the map, so an invalid URL becomes {ok: false} in its own place and the output keeps one
// entry per input, in input order.
constexpr std::string_view kOracle = R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    return {ok: true, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, href: u.href};
  } catch (e) { return {ok: false}; }
});
process.stdout.write(JSON.stringify(out));
)JS";

struct Case {
    std::string input;
    // False leaves out only the comparison of the whole text; scheme, credentials, host and port
    // are still compared.
    bool compare_href = true;
};

// No expected results are listed, since Node supplies them, so a new case needs only its input.
// Many inputs sit on either side of a limit or spell one value in several ways: port 65535 is
// valid and 65536 is not, and 0x7f.1, 2130706433 and 0177.0.0.1 all mean 127.0.0.1.
const Case kCases[] = {
    {"http://proxy.example:3128"},
    {"HTTP://Proxy.EXAMPLE"},
    {"https://p:443"},
    {"https://p:8443"},
    {"http://p:80"},
    {"http://p:0080"},
    {"http://p:65535"},
    {"http://p:65536"},
    {"http://p:12a"},
    {"http://p:"},
    {"socks5://10.0.0.2"},
    {"socks5h://10.0.0.2:9050"},
    {"socks5://Host.Example:1080"},  // opaque host: letter case kept
    {"socks5://"},
    {"socks5://:1080"},
    {"socks://a b"},
    {"http://user:pa ss@p:3128"},
    {"http://bob:pw@p"},
    {"http://a@b@c/"},
    {"http://:pw@p"},
    {"http://u:@p"},
    {"http://u@"},
    {"http://@p"},
    {"http://0x7f.1"},
    {"http://2130706433"},
    {"http://0177.0.0.1"},
    {"http://127.0.0.1."},
    {"http://1.2.3.4.5"},
    {"http://256.0.0.1"},
    {"http://1.256"},
    {"http://09"},
    {"http://1..2"},
    {"http://0x"},
    {"http://a.0x1g"},
    {"http://foo.1a"},
    {"http://[::1]:3128"},
    {"http://[0:0:0:0:0:0:0:1]"},
    {"http://[2001:DB8::A:0:0:1]"},
    {"http://[1:0:0:2:0:0:0:3]"},
    {"http://[::ffff:192.168.0.1]"},
    {"http://[::ffff:192.168.0]"},
    {"http://[1::2::3]"},
    {"http://[::1"},
    {"http://[]"},
    {"socks5h://[fe80::1]:1080"},
    {"http://p%41ss.example"},
    {"http://exa%2fmple"},
    {"http://exa mple"},
    {"http://ex<ample"},
    {"http:p:8080"},
    {"http:\\\\p\\x", false},
    {"  http://p:1\t2 "},
    {"http://p/x?y#z"},
    {"proxy:8080"},
    {"localhost:3128"},
    {"10.0.0.1:8080"},
    {"://p"},
    {""},
    {"ftp://f"},
    {"wss://w:443"},
    {"mailto:x@y"},
    {"http://xn--nxasmq6b.example"},
    {"http://ünicode.example"},
};

TEST(Url, AgreesWithNodeUrl) {
    // Without Node there is nothing to compare with, so its absence fails the test instead of
    // skipping it.
    ASSERT_EQ(std::system("command -v node >/dev/null"), 0)
        << "node missing: apt-get install nodejs";
    testing::TempDir dir;
    Json inputs = Json::array();
    for (const auto& c : kCases) inputs.push_back(c.input);
    std::ofstream(dir.path() / "in.json") << inputs.dump();
    std::ofstream(dir.path() / "oracle.js") << kOracle;
    const std::string cmd =
        "node " + (dir.path() / "oracle.js").string() + " " + (dir.path() / "in.json").string();
    std::string text;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // pclose waits for Node and returns its status; zero rules out a script that died after
    // writing part of its output.
    ASSERT_EQ(::pclose(p), 0);
    const Json oracle = Json::parse(text);
    // Results are matched to cases by position alone, so the counts must agree before any
    // indexing.
    ASSERT_EQ(oracle.size(), std::size(kCases));

    std::size_t i = 0;
    for (const auto& c : kCases) {
        // The index advances before either continue below, so a case that ends early does not
        // shift the later pairs.
        const Json& want = oracle[i++];
        auto got = Url::parse(c.input);
        SCOPED_TRACE(c.input);
        if (!want["ok"].get<bool>()) {
            // Node converts international names; the subset refuses them instead.
            EXPECT_FALSE(got) << got->href();
            continue;
        }
        // Node accepts this host by converting it, so here the two are meant to differ.
        if (c.input.find("ü") != std::string::npos) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error().to_string();
        // Node's protocol includes the colon and scheme() does not.
        EXPECT_EQ(got->scheme() + ":", want["protocol"].get<std::string>());
        EXPECT_EQ(got->username(), want["username"].get<std::string>());
        EXPECT_EQ(got->password(), want["password"].get<std::string>());
        EXPECT_EQ(got->host().value_or(""), want["hostname"].get<std::string>());
        EXPECT_EQ(got->port() ? std::to_string(*got->port()) : "", want["port"].get<std::string>());
        if (c.compare_href) {
            EXPECT_EQ(got->href(), want["href"].get<std::string>());
        }
    }
}

TEST(Url, CredentialsAreSetWithTheUserinfoEncoding) {
    auto url = Url::parse("http://p:3128");
    ASSERT_TRUE(url);
    // '@' would end the credentials early and ':' would split name from password, so they must
    // come out as %40 and %3A.
    EXPECT_TRUE(url->set_username("a@b c"));
    EXPECT_TRUE(url->set_password("p:w/d"));
    EXPECT_EQ(url->href(), "http://a%40b%20c:p%3Aw%2Fd@p:3128/");
    // A mailto URL has no host to carry credentials, so the setter must refuse and leave the text
    // as it was.
    auto no_host = Url::parse("mailto:x");
    ASSERT_TRUE(no_host);
    EXPECT_FALSE(no_host->set_username("u"));
    EXPECT_EQ(no_host->href(), "mailto:x");
}

TEST(Url, MutatedInputsGiveAResultOrAnError) {
    // Every truncation and every byte replaced by a troublesome one: no crash, no hang, and a
    // success always serialises to something that parses again to the same URL.
    const std::string seeds[] = {"http://u:p@[2001:db8::1]:8080/a?b#c", "socks5h://h.example:1080",
                                 "https://0x7f.0.0.1:443/", "http://[::ffff:1.2.3.4]"};
    // '\x80' is a UTF-8 continuation byte with no lead byte, and '\0' checks that parsing goes by
    // length and not by a terminator.
    const char replacements[] = {'\0', ':', '@', '[', ']', '/', '%', '.', 'x', '\x80'};
    for (const auto& seed : seeds) {
        std::vector<std::string> inputs;
        // The bound is inclusive, so both the empty string and the untouched seed are tried.
        for (std::size_t n = 0; n <= seed.size(); ++n) inputs.push_back(seed.substr(0, n));
        for (std::size_t i = 0; i < seed.size(); ++i)
            for (char r : replacements) {
                // Each mutation starts from a new copy, so exactly one position is replaced. The
                // 23-byte https seed gives 24 truncations and 230 replacements.
                std::string m = seed;
                m[i] = r;
                inputs.push_back(m);
            }
        for (const auto& in : inputs) {
            auto u = Url::parse(in);
            if (!u) continue;
            auto again = Url::parse(u->href());
            ASSERT_TRUE(again) << in << " -> " << u->href();
            // The second text is compared with the first and not with the input, because parsing
            // normalises: 0x7f.0.0.1 is written back as 127.0.0.1.
            EXPECT_EQ(again->href(), u->href()) << in;
        }
    }
}

}  // namespace
}  // namespace tolvarin::util
