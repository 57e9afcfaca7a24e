#include "conn/ssh/route/command/auth_reader.hpp"

#include <gtest/gtest.h>

namespace tolvarin::conn::ssh {
namespace {

core::StrictJson parse(std::string_view text) {
    auto j = core::parse_strict_json(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : core::StrictJson{};
}

TEST(AuthReading, MethodsAndAnswers) {
    struct AuthCase {
        const char* json;
        bool ok;
        const char* error_part;
    };
    const AuthCase methods[] = {
        {R"({"type":"Password","data":{"password":"x"}})", true, ""},
        {R"({"type":"password","data":{"password":"x"}})", false, "unknown variant `password`"},
        {R"({"type":"Agent"})", true, ""},
        {R"(["Agent"])", false, "invalid length 1"},
        {R"(["Agent",null])", true, ""},
        {R"({"type":"Certificate","data":{}})", false, "missing field `cert`"},
        {R"({"type":"PrivateKey","data":{"key":"k","phrase":null}})", true, ""},
    };
    for (const auto& c : methods) {
        auto r = auth::read_auth_method(parse(c.json));
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    const AuthCase answers[] = {
        {R"({"type":"HostKeyAccept","data":{"action":"accept-once"}})", true, ""},
        {R"({"type":"HostKeyAccept","data":{"action":{"accept-always":null}}})", true, ""},
        {R"({"type":"HostKeyAccept","data":{"action":{"accept-always":1}}})", false,
         "invalid type"},
        {R"({"type":"HostKeyAccept","data":{"action":"accept_once"}})", false,
         "unknown variant `accept_once`"},
        {R"({"type":"KeyboardInteractive","data":{"responses":[]}})", true, ""},
        {R"({"type":"KeyboardInteractive","data":{"responses":["a",1]}})", false,
         "expected a string"},
        {R"({"type":"AuthMethod","data":{"method":{"type":"Agent"}}})", true, ""},
        {R"({"type":"Cancel"})", true, ""},
        {R"(null)", false, "invalid type: null"},
    };
    for (const auto& c : answers) {
        auto r = auth::read_auth_response(parse(c.json));
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    auto accept = auth::read_auth_response(
        parse(R"({"type":"HostKeyAccept","data":{"action":"accept-once"}})"));
    ASSERT_TRUE(accept);
    EXPECT_EQ(std::get<auth::response::HostKeyAccept>(*accept).action,
              auth::HostKeyAction::AcceptOnce);
}

}  // namespace
}  // namespace tolvarin::conn::ssh
