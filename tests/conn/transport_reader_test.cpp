/*
 * Checks how JSON text becomes a transport configuration, or a rejection with a telling message.
 * Each text first goes through the strict parser, and the resulting tree goes to the transport
 * reader, whose result is a variant or an error string. A table drives most checks by comparing
 * the variant index or searching the error text. A separate test looks inside the hops of a jump
 * list, where defaults and the array form matter.
 */
#include "conn/ssh/route/command/transport_reader.hpp"

#include <gtest/gtest.h>

namespace tolvarin::conn::ssh {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
// caller goes on with a default tree. Texts with repeated keys must pass here too, since the
// duplicate is expected to be reported by the transport reader.
core::StrictJson parse(std::string_view text) {
    auto j = core::parse_strict_json(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : core::StrictJson{};
}

struct Case {
    const char* json;
    int variant;             // expected variant index, or -1 for a rejection
    const char* error_part;  // a part of the rejection text
};

class TransportReading : public ::testing::TestWithParam<Case> {};

TEST_P(TransportReading, ReadsOrRejects) {
    const Case& c = GetParam();
    auto r = transport::read_transport_config(parse(c.json));
    if (c.variant >= 0) {
        ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
        EXPECT_EQ(static_cast<int>(r->index()), c.variant);
    } else {
        // Must stop the test here on an unexpected success, because the next line reads the error,
        // which exists only on failure.
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

// The indexes fix the order of the variant's alternatives: HttpProxy 0, Socks5Proxy 1,
// ProxyCommand 2, ProxyJump 3, AppProxy 4, SystemProxy 5. Reordering them breaks this table. For
// the two without settings, data may be absent or null, but an empty object is refused. Ports 0
// and 1080 pass, while -1, 65536, 22.0 and "22" do not.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportReading,
    ::testing::Values(
        Case{R"({"type":"AppProxy"})", 4, ""}, Case{R"({"type":"AppProxy","data":null})", 4, ""},
        Case{R"({"type":"AppProxy","data":{}})", -1, "invalid type: map"},
        Case{R"("AppProxy")", -1, "invalid type: string \"AppProxy\""},
        Case{R"({"data":null,"type":"SystemProxy"})", 5, ""},
        Case{R"({"type":"SystemProxy","other":1,"data":null})", 5, ""},
        Case{R"({"type":"AppProxy","type":"AppProxy"})", -1, "duplicate field `type`"},
        Case{R"({"type":"AppProxy","data":null,"data":null})", -1, "duplicate field `data`"},
        Case{R"({"data":null,"data":null,"type":"AppProxy"})", -1, "duplicate field `data`"},
        Case{R"({"data":null})", -1, "missing field `type`"},
        Case{R"({})", -1, "missing field `type`"},
        Case{R"({"type":"appProxy"})", -1,
             "unknown variant `appProxy`, expected one of `HttpProxy`"},
        Case{R"({"type":{"AppProxy":null}})", 4, ""},
        Case{R"(["Socks5Proxy",{"host":"h","port":1080}])", 1, ""},
        Case{R"(["AppProxy"])", -1, "invalid length 1"}, Case{R"(["AppProxy",null])", 4, ""},
        Case{R"(["AppProxy",null,null])", -1, "invalid length 3"},
        Case{R"({"type":"HttpProxy","data":{"host":"h"}})", -1, "missing field `port`"},
        Case{R"({"type":"HttpProxy","data":{"port":1}})", -1, "missing field `host`"},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":22.0}})", -1, "floating point"},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":-1}})", -1, "integer `-1`"},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":65536}})", -1, "integer `65536`"},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":"22"}})", -1, "string \"22\""},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":0}})", 0, ""},
        Case{R"({"type":"HttpProxy","data":{"host":"h","port":1,"port":2}})", -1,
             "duplicate field `port`"},
        Case{R"({"type":"HttpProxy","data":["h",1]})", -1, "invalid type: sequence"},
        Case{R"({"type":"HttpProxy"})", -1, "missing field `data`"},
        Case{R"({"type":"ProxyCommand","data":{"command":""}})", 2, ""},
        Case{R"({"type":"ProxyJump","data":{"jumps":[]}})", 3, ""},
        Case{R"({"type":"ProxyJump","data":{"jumps":[{"host":"j"}]}})", -1, "missing field `user`"},
        Case{R"(42)", -1, "invalid type: integer `42`"},
        Case{R"(null)", -1, "invalid type: null"}));

// A hop may be an object or an array in the order host, port, user, auth, label. An omitted port
// becomes 22, and a null auth reads the same as an absent one.
TEST(TransportReading, JumpHopDefaultsAndForms) {
    auto r = transport::read_transport_config(parse(
        R"({"type":"ProxyJump","data":{"jumps":[
            {"host":"a","user":"u"},
            {"host":"b","port":2222,"user":"v","auth":null,"label":"db"},
            {"host":"c","user":"w","auth":{"type":"Password","data":{"password":"p"}}},
            ["d",23,"x",null,"l"]]}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& jumps = std::get<transport::config::ProxyJump>(*r).jumps;
    // Guards the indexing below, which reaches up to element 3.
    ASSERT_EQ(jumps.size(), 4U);
    EXPECT_EQ(jumps[0].port, 22);
    EXPECT_FALSE(jumps[0].auth.has_value());
    EXPECT_FALSE(jumps[0].label.has_value());
    EXPECT_EQ(jumps[1].port, 2222);
    EXPECT_EQ(jumps[1].label, "db");
    ASSERT_TRUE(jumps[2].auth.has_value());
    EXPECT_EQ(std::get<auth::method::Password>(*jumps[2].auth).password, "p");
    EXPECT_EQ(jumps[3].host, "d");
    EXPECT_EQ(jumps[3].port, 23);
    EXPECT_EQ(jumps[3].label, "l");

    // Five elements fill a hop, so a sixth is refused rather than ignored.
    auto six = transport::read_jump_target(parse(R"(["d",23,"x",null,"l","extra"])"));
    EXPECT_FALSE(six.has_value());
}

}  // namespace
}  // namespace tolvarin::conn::ssh
