// Host-key verification: the decision table, and what each decision does (prompts, notices,
// appends) with a recording prompter and real known_hosts files.
#include "conn/ssh/host_key/host_key.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "command/command_error.hpp"
#include "conn/ssh/auth/hop_prompter.hpp"
#include "conn/ssh/auth/prompt.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "ssh_fixtures.hpp"

namespace tolvarin::conn::ssh::key {
namespace {

using config::HostKeyStatus;
using config::StrictHostKeyChecking;
using testing::fixture_key;
using testing::key_text;
using testing::read_text;
using testing::write_text;

// Plays the user interface of one hop and records what it was asked and told.
class RecordingPrompter final : public HopPrompter {
  public:
    const std::string& prompt_id() const override { return id; }
    // The question is stored before the canned answer is returned, so a case can check what was
    // asked even when the answer is an error.
    boost::asio::awaitable<std::expected<HostKeyAnswer, core::ErrorSource>> ask_host_key(
        HostKeyQuestion question) override {
        asked.push_back(std::move(question));
        co_return answer;
    }
    // The notice is recorded before `channel_gone` is looked at, so a refused notice still counts
    // in `rejected`. The error text is what the log test later searches for.
    std::expected<void, std::string> notify_host_key_rejected(const HostKeyRejection& r) override {
        rejected.push_back(r);
        if (channel_gone) return std::unexpected(std::string("page gone"));
        return {};
    }
    std::expected<void, std::string> notify_banner(std::string_view message) override {
        banners.emplace_back(message);
        if (channel_gone) return std::unexpected(std::string("page gone"));
        return {};
    }
    void mark_cancelled() override { cancelled = true; }

    std::string id = "c1";
    // May hold an error instead of an answer, which makes the question itself fail rather than be
    // answered with a refusal.
    std::expected<HostKeyAnswer, core::ErrorSource> answer = HostKeyAnswer::AcceptOnce;
    bool channel_gone = false;
    std::vector<HostKeyQuestion> asked;
    std::vector<HostKeyRejection> rejected;
    std::vector<std::string> banners;
    bool cancelled = false;
};

// Rows follow `statuses` and columns follow `stricts`, so the order of those two arrays and of
// `expected` must change together. For example i = 2, j = 3 is Mismatch under No and expects
// Accept, while i = 1, j = 3 is Unknown under No and expects AcceptSave, the decision that also
// appends a line.
TEST(HostKeyDecision, Table) {
    using P = HostKeyPolicy;
    using S = StrictHostKeyChecking;
    const HostKeyStatus statuses[] = {HostKeyStatus::Known, HostKeyStatus::Unknown,
                                      HostKeyStatus::Mismatch, HostKeyStatus::Revoked};
    const S stricts[] = {S::Ask, S::Yes, S::AcceptNew, S::No};
    const P expected[4][4] = {
        {P::Accept, P::Accept, P::Accept, P::Accept},
        {P::Ask, P::Reject, P::AcceptSave, P::AcceptSave},
        // A changed key under "no" is let through for this session but never recorded.
        {P::Ask, P::Reject, P::Reject, P::Accept},
        {P::Reject, P::Reject, P::Reject, P::Reject},
    };
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(decide(statuses[i], stricts[j]), expected[i][j])
                << config::variant_name(statuses[i]) << "/" << config::variant_name(stricts[j]);
        }
    }
    EXPECT_EQ(display_text(P::AcceptSave), "accept-save");
}

// Selects the text that `content()` puts in the known_hosts file before a case runs.
enum class KnownFile { None, Known, Changed, RevokedLine };

// The rows below fill this by position, so member order is part of the table: a member added in
// the middle shifts the later values, and a shifted bool still converts to the int `appended`
// without an error. New members belong at the end, with a default.
struct Scenario {
    const char* label;
    KnownFile file;
    StrictHostKeyChecking strict;
    // False passes a null prompter, which is the "direct login" group: nobody can be asked or
    // told. Ask then ends in a refusal, not in an error, and accept-new still accepts and records.
    bool with_prompt = true;
    std::optional<HostKeyAnswer> answer = std::nullopt;  // none: the question fails
    // Writes the server's key to a separate file and points `revoked_host_keys` at it, so the key
    // is revoked although known_hosts says nothing about the host.
    bool revoked_keys_file = false;
    // Expectations
    bool accepted = false;
    // Separates a check that could not be completed from a refusal: a refusal is a result holding
    // false, an error has no result at all, and `accepted` is then not compared.
    bool error = false;
    // Status the single question must carry; none means that no question may be asked.
    std::optional<HostKeyStatus> asked = std::nullopt;
    // Status the single rejection notice must carry. It stays empty when the user refuses:
    // "unknown, ask, reject" is not accepted, yet expects no notice, because notices belong to
    // refusals made by the policy.
    std::optional<HostKeyStatus> rejected_with = std::nullopt;
    // Number of newlines added behind the initial content, which here equals the number of entries
    // written.
    int appended = 0;
    bool cancelled = false;
};

// The framework builds a new fixture for each test, so each one starts with its own directory.
// `server` is the key the host presents in all of these tests.
struct HostKeyVerifyTest : ::testing::Test {
    tolvarin::testing::TempDir dir;
    PublicKey server = fixture_key("server_ed25519");

    // Changed uses another key of the same type, because only that is a mismatch; a key of another
    // type would leave the host unknown. Apart from the empty text, every result ends in a
    // newline, which the line count in Scenarios relies on.
    std::string content(KnownFile f) {
        switch (f) {
            case KnownFile::None:
                return "";
            case KnownFile::Known:
                return "srv1 " + key_text("server_ed25519") + "\n";
            case KnownFile::Changed:
                return "srv1 " + key_text("other_ed25519") + "\n";
            case KnownFile::RevokedLine:
                // The trusted line comes first, so a lookup that stopped at the first match would
                // wrongly report the key as known.
                return "srv1 " + key_text("server_ed25519") + "\n@revoked srv1 " +
                       key_text("server_ed25519") + "\n";
        }
        return "";
    }
};

TEST_F(HostKeyVerifyTest, Scenarios) {
    using S = StrictHostKeyChecking;
    using A = HostKeyAnswer;
    // An answer of `{}` means none, so a question in such a row would fail, and `asked` being
    // empty catches it as well. Read the tail of "unknown, ask, accept always" as: no error, asked
    // with Unknown, no rejection notice, one line appended. "changed, ask" leaves `appended` at 0,
    // since accepting once must not write.
    const Scenario cases[] = {
        {"known, ask", KnownFile::Known, S::Ask, true, {}, false, true},
        {"known, yes", KnownFile::Known, S::Yes, true, {}, false, true},
        {"known, no", KnownFile::Known, S::No, true, {}, false, true},
        {"unknown, ask, accept once", KnownFile::None, S::Ask, true, A::AcceptOnce, false, true,
         false, HostKeyStatus::Unknown},
        {"unknown, ask, accept always", KnownFile::None, S::Ask, true, A::AcceptAlways, false, true,
         false, HostKeyStatus::Unknown, std::nullopt, 1},
        {"unknown, ask, reject", KnownFile::None, S::Ask, true, A::Reject, false, false, false,
         HostKeyStatus::Unknown},
        {"unknown, ask, cancel", KnownFile::None, S::Ask, true, A::Cancel, false, false, false,
         HostKeyStatus::Unknown, std::nullopt, 0, true},
        {"unknown, ask, answer to another question", KnownFile::None, S::Ask, true, A::Unrelated,
         false, false, false, HostKeyStatus::Unknown},
        {"unknown, ask, question fails", KnownFile::None, S::Ask, true, std::nullopt, false, false,
         true, HostKeyStatus::Unknown},
        {"unknown, yes",
         KnownFile::None,
         S::Yes,
         true,
         {},
         false,
         false,
         false,
         std::nullopt,
         HostKeyStatus::Unknown},
        {"unknown, accept-new",
         KnownFile::None,
         S::AcceptNew,
         true,
         {},
         false,
         true,
         false,
         std::nullopt,
         std::nullopt,
         1},
        {"unknown, no",
         KnownFile::None,
         S::No,
         true,
         {},
         false,
         true,
         false,
         std::nullopt,
         std::nullopt,
         1},
        {"changed, ask", KnownFile::Changed, S::Ask, true, A::AcceptOnce, false, true, false,
         HostKeyStatus::Mismatch},
        {"changed, accept-new",
         KnownFile::Changed,
         S::AcceptNew,
         true,
         {},
         false,
         false,
         false,
         std::nullopt,
         HostKeyStatus::Mismatch},
        {"changed, no: accepted, not recorded", KnownFile::Changed, S::No, true, {}, false, true},
        {"revoked line, no",
         KnownFile::RevokedLine,
         S::No,
         true,
         {},
         false,
         false,
         false,
         std::nullopt,
         HostKeyStatus::Revoked},
        {"revoked-keys file, accept-new",
         KnownFile::None,
         S::AcceptNew,
         true,
         {},
         true,
         false,
         false,
         std::nullopt,
         HostKeyStatus::Revoked},
        {"direct login, unknown, ask", KnownFile::None, S::Ask, false, {}, false, false},
        {"direct login, unknown, yes", KnownFile::None, S::Yes, false, {}, false, false},
        {"direct login, unknown, accept-new",
         KnownFile::None,
         S::AcceptNew,
         false,
         {},
         false,
         true,
         false,
         std::nullopt,
         std::nullopt,
         1},
    };
    // Numbers the files known0, known1 and so on, so a line appended by one case cannot make the
    // host known in the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto known = dir.path() / ("known" + std::to_string(n++));
        const std::string before = content(c.file);
        // The file is created even for KnownFile::None, so those cases look up an empty file
        // rather than a missing one.
        write_text(known, before);
        // Built anew in each round, so the revoked-keys path set for one case does not carry over
        // to the following ones.
        config::HostOptions options;
        options.strict_host_key_checking = c.strict;
        options.user_known_hosts = {known};
        if (c.revoked_keys_file) {
            options.revoked_host_keys = dir.path() / "revoked";
            write_text(*options.revoked_host_keys, key_text("server_ed25519") + "\n");
        }
        auto prompter = std::make_shared<RecordingPrompter>();
        if (c.answer) {
            prompter->answer = *c.answer;
        } else {
            prompter->answer = std::unexpected(core::ErrorSource(
                command::CommandError::internal_error("send auth request: gone")));
        }
        VerifyInput input{"srv1", 22, options, c.with_prompt ? prompter : nullptr};
        const auto result = testing::run_coro(verify_host_key(input, server));

        // Asserted before the value is read: a failed question must come back as an error, while
        // every refusal, including Cancel and an unrelated answer, must come back as a value of
        // false.
        ASSERT_EQ(result.has_value(), !c.error);
        if (result) {
            EXPECT_EQ(*result, c.accepted);
        }
        // The size is asserted, not just expected, because the block below indexes element 0. It
        // also rules out a second question for the same key.
        ASSERT_EQ(prompter->asked.size(), c.asked ? 1U : 0U);
        if (c.asked) {
            EXPECT_EQ(prompter->asked[0].status, *c.asked);
            EXPECT_EQ(prompter->asked[0].key_type, "ssh-ed25519");
            EXPECT_EQ(prompter->asked[0].fingerprint, server.fingerprint_sha256().value());
        }
        ASSERT_EQ(prompter->rejected.size(), c.rejected_with ? 1U : 0U);
        if (c.rejected_with) {
            EXPECT_EQ(prompter->rejected[0].status, *c.rejected_with);
            EXPECT_EQ(prompter->rejected[0].strict, c.strict);
            // "SHA256:" is 7 characters and the 32-byte digest is 43 characters of base64 without
            // padding, together 50.
            EXPECT_EQ(prompter->rejected[0].fingerprint.size(), 50U);
        }
        EXPECT_EQ(prompter->cancelled, c.cancelled);
        const std::string after = read_text(known);
        // Existing entries must survive byte for byte. This has to hold before the count below,
        // which starts `before.size()` characters into the new text.
        ASSERT_TRUE(after.starts_with(before));
        // Counts only what was added. The initial text is empty or ends in a newline, so no
        // separating newline is needed and one entry adds exactly one.
        EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                             after.end(), '\n'),
                  c.appended);
    }
}

// With default options the list of user files is empty, so there is nowhere to record the key that
// accept-new takes. The login must still be accepted: not being able to save does not turn an
// accept into a refusal or an error.
TEST_F(HostKeyVerifyTest, NoKnownHostsFilesAcceptNewWritesNothing) {
    config::HostOptions options;
    options.strict_host_key_checking = StrictHostKeyChecking::AcceptNew;
    auto prompter = std::make_shared<RecordingPrompter>();
    const auto result = testing::run_coro(verify_host_key({"srv1", 22, options, prompter}, server));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_TRUE(prompter->asked.empty());
}

TEST_F(HostKeyVerifyTest, LogRecordShowsHostNotAliasAndRefusedNoticeStillRejects) {
    // Installed before the first check so that both decisions are written to the log file read at
    // the end.
    ASSERT_TRUE(log::install_for_testing(dir.path() / "logs"));
    const auto known = dir.path() / "known";
    // The file names only "gateway". The first check can therefore be accepted without a question
    // only if the alias, lowercased, was looked up instead of srv1.
    write_text(known, "gateway " + key_text("server_ed25519") + "\n");
    config::HostOptions options;
    options.user_known_hosts = {known};
    options.host_key_alias = "Gateway";
    auto prompter = std::make_shared<RecordingPrompter>();
    auto result = testing::run_coro(verify_host_key({"srv1", 22, options, prompter}, server));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);

    // Without the alias and on port 2222 the name looked up is "[srv1]:2222", which the file does
    // not hold. The status becomes Unknown, and Yes turns that into a rejection.
    options.host_key_alias.reset();
    options.strict_host_key_checking = StrictHostKeyChecking::Yes;
    // The rejection notice now fails. The result must stay a plain false: the failure is logged
    // and neither replaces the decision nor becomes an error.
    prompter->channel_gone = true;
    result = testing::run_coro(verify_host_key({"srv1", 2222, options, prompter}, server));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);

    // The log is flushed, waiting at most two seconds, before the file is read; otherwise the
    // records might not be in it yet.
    ASSERT_TRUE(log::flush(std::chrono::milliseconds(2000)));
    const std::string text = read_text(dir.path() / "logs" / "tolvarin.log");
    // The record names srv1:22 although the match was made under the alias, so a reader of the log
    // sees the host that was really contacted. It also shows Ask as the default strictness.
    EXPECT_NE(
        text.find("host key (srv1:22) accept: HostKeyStatus=Known, StrictHostKeyChecking=Ask"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("host key (srv1:2222) reject: HostKeyStatus=Unknown, StrictHostKeyChecking=Yes"),
        std::string::npos);
    EXPECT_NE(text.find("host key reject event send failed: page gone"), std::string::npos);
}

// The real prompter over a hop's prompt context: the question goes out as JSON on the channel
// and the answer comes back through the waiters registry, as ssh_reply delivers it.
class RecordingSink : public shell::Channel::Sink {
  public:
    // `std::get` throws if the message is not JSON text, so any other kind of message fails the
    // test instead of going unnoticed. The lock covers sends that come from different threads.
    bool send(std::uint32_t /*id*/, shell::ChannelMessage message) override {
        std::lock_guard lock(mutex);
        messages.push_back(std::get<shell::JsonText>(message).text);
        return true;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

// The coroutine is spawned detached, so its result would be lost; it is handed out through `out`
// instead. An empty optional means "not finished yet", false means refused or failed. The
// arguments are taken by value so that the coroutine frame owns them while it is suspended.
boost::asio::awaitable<void> verify_into(VerifyInput input, PublicKey key,
                                         std::shared_ptr<std::optional<bool>> out) {
    auto op = verify_host_key(std::move(input), std::move(key));
    auto r = co_await std::move(op);
    *out = r.has_value() && *r;
}

TEST_F(HostKeyVerifyTest, ContextPrompterAsksOnTheChannelAndTakesTheReply) {
    // The sink and the registry are shared with the prompter: the test reads the question from one
    // and puts the reply into the other.
    auto sink = std::make_shared<RecordingSink>();
    auto waiters = std::make_shared<Waiters>("waiters");
    auto prompter = make_hop_prompter(auth::PromptContext{"c1", shell::Channel(1, sink), waiters});
    config::HostOptions options;
    // This file does not exist yet. A missing file makes the host unknown, which leads to the
    // question, and accepting always must then create it.
    options.user_known_hosts = {dir.path() / "known"};

    // The check has to stop halfway and wait for a reply, so the test drives its own context in
    // steps instead of running the coroutine to its end in one call.
    boost::asio::io_context io;
    auto out = std::make_shared<std::optional<bool>>();
    boost::asio::co_spawn(io, verify_into({"srv1", 22, options, prompter}, server, out),
                          boost::asio::detached);
    // Runs in slices of one millisecond and stops at the first message. The bound of 10000 rounds,
    // about ten seconds, turns a question that never arrives into a failure of the next assertion
    // rather than a hang.
    for (int i = 0; i < 10000 && sink->messages.empty(); ++i)
        io.run_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sink->messages.size(), 1U);
    // The whole text is compared, so field names, their order and the lowercase status are all
    // fixed. The log writes the same status as "Unknown".
    EXPECT_EQ(
        sink->messages[0],
        R"({"type":"HostKeyConfirm","data":{"id":"c1","keyType":"ssh-ed25519","fingerprint":")" +
            server.fingerprint_sha256().value() + R"(","hostKeyStatus":"unknown"}})");
    // Delivered only after the question has been seen, and under the id "c1" that the question
    // carried; the id is what ties the reply to the waiting check.
    ASSERT_TRUE(
        auth::deliver_reply(*waiters, "c1",
                            auth::response::HostKeyAccept{auth::HostKeyAction::AcceptAlways})
            .has_value());
    // Returns when the context has no work left, so the check has finished and `out` can be read.
    io.run();
    ASSERT_TRUE(out->has_value());
    EXPECT_TRUE(**out);
    EXPECT_NE(read_text(dir.path() / "known").find("srv1 ssh-ed25519 "), std::string::npos);

    // A rejection notice carries the setting before the status.
    options.strict_host_key_checking = StrictHostKeyChecking::Yes;
    // The file written above now lists srv1, so keeping it would make the key known and accepted.
    // With no files the status is Unknown again, and Yes must reject.
    options.user_known_hosts = {};
    const auto rejected =
        testing::run_coro(verify_host_key({"srv1", 22, options, prompter}, server));
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE(*rejected);
    // One question from before plus one notice: a rejection under Yes must not ask a second time.
    ASSERT_EQ(sink->messages.size(), 2U);
    EXPECT_NE(sink->messages[1].find(
                  R"("reason":{"strictHostKeyChecking":"yes","hostKeyStatus":"unknown"})"),
              std::string::npos)
        << sink->messages[1];
}

}  // namespace
}  // namespace tolvarin::conn::ssh::key
