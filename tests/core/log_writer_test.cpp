// The asynchronous writer: appending, ordering across threads, rotation into exactly five files
// at the size limit, and the failure reports.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_writer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using tolvarin::testing::read_file;

// The temporary stream closes at the end of the statement, so the text is in the file before a
// writer starts on it. Binary mode keeps the byte count exact, which the size-limit tests rely on.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Only the time and the message vary, so a test can work out a line's size from a sample record
// whose message has the same length.
Record record(std::string message) {
    return Record{std::chrono::system_clock::now(),
                  Level::Info,
                  "tolvarin_desktop_lib",
                  "a.cpp",
                  1,
                  std::move(message),
                  {}};
}

// Every file of the directory, by name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The messages of the lines in `text`, in order.
std::vector<std::string> messages_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // Takes the text after the last space, so messages passed through here must contain none:
    // "kept too" would come back as "too".
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
}

// Collects what the writer reports. The mutex allows reports to arrive on a different thread from
// the one reading them. The reporter captures this object's address, so declare it before the
// writer; it is then destroyed after it.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> texts;
    LogWriter::Reporter reporter() {
        return [this](std::string_view text) {
            std::lock_guard lock(mutex);
            texts.emplace_back(text);
        };
    }
    std::string all() {
        std::lock_guard lock(mutex);
        std::string joined;
        for (const auto& t : texts) joined += t + "\n";
        return joined;
    }
};

// A failed start is recorded as a test failure along with its error, and null is returned, so
// callers must check the pointer before using it.
std::unique_ptr<LogWriter> start(const fs::path& dir, std::uint64_t limit = kFileSizeLimit,
                                 LogWriter::Reporter report = {}) {
    auto writer =
        LogWriter::start({.directory = dir, .size_limit = limit, .report = std::move(report)});
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error());
    return writer ? std::move(*writer) : nullptr;
}

TEST(LogWriter, CreatesTheDirectoryAndAppendsAcrossStarts) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "state" / "app" / "logs";
    {
        auto w = start(dir);
        ASSERT_TRUE(w);
        w->push(record("first"));
        ASSERT_TRUE(w->flush(std::chrono::seconds(5)));
    }
    {
        auto w = start(dir);
        ASSERT_TRUE(w);
        w->push(record("second"));
    }  // destruction writes what is queued
    EXPECT_EQ(messages_of(read_file(dir / "tolvarin.log")),
              (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"tolvarin.log"}));
}

TEST(LogWriter, KeepsEachThreadsOrderAndLosesNothing) {
    testing::TempDir tmp;
    auto w = start(tmp.path());
    ASSERT_TRUE(w);
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The writer
        // can be captured by reference, as the threads are joined before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                w->push(record(std::to_string(t) + "/" + std::to_string(i)));
        });
    }
    for (auto& t : threads) t.join();
    // Joining first means that each push has returned before the flush begins, so the flush covers
    // them all.
    ASSERT_TRUE(w->flush(std::chrono::seconds(10)));

    // Holds the next index due from each thread, starting at 0 through the map's default. Threads
    // may interleave freely, but "3/5" is accepted only after "3/4". A gap, a repeat or a swap
    // fails at once.
    std::map<int, int> next;
    int total = 0;
    for (const auto& m : messages_of(read_file(tmp.path() / "tolvarin.log"))) {
        const int t = std::stoi(m.substr(0, m.find('/')));
        const int i = std::stoi(m.substr(m.find('/') + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        ++total;
    }
    // The order check can't notice records missing from the end of a thread's run; the total of
    // 16000 does.
    EXPECT_EQ(total, kThreads * kEach);
}

TEST(LogWriter, RotatesBeforeTheRecordThatFindsTheFileFull) {
    testing::TempDir tmp;
    const std::string line = format_line(record("0123456789"), 0);
    // Room for exactly three lines: the third fills the file, the fourth starts a new one.
    auto w = start(tmp.path(), 3 * line.size());
    ASSERT_TRUE(w);
    // "r0" plus "23456789" has ten characters, like the sample message, so each line has exactly
    // the size the limit was computed from. The file holds 0, 1, 2 and then 3 lines' worth of
    // bytes when the four records arrive, and only the last finds it full.
    for (int i = 0; i < 4; ++i) w->push(record("r" + std::to_string(i) + "23456789"));
    ASSERT_TRUE(w->flush(std::chrono::seconds(5)));
    EXPECT_EQ(messages_of(read_file(tmp.path() / "tolvarin.1.log")),
              (std::vector<std::string>{"r023456789", "r123456789", "r223456789"}));
    EXPECT_EQ(messages_of(read_file(tmp.path() / "tolvarin.log")),
              (std::vector<std::string>{"r323456789"}));
}

TEST(LogWriter, StartingWithAFullFileRotatesAtTheFirstRecord) {
    testing::TempDir tmp;
    // 101 bytes against a limit of 100, so the file left from before is already full when the
    // writer opens it. The first record must then shift archive 1 to 2 and the current file to 1.
    write_file(tmp.path() / "tolvarin.log", std::string(100, 'x') + "\n");
    write_file(tmp.path() / "tolvarin.1.log", "old one\n");
    auto w = start(tmp.path(), 100);
    ASSERT_TRUE(w);
    w->push(record("fresh"));
    ASSERT_TRUE(w->flush(std::chrono::seconds(5)));
    EXPECT_EQ(messages_of(read_file(tmp.path() / "tolvarin.log")),
              std::vector<std::string>{"fresh"});
    EXPECT_EQ(read_file(tmp.path() / "tolvarin.1.log"), std::string(100, 'x') + "\n");
    EXPECT_EQ(read_file(tmp.path() / "tolvarin.2.log"), "old one\n");
}

TEST(LogWriter, FourMebibyteFilesRollIntoExactlyFive) {
    testing::TempDir tmp;
    write_file(tmp.path() / "notes.txt", "kept");
    write_file(tmp.path() / "tolvarin.9.log", "a stray archive is the oldest");
    auto w = start(tmp.path());
    ASSERT_TRUE(w);
    const std::string filler(1000, 'f');
    // The five zeros stand in for the five-digit number that each message carries, so all the
    // lines have this size.
    const std::size_t line_size = format_line(record(filler + "00000"), 0).size();
    // Enough for seven full files.
    const int count = static_cast<int>(7 * kFileSizeLimit / line_size) + 1;
    for (int i = 0; i < count; ++i) {
        w->push(record(filler + fmt::format("{:05}", i)));
    }
    ASSERT_TRUE(w->flush(std::chrono::seconds(30)));
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"notes.txt", "tolvarin.log", "tolvarin.1.log",
                                     "tolvarin.2.log", "tolvarin.3.log", "tolvarin.4.log"}));
    // Each archive holds at least the limit and overshoots by less than one record; the
    // archives, oldest first, then the current file continue one sequence.
    int expected = -1;
    for (const char* name :
         {"tolvarin.4.log", "tolvarin.3.log", "tolvarin.2.log", "tolvarin.1.log", "tolvarin.log"}) {
        const std::string text = read_file(tmp.path() / name);
        if (std::string_view(name) != "tolvarin.log") {
            // A file is archived only once it has reached the limit, and its last record was begun
            // while it was still below it.
            EXPECT_GE(text.size(), kFileSizeLimit) << name;
            EXPECT_LT(text.size(), kFileSizeLimit + line_size) << name;
        }
        for (const auto& m : messages_of(text)) {
            const int i = std::stoi(m.substr(filler.size()));
            if (expected >= 0) {
                ASSERT_EQ(i, expected) << name;
            }
            expected = i + 1;
        }
    }
    // Ending at the count shows that the newest records were kept and that only the oldest were
    // dropped.
    EXPECT_EQ(expected, count);
}

TEST(LogWriter, ArchivesAfterAGapStayWhereTheyAre) {
    testing::TempDir tmp;
    // 11 bytes against a limit of 10, so the first record rotates. Archive 1 moves into the free
    // place 2, which leaves no reason to move archive 3.
    write_file(tmp.path() / "tolvarin.log", std::string(10, 'c') + "\n");
    write_file(tmp.path() / "tolvarin.1.log", "one\n");
    write_file(tmp.path() / "tolvarin.3.log", "three\n");
    auto w = start(tmp.path(), 10);
    ASSERT_TRUE(w);
    w->push(record("new"));
    ASSERT_TRUE(w->flush(std::chrono::seconds(5)));
    EXPECT_EQ(read_file(tmp.path() / "tolvarin.1.log"), std::string(10, 'c') + "\n");
    EXPECT_EQ(read_file(tmp.path() / "tolvarin.2.log"), "one\n");
    EXPECT_EQ(read_file(tmp.path() / "tolvarin.3.log"), "three\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "tolvarin.4.log"));
}

TEST(LogWriter, FailedRotationIsReportedAndWritingGoesOn) {
    testing::TempDir tmp;
    // Non-empty directories in the archives' places: no rename can move them or onto them.
    for (const char* name : {"tolvarin.1.log", "tolvarin.2.log", "tolvarin.3.log", "tolvarin.4.log",
                             "tolvarin.5.log"}) {
        fs::create_directory(tmp.path() / name);
        write_file(tmp.path() / name / "x", "x");
    }
    Reports reports;
    // With a limit of 1, "a" goes into the empty file and "b" finds it full and sets off the
    // rotation. Both must end up in the current file, since a failed rotation may not lose the
    // record that caused it.
    auto w = start(tmp.path(), 1, reports.reporter());
    ASSERT_TRUE(w);
    w->push(record("a"));
    w->push(record("b"));
    ASSERT_TRUE(w->flush(std::chrono::seconds(5)));
    EXPECT_THAT(reports.all(), HasSubstr("failed to rotate log: "));
    EXPECT_THAT(reports.all(), HasSubstr("failed to archive log: "));
    EXPECT_EQ(messages_of(read_file(tmp.path() / "tolvarin.log")),
              (std::vector<std::string>{"a", "b"}));
}

TEST(LogWriter, StartFailuresNameTheirCause) {
    testing::TempDir tmp;
    // A regular file where a parent directory is needed makes creating the directory fail; below,
    // a directory with the log file's own name makes opening it fail.
    write_file(tmp.path() / "file", "not a directory");
    fs::create_directories(tmp.path() / "logs" / "tolvarin.log");
    struct Case {
        fs::path dir;
        std::string text;
    };
    const Case cases[] = {
        {tmp.path() / "file" / "logs", "failed to create log directory: "},
        {tmp.path() / "logs", "failed to open current log: "},
    };
    for (const auto& c : cases) {
        // Calls LogWriter::start directly, because the helper above would record the expected
        // failure as a test failure.
        auto w = LogWriter::start({.directory = c.dir, .size_limit = kFileSizeLimit, .report = {}});
        ASSERT_FALSE(w.has_value()) << c.dir;
        EXPECT_THAT(w.error(), HasSubstr(c.text));
    }
}

}  // namespace
}  // namespace tolvarin::log
