// Raw request bodies: header texts and every accepted and refused body form.
#include "command/raw_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarin::command {
namespace {

// Pins down how a command reads text headers and turns a request body into bytes. bytes_of() and
// text_of() convert between text and bytes for the comparisons. The header test goes through
// header_str(), the others through body_bytes(), which takes a raw body, a parsed JSON tree or a
// whole call. Raw bodies are borrowed in place, while JSON forms are decoded into bytes of their
// own.
std::vector<std::byte> bytes_of(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return {first, first + text.size()};
}

std::string text_of(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(HeaderStr, ReadsTextAndRefusesAbsentOrUnprintableValues) {
    struct Case {
        std::string sent_name;
        std::string value;
        std::string expected;  // the value, or the error's display text
        bool ok;
    };
    // Accepted values hold only tabs and the bytes 0x20 to 0x7e, so 0x7f and the two bytes of "é"
    // are refused. The NUL case passes its length, because a plain literal would end before the
    // NUL. A header under another name counts as missing, not as invalid.
    const std::vector<Case> cases = {
        {"TermId", "t1", "t1", true},
        {"termid", "t1", "t1", true},      // names match without regard to case
        {"TERMID", "a\tb", "a\tb", true},  // a tab is accepted
        {"TermId", "", "", true},          // so is an empty value
        {"TermId", " ~", " ~", true},      // the printable range's ends
        {"TermId", "t\xc3\xa9", "Invalid parameter: TermId", false},
        {"TermId", "t\x7f", "Invalid parameter: TermId", false},
        {"TermId", "t\n", "Invalid parameter: TermId", false},
        {"TermId", std::string("t\0", 2), "Invalid parameter: TermId", false},
        {"SftpId", "s", "Missing required parameter: TermId", false},
    };
    for (const auto& c : cases) {
        shell::Headers headers;
        headers.set(c.sent_name, c.value);
        auto got = header_str(headers, "TermId");
        // Stops on a mismatch, since the next line reads the value or the error depending on c.ok.
        ASSERT_EQ(got.has_value(), c.ok) << c.sent_name << " " << c.value;
        EXPECT_EQ(c.ok ? std::string(*got) : got.error().to_string(), c.expected);
    }
}

TEST(BodyBytes, RawBodyIsUsedWhereItLies) {
    for (std::string_view text : {std::string_view(""), std::string_view("ls -la\r")}) {
        shell::RawBody body{bytes_of(text), {}};
        // The result points into `body`, so it must not outlive it. Equal data pointers prove that
        // nothing was copied, for the empty body as well.
        const BodyBytes got = body_bytes(body);
        EXPECT_TRUE(got.is_borrowed());
        EXPECT_EQ(got.bytes().data(), body.bytes.data());
        EXPECT_EQ(got.size(), text.size());
        // Through a call, too.
        shell::Invoke invoke;
        // The assignment copies the body, so the pointer to expect is the one inside
        // invoke.payload, not body's.
        invoke.payload = body;
        auto via_call = body_bytes(invoke);
        ASSERT_TRUE(via_call);
        EXPECT_EQ(via_call->bytes().data(), std::get<shell::RawBody>(invoke.payload).bytes.data());
    }
}

TEST(BodyBytes, JsonForms) {
    struct Case {
        std::string json;
        std::optional<std::string> bytes;  // none: refused
    };
    using namespace std::string_literals;
    // Numbers are judged by how they are written: 1.0, 1e0 and -0 are refused although their
    // values are whole. In an object without "data", keys are indexes and gaps are filled with
    // zeros, so {"2": 1} gives 00 00 01 and "007" gives eight bytes. For {"1": 5, "01": 6}, "01"
    // sorts before "1", so 5 is written last and stays. A "data" value is judged by the same rules
    // again, which is why it can be nested.
    const std::vector<Case> cases = {
        {R"("hi")", "hi"},
        {R"("a\u0000b")", "a\0b"s},
        {R"("é")", "\xc3\xa9"},
        {R"([104, 105])", "hi"},
        {R"([])", ""},
        {R"([0, 255])", "\0\xff"s},
        {R"([256])", std::nullopt},
        {R"([-1])", std::nullopt},
        {R"([-0])", std::nullopt},
        {R"([1.5])", std::nullopt},
        {R"([1.0])", std::nullopt},
        {R"([1e0])", std::nullopt},
        {R"([1E2])", std::nullopt},
        {R"([18446744073709551616])", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"([[1]])", std::nullopt},
        {R"({"data": [104, 105]})", "hi"},
        {R"({"data": {"data": "hi"}})", "hi"},
        {R"({"data": {"0": 104, "1": 105}, "other": true})", "hi"},
        {R"({"data": 5})", std::nullopt},
        {R"({"data": null})", std::nullopt},
        {R"({"data": [1], "data": [2]})", "\x02"},  // the last "data" is the one read
        {R"({"0": 104, "1": 105})", "hi"},
        {R"({"1": 105, "0": 104})", "hi"},
        {R"({"2": 1})", "\0\0\x01"s},
        {R"({})", ""},
        {R"({"007": 7})", "\0\0\0\0\0\0\0\x07"s},
        {R"({"+1": 7})", "\0\x07"s},
        // Keys naming one index: the greatest key text is applied last.
        {R"({"1": 5, "01": 6})", "\0\x05"s},
        {R"({"01": 6, "1": 5})", "\0\x05"s},
        {R"({"+1": 6, "1": 5})", "\0\x05"s},
        {R"({"0": 1, "0": 2})", "\x02"},  // identical keys: the last in the document
        {R"({"x": 1})", std::nullopt},
        {R"({"": 1})", std::nullopt},
        {R"({"+": 1})", std::nullopt},
        {R"({"++1": 1})", std::nullopt},
        {R"({"-1": 1})", std::nullopt},
        {R"({" 1": 1})", std::nullopt},
        {R"({"1.0": 1})", std::nullopt},
        {R"({"0": 256})", std::nullopt},
        {R"({"0": 1.0})", std::nullopt},
        {R"({"0": "a"})", std::nullopt},
        {R"({"16777216": 1})", std::nullopt},                     // beyond the bound
        {R"({"18446744073709551616": 1})", std::nullopt},         // beyond 2^64 - 1
        {R"({"000000000000000000000000000001": 1})", "\0\x01"s},  // long, but index 1
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"42", std::nullopt},
        {"-1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto tree = core::parse_strict_json(c.json);
        // Refused bodies must parse as well, so that the refusal comes from body_bytes() and not
        // from the parser.
        ASSERT_TRUE(tree) << c.json;
        auto got = body_bytes(*tree);
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.json;
        if (got) {
            // Decoded bytes exist nowhere in the tree, so the result has to own them.
            EXPECT_FALSE(got->is_borrowed());
            EXPECT_EQ(text_of(got->bytes()), *c.bytes) << c.json;
        } else {
            // One message and one code cover all refused forms; the caller does not learn which
            // rule was broken.
            EXPECT_EQ(got.error().to_string(), "Invalid parameter: body must be raw bytes")
                << c.json;
            EXPECT_EQ(got.error().code(), "invalid-parameter");
        }
    }
}

// The bound is on the index, not the size: index 16,777,215 passes and yields 16,777,216 bytes,
// zeros up to the last. The next index is refused in the table above, which limits how much memory
// a body of a few characters can claim.
TEST(BodyBytes, LargestIndexWithinTheBoundIsAccepted) {
    auto tree = core::parse_strict_json(R"({"16777215": 9})");
    ASSERT_TRUE(tree);
    auto got = body_bytes(*tree);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kMaxBodyIndex + 1);
    EXPECT_EQ(got->bytes().back(), std::byte{9});
    EXPECT_EQ(got->bytes().front(), std::byte{0});
}

TEST(BodyBytes, JsonCallIsReadFromItsTextStrictly) {
    shell::Invoke invoke;
    invoke.payload = shell::Json::parse(R"({"data": [1.0]})");
    invoke.json_text = R"({"data": [1.0]})";
    auto refused = body_bytes(invoke);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Invalid parameter: body must be raw bytes");

    invoke.json_text = R"({"data": [104, 105]})";
    // Parsed again so that payload and text agree; the last part of the test relies on this
    // payload once the text is cleared.
    invoke.payload = shell::Json::parse(invoke.json_text);
    auto got = body_bytes(invoke);
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(got->bytes()), "hi");

    // A shell that kept no text: the parsed payload is read.
    invoke.json_text.clear();
    auto from_payload = body_bytes(invoke);
    ASSERT_TRUE(from_payload);
    EXPECT_EQ(text_of(from_payload->bytes()), "hi");
}

}  // namespace
}  // namespace tolvarin::command
