// The frame protocol without the endpoint: frame limits and cuts over a socket pair, the
// identity read before the envelope, every validation rule in order, the cancel reason, and
// the response bodies.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent_host/local_ipc/endpoint.hpp"
#include "agent_host/local_ipc/frame.hpp"
#include "core/runtime.hpp"

namespace tolvarin::agent_host {
namespace {

using shell::OrderedJson;
using namespace std::chrono_literals;

// Each cast keeps the low eight bits of a shifted value, so the highest byte comes first: 65,537
// is 0x00010001 and becomes the bytes 00 01 00 01. The braces build the string from exactly four
// characters, so zero bytes count as data; a C string would end at the first of them.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Writes `bytes` into one end (and closes it when asked), reads a frame from the other.
std::expected<std::string, ChainError> read_from(const std::string& bytes, bool close_after) {
    // The reading coroutine runs on the runtime's io context while this thread blocks on the
    // future, so the runtime has to be running first.
    runtime::start();
    LocalSocket a(runtime::io()), b(runtime::io());
    boost::asio::local::connect_pair(a, b);
    // This write returns before a reader exists, so the whole input must fit in the socket's
    // buffer; the longest row sends 65,540 bytes, prefix included.
    boost::asio::write(a, boost::asio::buffer(bytes));
    if (close_after) a.close();
    // The coroutine works on the local socket `b`, which has to outlive it. Taking the result from
    // the future before returning ensures that.
    auto f = boost::asio::co_spawn(runtime::io(), read_frame(b), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
}

TEST(ReadFrame, LimitsAndCuts) {
    // In the rows where `close` is false the writer stays open, so the reader can't lean on end of
    // file: a bad length must be refused from the four prefix bytes alone, and a good body must be
    // returned as soon as its announced size has arrived.
    struct Case {
        const char* name;
        std::string bytes;
        bool close;
        std::string error;  // empty: a body of `body_size`
        std::size_t body_size = 0;
    };
    // Body for the largest accepted length. The row one above it, 65,537, sends only the prefix,
    // which shows that the length is refused before any body is awaited.
    const std::string big(65'536, 'x');
    const Case cases[] = {
        {"length 0", be32(0), false, "invalid agent host frame length"},
        {"length 65,537", be32(65'537), false, "invalid agent host frame length"},
        {"length 1", be32(1) + "x", false, "", 1},
        {"length 65,536", be32(65'536) + big, false, "", 65'536},
        {"cut after 2 length bytes", be32(5).substr(0, 2), true,
         "read agent host frame length: unexpected end of file"},
        {"cut in the body", be32(5) + "ab", true, "read agent host frame: early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_from(c.bytes, c.close);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->size(), c.body_size);
        } else {
            // A fatal check, because calling `error()` on a result that holds a value is
            // undefined; the test stops at this row instead.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// Smallest frame that the rows for `usage` and `agent_event` accept as it stands. `requestId`,
// `routeId` and `expiresAt` are left out, so a test that needs them adds them. Each call builds a
// new object, and changes in one row can't reach another.
OrderedJson base(std::string type) {
    return OrderedJson{{"version", 1},
                       {"nonce", "n"},
                       {"providerId", "prov"},
                       {"instanceId", "term"},
                       {"sessionId", "session-x"},
                       {"type", type},
                       {"payload", OrderedJson::object()}};
}

// Decodes the three identity fields without the rest of the envelope: the accepted row has no
// version, type or payload. Unknown keys are skipped, but a wrong type, a missing field, a
// repeated field or text after the object fails.
TEST(Identity, ReadFirstAndStrict) {
    struct Case {
        const char* name;
        std::string body;
        // Empty means the body decodes. "*" means it must fail, but only the outer message is
        // compared and the wording of the cause is left open.
        std::string error;
    };
    const Case cases[] = {
        {"ok, other keys ignored", R"({"nonce":"n","instanceId":"i","sessionId":"s","x":[1]})", ""},
        {"nonce a number", R"({"nonce":1,"instanceId":"i","sessionId":"s"})",
         "read untrusted agent host identity: invalid type: integer `1`, expected a string"},
        {"missing", R"({"nonce":"n","instanceId":"i"})",
         "read untrusted agent host identity: missing field `sessionId`"},
        {"repeated", R"({"nonce":"n","nonce":"m","instanceId":"i","sessionId":"s"})",
         "read untrusted agent host identity: duplicate field `nonce`"},
        {"trailing text", R"({"nonce":"n","instanceId":"i","sessionId":"s"} x)", "*"},
        {"not an object", R"([1])", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = UntrustedIdentity::decode(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            // `message()` is the outer context alone, while `text()` appends the cause after a
            // colon. Each failing row must carry the same context.
            EXPECT_EQ(r.error().message(), "read untrusted agent host identity");
            if (c.error != "*") {
                EXPECT_EQ(r.error().text(), c.error);
            }
        }
    }
}

// Two stages with separate errors: `decode` checks JSON shape and field types, and `validate`
// applies the protocol rules to what was decoded. Version 256 doesn't fit a u8 and fails in the
// first stage; version 2 fits and fails in the second.
TEST(Envelope, DecodeAndValidateInOrder) {
    // A fixed clock handed to `validate`, so the expiry rows don't depend on real time. An action
    // must expire strictly later than now: 1,000,001 passes and 1,000,000 is already expired.
    constexpr std::uint64_t kNow = 1'000'000;
    const std::string p128(128, 'p');
    // Takes the object by value, so each row edits its own copy and the shared `action` stays
    // valid for the next row. An existing key is overwritten and a new one is added.
    auto with = [](OrderedJson j, std::string key, OrderedJson v) {
        j[key] = std::move(v);
        return j;
    };
    auto without = [](OrderedJson j, std::string key) {
        j.erase(key);
        return j;
    };
    // A valid action request with the three extra fields that type needs. The action rows below
    // change or remove one field at a time, so the expected error can only come from that field.
    auto action = base("action_request");
    action["requestId"] = "req-1";
    action["routeId"] = "route-1";
    action["expiresAt"] = kNow + 1;
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: valid; "json:" prefix: a decoding error containing the rest
    };
    // Raw text is used where a JSON object can't express the input, such as a key given twice.
    // Null counts as absent for `requestId` but is a type error for `nonce`. An `expiresAt` of 5
    // is long past and still passes on a usage frame, since expiry matters only for actions. The
    // last row breaks both version and provider and must report the version, which fixes the order
    // of those two rules.
    const Case cases[] = {
        {"usage", base("usage").dump(), ""},
        {"unknown keys ignored", with(base("usage"), "extra", {1, 2}).dump(), ""},
        {"usage with null requestId", with(base("usage"), "requestId", nullptr).dump(), ""},
        {"no version", without(base("usage"), "version").dump(), "json:missing field `version`"},
        {"version 256", with(base("usage"), "version", 256).dump(),
         "json:invalid value: integer `256`, expected u8"},
        {"version 1.0",
         R"({"version":1.0,"nonce":"n","providerId":"p","instanceId":"i","sessionId":"s","type":"usage","payload":{}})",
         "json:expected u8"},
        {"unknown type", base("ping").dump(), "json:unknown variant `ping`"},
        {"nonce null", with(base("usage"), "nonce", nullptr).dump(), "json:invalid type: null"},
        {"repeated key",
         R"({"version":1,"version":1,"nonce":"n","providerId":"p","instanceId":"i","sessionId":"s","type":"usage","payload":{}})",
         "json:duplicate field `version`"},
        {"too deep",
         R"({"version":1,"nonce":"n","providerId":"p","instanceId":"i","sessionId":"s","type":"usage","payload":)" +
             std::string(200, '[') + std::string(200, ']') + "}",
         "json:"},
        {"version 2", with(base("usage"), "version", 2).dump(),
         "unsupported agent host protocol version"},
        {"provider 128", with(base("usage"), "providerId", p128).dump(), ""},
        {"provider 129", with(base("usage"), "providerId", p128 + "p").dump(),
         "invalid provider identity"},
        {"provider empty", with(base("usage"), "providerId", "").dump(),
         "invalid provider identity"},
        {"provider slash", with(base("usage"), "providerId", "a/b").dump(),
         "invalid provider identity"},
        {"provider space", with(base("usage"), "providerId", "a b").dump(),
         "invalid provider identity"},
        {"instance with space", with(base("usage"), "instanceId", "my term").dump(),
         "invalid instance identity"},
        {"session bad", with(base("usage"), "sessionId", "s/1").dump(), "invalid session identity"},
        {"payload null", with(base("usage"), "payload", nullptr).dump(),
         "agent host payload must be an object"},
        {"payload array", with(base("usage"), "payload", {1}).dump(),
         "agent host payload must be an object"},
        {"action ok", action.dump(), ""},
        {"action no requestId", without(action, "requestId").dump(),
         "action request id is required"},
        {"action bad requestId", with(action, "requestId", "a b").dump(),
         "invalid action request identity"},
        {"action no routeId", without(action, "routeId").dump(),
         "action completion route is required"},
        {"action bad routeId", with(action, "routeId", "").dump(),
         "action completion route is required"},
        {"action no expiresAt", without(action, "expiresAt").dump(), "action request expired"},
        {"action expires now", with(action, "expiresAt", kNow).dump(), "action request expired"},
        {"action expires far", with(action, "expiresAt", UINT64_MAX).dump(), ""},
        {"usage with requestId", with(base("usage"), "requestId", "r").dump(),
         "usage frame must not claim an action request"},
        {"usage with routeId", with(base("usage"), "routeId", "r").dump(),
         "usage frame must not claim a completion route"},
        {"usage with expiresAt", with(base("usage"), "expiresAt", 5).dump(), ""},
        {"cancelled ok", with(base("cancelled"), "requestId", "r").dump(), ""},
        {"cancelled no requestId", base("cancelled").dump(),
         "cancelled request identity is required"},
        {"cancelled bad requestId", with(base("cancelled"), "requestId", "a b").dump(),
         "cancelled request identity is required"},
        {"cancelled with routeId",
         with(with(base("cancelled"), "requestId", "r"), "routeId", "x").dump(),
         "cancelled frame must not replace a completion route"},
        {"event ok", base("agent_event").dump(), ""},
        {"event with requestId", with(base("agent_event"), "requestId", "r").dump(),
         "agent event frame must not claim an action request"},
        {"event with routeId", with(base("agent_event"), "routeId", "r").dump(),
         "agent event frame must not claim a completion route"},
        {"first rule decides", with(with(base("usage"), "version", 2), "providerId", "").dump(),
         "unsupported agent host protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = AgentHostEnvelope::decode(c.body);
        // The five characters of "json:" are cut off and the rest is searched for in the error
        // text. The "too deep" row has nothing after the prefix, and an empty string is found in
        // any text, so there any decoding error will do.
        if (c.error.starts_with("json:")) {
            ASSERT_FALSE(e.has_value());
            EXPECT_NE(e.error().text().find(c.error.substr(5)), std::string::npos)
                << e.error().text();
            // A failed decode leaves no envelope to validate, so the row ends here.
            continue;
        }
        // Rows without the prefix must decode, even those expected to fail, which proves that
        // their error comes from `validate`.
        ASSERT_TRUE(e.has_value()) << e.error().text();
        auto v = e->validate(kNow);
        if (c.error.empty()) {
            EXPECT_TRUE(v.has_value()) << v.error().text();
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error().text(), c.error);
        }
    }
}

// A bad reason is no error: the caller gets `provider_cancelled` instead. A space, a number, an
// empty string, 129 characters and a missing key all lead there.
TEST(CancelReason, ValidIdentityOrTheDefault) {
    const std::pair<OrderedJson, std::string> cases[] = {
        {OrderedJson{{"reason", "user_stopped"}}, "user_stopped"},
        {OrderedJson{{"reason", "with space"}}, "provider_cancelled"},
        {OrderedJson{{"reason", 3}}, "provider_cancelled"},
        {OrderedJson{{"reason", ""}}, "provider_cancelled"},
        {OrderedJson{{"reason", std::string(129, 'r')}}, "provider_cancelled"},
        {OrderedJson::object(), "provider_cancelled"},
    };
    for (const auto& [payload, reason] : cases) {
        // These rows have no name, so the payload itself identifies the failing one.
        SCOPED_TRACE(payload.dump());
        EXPECT_EQ(cancel_reason(payload), reason);
    }
}

TEST(Response, BodiesAndTheLimit) {
    EXPECT_EQ(*encode_response(accepted_response()), R"({"outcome":"accepted"})");
    // The quote inside the action id must come out escaped, otherwise it would end the JSON string
    // early.
    EXPECT_EQ(*encode_response(decision_response(AgentHostDecision::action("a\"b"))),
              R"({"outcome":"action","action_id":"a\"b"})");
    EXPECT_EQ(*encode_response(decision_response(AgentHostDecision::cancelled("timeout"))),
              R"({"outcome":"cancelled","reason":"timeout"})");
    // Fill the reason to exactly the limit, then one byte more.
    const std::size_t fill =
        kMaxFrameBody -
        encode_response(decision_response(AgentHostDecision::cancelled("")))->size();
    // `fill` is the limit minus the size of a body with an empty reason,
    // `{"outcome":"cancelled","reason":""}`, which is 35 bytes. The letter r needs no escaping, so
    // each one adds exactly one byte and the body lands on the limit.
    auto at_limit =
        encode_response(decision_response(AgentHostDecision::cancelled(std::string(fill, 'r'))));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), kMaxFrameBody);
    auto over = encode_response(
        decision_response(AgentHostDecision::cancelled(std::string(fill + 1, 'r'))));
    // An oversized response is refused as a whole, not cut short, since a truncated body would no
    // longer be valid JSON.
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text(), "agent host response exceeds limit");
}

// The expected text is compared as a string, so key order is part of the contract. `version` and
// `nonce` are not passed on to the event.
TEST(EventPayload, KeysInOrderAndOptionalOnesOnlyWhenPresent) {
    auto action = base("action_request");
    // Keys out of alphabetical order show that the payload keeps the sender's order. The optional
    // fields below are set in the reverse of the expected order, so their place in the output
    // comes from `event_payload` and not from the input.
    action["payload"] = OrderedJson{{"z", 1}, {"a", 2}};
    action["expiresAt"] = 7;
    action["routeId"] = "route";
    action["requestId"] = "req";
    auto e = AgentHostEnvelope::decode(action.dump());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(
        event_payload(*e).dump(),
        R"({"type":"action_request","providerId":"prov","instanceId":"term","sessionId":"session-x",)"
        R"("requestId":"req","routeId":"route","expiresAt":7,"payload":{"z":1,"a":2}})");
    // Optional fields that were not sent are left out entirely rather than written as null.
    auto usage = AgentHostEnvelope::decode(base("usage").dump());
    EXPECT_EQ(
        event_payload(*usage).dump(),
        R"({"type":"usage","providerId":"prov","instanceId":"term","sessionId":"session-x","payload":{}})");
}

}  // namespace
}  // namespace tolvarin::agent_host
