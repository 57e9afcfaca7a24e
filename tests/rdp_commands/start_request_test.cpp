// The arguments of rdp_start as the page sends them, and what the session task derives from
// them before it connects.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/command_app.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::rdp::physical_side;
using tolvarin::rdp::scale_percent;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;

// Each row pins one stage of the calculation: multiply by the scale, round half up, drop an odd
// result to the even number below, and keep it within 200 to 8192. 1366 at 1.25 tells rounding
// from truncation: 1707.5 becomes 1708, where truncating would give 1707 and then 1706.
TEST(RdpPhysicalSize, ScalesClampsRoundsAndMakesEven) {
    struct Case {
        double scale;
        std::uint16_t logical;
        std::uint16_t physical;
    };
    const Case cases[] = {
        {1.0, 1920, 1920},  {1.0, 1080, 1080}, {1.0, 1921, 1920},  {1.0, 1081, 1080},
        {1.0, 100, 200},    {1.0, 150, 200},   {1.0, 0, 200},      {1.0, 9000, 8192},
        {1.25, 1001, 1250},                     // 1251.25 rounds to 1251, then even
        {1.25, 1366, 1708},                     // 1707.5 rounds up
        {1.25, 768, 960},   {1.5, 5461, 8192},  // 8191.5 rounds up to the cap
        {1.5, 5462, 8192},                      // 8193 is above the cap
        {1.75, 1366, 2390},                     // 2390.5 rounds to 2391, then even
        {2.0, 4200, 8192},  {0.5, 300, 200},   {1.0, 65535, 8192},
    };
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a failure, so the trace is what tells the rows apart in
        // the log.
        SCOPED_TRACE(testing::Message() << c.scale << " x " << c.logical);
        EXPECT_EQ(physical_side(c.scale, c.logical), c.physical);
    }
}

// The result is held to 100 through 500. 4.999 gives 499.9, which rounds to 500. The rows with
// -2.0 and 1e30 need the bound applied while the value is still a double, because converting a
// double outside the range of uint32_t to an integer is undefined.
TEST(RdpPhysicalSize, ScalePercentIsRoundedAndClamped) {
    const std::pair<double, std::uint32_t> cases[] = {
        {1.0, 100}, {0.75, 100}, {1.25, 125}, {1.75, 175}, {4.999, 500},
        {6.0, 500}, {0.0, 100},  {-2.0, 100}, {1e30, 500},
    };
    for (const auto& [scale, percent] : cases) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(scale_percent(scale), percent);
    }
}

// The blank test comes before the control test: the row ending in a tab, itself a control
// character, gets the "empty" answer. Blank covers Unicode spaces as well (U+3000, U+00A0).
// Nothing is trimmed, so a trailing newline is refused while a leading space before a name passes.
TEST(RdpHostCheck, BlankAndControlBytesAreRefusedEverythingElsePasses) {
    struct Case {
        // A std::string, because one row holds a zero byte. Its length 3 is given explicitly;
        // built from the bare literal it would stop at the zero and be just "a".
        std::string host;
        const char* refusal;  // nullptr: passes
    };
    const Case cases[] = {
        {"", "Invalid parameter: host must not be empty"},
        {"   ", "Invalid parameter: host must not be empty"},
        {"\u3000\u00a0\t", "Invalid parameter: host must not be empty"},
        {"host\n", "Invalid parameter: host must not contain control characters"},
        {"a\x7f", "Invalid parameter: host must not contain control characters"},
        {std::string("a\0b", 3), "Invalid parameter: host must not contain control characters"},
        {" leading.example", nullptr},
        {"bücher.example", nullptr},
        {"::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto r = tolvarin::rdp::check_host(c.host);
        if (!c.refusal) {
            EXPECT_TRUE(r.has_value());
        } else {
            // ASSERT leaves the test here if the host passed, since error() may only be read from
            // a result that holds one.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), c.refusal);
        }
    }
}

// 0.1 + 0.2 is not the double nearest to 0.3, so the shortest text that reads back as the same
// value needs all 17 digits. Durations of a second or more are written in seconds, with a fraction
// if needed, and shorter ones in milliseconds.
TEST(RdpTexts, ScaleAndDurationForms) {
    EXPECT_EQ(tolvarin::rdp::shortest_decimal(1.0), "1");
    EXPECT_EQ(tolvarin::rdp::shortest_decimal(1.25), "1.25");
    EXPECT_EQ(tolvarin::rdp::shortest_decimal(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(tolvarin::rdp::duration_text(30s), "30s");
    EXPECT_EQ(tolvarin::rdp::duration_text(1500ms), "1.5s");
    EXPECT_EQ(tolvarin::rdp::duration_text(250ms), "250ms");
}

// rdp_start through the dispatcher. A blank host is refused by the session task, after the
// reading: that answer shows the arguments were read.
class RdpStartArgs : public ::testing::Test {
  protected:
    // Both members are declared further down but are already built when this body runs, so the
    // manager can be registered before a test makes its first call.
    RdpStartArgs() { (void)app.state().manage(manager); }

    // Holds the required keys only; the tests add, replace or erase keys on the returned copy.
    // Each call asks the app for two more channel ids, so the cases of a loop do not reuse one
    // another's channels.
    Json base() {
        return Json{{"frameCh", CommandApp::channel_ref(app.new_channel_id())},
                    {"pointerCh", CommandApp::channel_ref(app.new_channel_id())},
                    {"id", "s1"},
                    {"width", 1024},
                    {"height", 768},
                    {"host", " "},
                    {"port", 3389},
                    {"username", "u"},
                    {"password", "pw"}};
    }
    // Compared as raw text, so key order and spacing count too.
    static constexpr const char* kRead =
        R"({"code":"invalid-parameter","message":"Invalid parameter: host must not be empty"})";

    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
};

TEST_F(RdpStartArgs, OptionalKeysMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
    struct Case {
        const char* name;
        Json extra;
    };
    // These rows fix how lenient the reading is. A drive path need not exist, null counts as
    // absent, a variant without a payload may carry a null one, and zero is an acceptable width or
    // port at this stage.
    const Case cases[] = {
        {"nothing optional", Json::object()},
        {"nulls", {{"domain", nullptr}, {"drives", nullptr}, {"transport", nullptr}}},
        {"empty drive list", {{"drives", Json::array()}}},
        {"drives", {{"drives", {"/tmp", "/nope"}}}},
        {"system proxy", {{"transport", {{"type", "SystemProxy"}}}}},
        {"app proxy", {{"transport", {{"type", "AppProxy"}, {"data", nullptr}}}}},
        {"http proxy host and port only",
         {{"transport", {{"type", "HttpProxy"}, {"data", {{"host", "p"}, {"port", 3128}}}}}}},
        {"socks proxy, other payload keys",
         {{"transport",
           {{"type", "Socks5Proxy"},
            {"data",
             {{"host", "p"}, {"port", 1080}, {"user", "u"}, {"password", "x"}, {"z", 1}}}}}}},
        {"zero width and port", {{"width", 0}, {"port", 0}}},
        {"an unknown key", {{"frame_ch", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = base();
        // Writes over the base, so a row can replace a required key (width 1024 becomes 0) as well
        // as add an optional one.
        for (const auto& [k, v] : c.extra.items()) args[k] = v;
        auto answer = app.call("rdp_start", args);
        ASSERT_FALSE(answer.timed_out);
        // A refusal is the expected outcome even for good arguments; the exact text below tells it
        // from a failure to read them.
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, kRead);
    }
}

// Keys are judged in a fixed order and the first bad one is named: with id and host both missing,
// the answer names id. A fault anywhere inside the transport object is reported under the outer
// key.
TEST_F(RdpStartArgs, RefusalsNameTheFirstBadKey) {
    struct Case {
        const char* name;
        Json extra;
        // Erased from the base before extra is laid over it, so a row can rename a key: frameCh
        // goes, frame_ch comes, and the answer names the missing frameCh because the unknown key
        // is ignored.
        std::vector<std::string> drop;
        const char* key;
    };
    const Case cases[] = {
        {"port 65536", {{"port", 65536}}, {}, "port"},
        {"width -2", {{"width", -2}}, {}, "width"},
        {"height 1080.5", {{"height", 1080.5}}, {}, "height"},
        {"port as text", {{"port", "3389"}}, {}, "port"},
        {"id and host missing", {}, {"id", "host"}, "id"},
        {"frame_ch for frameCh", {{"frame_ch", "x"}}, {"frameCh"}, "frameCh"},
        {"password missing", {}, {"password"}, "password"},
        {"password a number", {{"password", 5}}, {}, "password"},
        {"a drive that is no string", {{"drives", {"/tmp", 3}}}, {}, "drives"},
        {"drives as text", {{"drives", "/tmp"}}, {}, "drives"},
        {"transport as text", {{"transport", "SystemProxy"}}, {}, "transport"},
        {"proxy without data", {{"transport", {{"type", "HttpProxy"}}}}, {}, "transport"},
        {"socks without data", {{"transport", {{"type", "Socks5Proxy"}}}}, {}, "transport"},
        {"unknown variant", {{"transport", {{"type", "Tor"}}}}, {}, "transport"},
        {"no type", {{"transport", {{"data", nullptr}}}}, {}, "transport"},
        {"payload without port",
         {{"transport", {{"type", "HttpProxy"}, {"data", {{"host", "p"}}}}}},
         {},
         "transport"},
        {"payload port too big",
         {{"transport", {{"type", "HttpProxy"}, {"data", {{"host", "p"}, {"port", 70000}}}}}},
         {},
         "transport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json args = base();
        for (const auto& k : c.drop) args.erase(k);
        for (const auto& [k, v] : c.extra.items()) args[k] = v;
        auto answer = app.call("rdp_start", args);
        ASSERT_FALSE(answer.timed_out);
        EXPECT_FALSE(answer.ok);
        // Only the start is compared; the reason that follows may change freely. The base still
        // has a blank host, so arguments that were wrongly accepted would show the host refusal
        // here instead.
        EXPECT_TRUE(answer.string().starts_with("invalid args `" + std::string(c.key) +
                                                "` for command `rdp_start`"))
            << answer.text;
    }
}

// Sent as text because assigning to the same key of a Json object replaces the earlier value, so a
// repeated key could not be expressed that way.
TEST_F(RdpStartArgs, ARepeatedTransportKeyIsRefusedAndItsPasswordIsNotRepeated) {
    // Left open after a comma: each tail below supplies the transport key and the brace that
    // closes the whole object.
    const std::string head =
        R"({"frameCh":")" + CommandApp::channel_ref(app.new_channel_id()) + R"(","pointerCh":")" +
        CommandApp::channel_ref(app.new_channel_id()) +
        R"(","id":"s1","width":1,"height":1,"host":" ","port":1,"username":"u","password":"pw",)";
    const std::pair<const char*, const char*> cases[] = {
        {R"("transport":{"type":"HttpProxy","data":{"host":"a","host":"b","port":1}}})",
         "duplicate field `host`"},
        {R"("transport":{"type":"HttpProxy","type":"AppProxy"}})", "duplicate field `type`"},
        {R"("transport":{"type":"HttpProxy","data":{"host":"a","port":1,"password":1234}}})",
         "expected a string"},
    };
    for (const auto& [tail, reason] : cases) {
        SCOPED_TRACE(tail);
        auto answer = app.call_text("rdp_start", head + tail);
        ASSERT_FALSE(answer.timed_out);
        EXPECT_NE(answer.string().find(reason), std::string::npos) << answer.text;
        // Only the last row carries 1234, a password of the wrong type. The message must give the
        // type problem without quoting the value.
        EXPECT_EQ(answer.string().find("1234"), std::string::npos) << answer.text;
    }
}

}  // namespace
