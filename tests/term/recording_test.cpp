// Recording files and the ready marker: opening, the steps that fail, what a session's
// recording holds, and the marker on a page's channel; asciinema itself reads the files back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "asciinema_player.hpp"
#include "pump_fixture.hpp"
#include "term/core/ready_marker.hpp"
#include "term/core/session_output.hpp"

namespace tolvarin::term {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::end;
using testing::finished_within;
using testing::PumpHarness;
namespace fs = std::filesystem;

struct Recording {
    nlohmann::json header;
    std::vector<nlohmann::json> events;
    std::string output;  // the events' data joined
};

Recording parse_recording(const fs::path& path) {
    Recording r;
    std::istringstream lines(testing::read_file(path));
    std::string line;
    if (std::getline(lines, line)) r.header = nlohmann::json::parse(line);
    while (std::getline(lines, line)) {
        r.events.push_back(nlohmann::json::parse(line));
        r.output += r.events.back()[2].get<std::string>();
    }
    return r;
}

// Runs a pump over `script` with a recording at `path`; gives the batches the page received.
std::vector<std::string> record_session(const fs::path& path, std::vector<testing::Step> script,
                                        std::uint64_t width = 80, std::uint64_t height = 24) {
    auto recorder = testing::open_recorder(path, width, height);
    EXPECT_TRUE(recorder) << recorder.error().to_string();
    if (!recorder) return {};
    PumpHarness pump(std::move(script));
    auto run = pump.run(Throttler(kTerminalWindow, "pty `r`"), std::move(*recorder));
    EXPECT_TRUE(finished_within(run, 20'000ms));
    return pump.batches();
}

TEST(Recorder, OpensWhereverThePathSays) {
    tolvarin::testing::TempDir dir;
    // A directory that does not exist yet is created with its parents.
    const fs::path nested = dir.path() / "a" / "b" / "session.cast";
    auto opened = testing::open_recorder(nested, 80, 24);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The header waits in the buffer until the end of the session.
    EXPECT_EQ(fs::file_size(nested), 0u);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), opened->flush(),
                                      boost::asio::use_future)
                    .get());
    const Recording r = parse_recording(nested);
    EXPECT_EQ(r.header["version"], 2);
    EXPECT_EQ(r.header["width"], 80);
    EXPECT_EQ(r.header["height"], 24);
    const auto stamp = r.header["timestamp"].get<std::int64_t>();
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_LE(std::abs(stamp - now_s), 2);

    // An existing file is replaced.
    const fs::path existing = dir.path() / "old.cast";
    std::ofstream(existing) << std::string(20'000, 'x');
    record_session(existing, {data("new"), end()}, 100'000, 50);
    const Recording replaced = parse_recording(existing);
    EXPECT_EQ(replaced.output, "new");
    EXPECT_EQ(replaced.header["width"], 65'535);  // clamped, not wrapped
    EXPECT_EQ(replaced.header["height"], 50);
}

TEST(Recorder, FailedStepsAreNamed) {
    tolvarin::testing::TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    fs::create_directory(dir.path() / "adir");
    struct Case {
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.path() / "plain" / "sub" / "x.cast", "create parent dir: "},
        {dir.path() / "adir", "create file: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto opened = testing::open_recorder(c.path, 80, 24);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_TRUE(opened.error().to_string().starts_with(c.error)) << opened.error().to_string();
    }
}

TEST(Recording, HoldsEveryBatchEscapedAndTimed) {
    tolvarin::testing::TempDir dir;
    const fs::path path = dir.path() / "s.cast";
    const auto batches =
        record_session(path, {data("$ ls\r\n"), data("\x1b[31mred\x1b[0m \"q\" \t caf\xc3", 20ms),
                              data("\xa9 \x7f", 20ms), data("bad \xff\xfe!", 20ms), end(20ms)});
    const Recording r = parse_recording(path);
    ASSERT_EQ(r.events.size(), batches.size());
    double last = 0;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        ASSERT_EQ(r.events[i].size(), 3u);
        EXPECT_EQ(r.events[i][1], "o");
        const double t = r.events[i][0].get<double>();
        EXPECT_GE(t, last);
        last = t;
        if (batches[i].find('\xff') == std::string::npos) {
            EXPECT_EQ(r.events[i][2].get<std::string>(), batches[i]);
        }
    }
    // The first output came at once, before the second arrived 20 ms later.
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_LT(r.events[0][0].get<double>(), r.events[1][0].get<double>());
    const std::string text = testing::read_file(path);
    EXPECT_NE(text.find(R"(\u001b[31mred\u001b[0m \"q\" \t caf)"), std::string::npos) << text;
    EXPECT_NE(text.find("\xc3\xa9 \x7f"), std::string::npos) << text;  // é and DEL as they are
    EXPECT_NE(text.find(R"(bad \ufffd\ufffd!)"), std::string::npos) << text;
    // The page got the raw bytes.
    std::string all;
    for (const auto& b : batches) all += b;
    EXPECT_EQ(all,
              "$ ls\r\n\x1b[31mred\x1b[0m \"q\" \t caf\xc3\xa9 \x7f"
              "bad \xff\xfe!");
}

TEST(Recording, AsciinemaReadsItBack) {
    ASSERT_TRUE(fs::exists("/usr/bin/asciinema"))
        << "asciinema is missing: install the Debian package asciinema (scripts/deps)";
    ASSERT_TRUE(fs::exists("/usr/bin/script")) << "script is missing: install bsdutils";
    tolvarin::testing::TempDir dir;
    // UTF-8 output, split inside characters and full of escapes: played back byte for byte.
    std::string utf8;
    for (int i = 0; i < 300; ++i) {
        utf8 += "\x1b[1;3" + std::to_string(i % 8) +
                "m\xe2\x82\xac\xf0\x9f\x98\x80 \xc3\xa9\t\"\\\"" + std::to_string(i) +
                "\x1b[0m\r\n\x07\x08";
    }
    std::vector<testing::Step> script;
    for (std::size_t at = 0; at < utf8.size(); at += 333) {
        script.push_back(data(utf8.substr(at, 333), at % 3000 == 0 ? 6ms : 0ms));
    }
    script.push_back(end());
    const fs::path good = dir.path() / "utf8.cast";
    record_session(good, script);
    auto [played, status] = testing::asciinema_cat(good);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(played == utf8) << "played back " << played.size() << " bytes of " << utf8.size();

    // Output that is not UTF-8 still makes a recording that parses.
    const fs::path bad = dir.path() / "bytes.cast";
    std::string noise;
    for (int b = 0; b < 256; ++b) noise.push_back(static_cast<char>(b));
    record_session(bad,
                   {data("ok "), data(noise + noise, 10ms), data("\xe2\x82 end", 10ms), end()});
    auto [bad_played, bad_status] = testing::asciinema_cat(bad);
    EXPECT_EQ(bad_status, 0);
    EXPECT_TRUE(bad_played.starts_with("ok ")) << bad_played.substr(0, 40);
    EXPECT_TRUE(bad_played.ends_with(" end")) << bad_played;
}

TEST(ReadyMarker, GoesOutAsOneRawMessage) {
    tolvarin::testing::CommandApp app;
    const auto id = app.new_channel_id();
    ASSERT_TRUE(send_ready_marker(app.channel_for_page(id), "t1"));
    const auto messages = app.messages(id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].is_json());
    EXPECT_EQ(messages[0].bytes_as_string(), "\x1b]1337;TolvReady=08c7ff07b56a5e16\x07");

    app.close_channel(id);
    auto failed = send_ready_marker(app.channel_for_page(id), "t1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "Unknown error: send ready marker: the channel's web view is gone");
}

TEST(SessionOutput, SendsTheMarkerAndOpensTheRecordingOrSaysWhyNot) {
    testing::LogCapture log;
    ASSERT_TRUE(log.ok());
    tolvarin::testing::TempDir dir;
    tolvarin::testing::CommandApp app;
    runtime::start();
    struct Case {
        bool page_gone;
        std::optional<std::string> path;
        bool recorder;
        std::string level;
        std::string line;
    };
    const std::string blocked = (dir.path() / "adir").string();
    fs::create_directory(blocked);
    const std::vector<Case> cases = {
        {false, std::nullopt, false, "INFO", "pty `a` ready marker sent"},
        {false, (dir.path() / "x" / "a.cast").string(), true, "INFO", "pty `a` ready marker sent"},
        {true, std::nullopt, false, "WARN",
         "pty `a` ready marker send failed: Unknown error: send ready marker: the channel's web "
         "view is gone"},
        {false, blocked, false, "ERROR",
         "pty `a` failed to create record file `" + blocked +
             "`: create file: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const auto id = app.new_channel_id();
        if (c.page_gone) app.close_channel(id);
        auto got = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                         begin_session_output(app.channel_for_page(id), "pty `a`",
                                                              "a", c.path, 80, 24),
                                         boost::asio::use_future)
                       .get();
        EXPECT_EQ(got.has_value(), c.recorder) << c.line;
        EXPECT_GE(log.records(c.level, c.line), 1u) << log.text();
        if (!c.page_gone) {
            EXPECT_EQ(app.messages(id).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace tolvarin::term
