// The byte-level rules of terminal output: the UTF-8 cut, the recording's number form and
// string escaping, the header line and the ready marker.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "term/core/event_line.hpp"
#include "term/core/ready_marker.hpp"
#include "term/core/utf8_cut.hpp"

namespace tolvarin::term {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(Utf8Cut, HoldsBackOnlyAnIncompleteLastSequence) {
    struct Case {
        std::string pending;
        std::size_t held;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 0},
        {"a\xc3", 1},  // two-byte character cut after its lead byte
        {"a\xe2", 1},
        {"a\xf0", 1},
        {"a\xf7", 1},
        {"a\xf8", 0},  // not a lead byte
        {"a\xff", 0},
        {"\x82", 0},       // a lone continuation byte
        {"a\xe2\x82", 2},  // the euro sign cut after two bytes
        {"\xf0\x9f", 2},
        {"a\xc3\xa9", 0},  // complete two-byte character
        {"a\x82", 0},
        {"\xdf\x82", 0},
        {"\xf8\x82", 0},
        {"\x82\x82", 0},       // two continuations and nothing before them
        {"a\xf0\x9f\x98", 3},  // four-byte character cut after its third byte
        {"a\xe2\x82\xac", 0},  // complete euro sign
        {"a\xf8\x82\x82", 0},
        {"\xf0\x9f\x98\x80", 0},  // complete four-byte character
        {"\x82\x82\x82", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_cut_length(as_bytes(c.pending)), c.held)
            << testing::PrintToString(c.pending);
    }
}

TEST(ShortestNumber, WritesWhatJsonWritersWrite) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {2.0, "2.0"},
        {0.25, "0.25"},
        {0.00001, "0.00001"},
        {0.0000123, "0.0000123"},
        {5.2e-6, "5.2e-6"},
        {1e-6, "1e-6"},
        {1.5, "1.5"},
        {12.345, "12.345"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345e17, "1.2345e17"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {-2.5, "-2.5"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_shortest_number(out, c.value);
        EXPECT_EQ(out, c.text);
        // It reads back as the same number.
        EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.value) << out;
    }
}

TEST(JsonBytes, EscapesByteWiseAndReplacesWhatIsNotUtf8) {
    struct Case {
        std::string bytes;
        std::string written;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"\x1b[31m", R"("\u001b[31m")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\0\x01\x1f"s, R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real replacement character stays as it is
        // Ill-formed: one replacement per maximal subpart.
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\x80", R"("\ufffd")"},
        {"\xc3", R"("\ufffd")"},
        {"\xe2\x82", R"("\ufffd")"},
        {"\xe2\x82"
         "a",
         R"("\ufffda")"},
        {"\xf0\x9f\x98", R"("\ufffd")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},            // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xf5\x80", R"("\ufffd\ufffd")"},
        {"\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_bytes(out, as_bytes(c.bytes));
        EXPECT_EQ(out, c.written) << testing::PrintToString(c.bytes);
        // Always a JSON string, and for UTF-8 input exactly the input.
        auto parsed = nlohmann::json::parse(out);
        if (c.written.find("\\ufffd") == std::string::npos) {
            EXPECT_EQ(parsed.get<std::string>(), c.bytes);
        }
    }
}

TEST(JsonBytes, EveryByteValueGivesValidJson) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string out;
    append_json_bytes(out, as_bytes(all));
    EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(RecordingLines, HeaderAndEventLayout) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    struct Case {
        std::uint64_t width;
        std::uint64_t height;
        system_clock::time_point now;
        std::string line;
    };
    const std::vector<Case> cases = {
        {80, 24, system_clock::time_point(seconds(1'700'000'000)) + std::chrono::milliseconds(999),
         "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1700000000}\n"},
        {65'535, 0, system_clock::time_point(seconds(0)),
         "{\"version\":2,\"width\":65535,\"height\":0,\"timestamp\":0}\n"},
        // Too large is written as the largest, not wrapped (65,536 would wrap to 0).
        {65'536, 70'000, system_clock::time_point(seconds(-5)),
         "{\"version\":2,\"width\":65535,\"height\":65535,\"timestamp\":0}\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_header_line(out, c.width, c.height, c.now);
        EXPECT_EQ(out, c.line);
    }
    std::string event;
    append_event_line(event, 0.25, as_bytes("ls\r\n\x1b[0m"));
    EXPECT_EQ(event, "[0.25,\"o\",\"ls\\r\\n\\u001b[0m\"]\n");
}

TEST(ReadyMarker, HashesTheKeyWithFnv1a) {
    struct Case {
        std::string key;
        std::uint64_t hash;
    };
    const std::vector<Case> cases = {
        {"t1", 0x08c7ff07b56a5e16ULL},
        {"abc", 0xe71fa2190541574bULL},
        {"", 0xcbf29ce484222325ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.key), c.hash) << c.key;
    EXPECT_EQ(ready_marker("t1"), "\x1b]1337;TolvReady=08c7ff07b56a5e16\x07");
    EXPECT_EQ(ready_marker(""), "\x1b]1337;TolvReady=cbf29ce484222325\x07");
}

}  // namespace
}  // namespace tolvarin::term
