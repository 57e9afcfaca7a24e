// The panic hook, seen from outside: a child process (this test program run again with one
// scenario) panics in some way; the parent checks the exit code, the empty marker and the
// record in the log file.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kScenarioVariable = "TOLVARIN_PANIC_SCENARIO";
constexpr int kQueuedRecords = 5000;

// The start-up order of the setup hook: logging, then the hook with its marker.
// A store through a null pointer that reaches the processor: UBSan (in the sanitizer build)
// would otherwise stop the process before the signal that the hook must catch.
[[gnu::noinline, gnu::no_sanitize_undefined]] void store_through_null() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

void start_logging_and_hook() {
    const fs::path dir = log::init_logging();
    install_panic_hook(dir / ".panic_marker");
}

[[noreturn]] void wait_for_the_end() {
    // The panic must end the process meanwhile; this only bounds a child whose panic did not.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(3);  // the panic did not end the process
}

// Runs in the child only (the parent starts it with the scenario's name in the environment).
TEST(PanicChild, DISABLED_Scenario) {
    const char* scenario_name = std::getenv(kScenarioVariable);
    ASSERT_NE(scenario_name, nullptr);
    const std::string scenario = scenario_name;
    if (scenario == "before the hook") panic("early");
    start_logging_and_hook();
    if (scenario == "panic on the main thread") {
        panic("boom");
    } else if (scenario == "panic on another thread") {
        std::thread([] { panic("from a thread"); }).join();
    } else if (scenario == "panic on a runtime worker") {
        runtime::start(2);
        boost::asio::post(runtime::io(), [] { panic("from a worker"); });
    } else if (scenario == "uncaught exception") {
        std::thread([] { throw std::runtime_error("kaboom"); }).join();
    } else if (scenario == "segmentation fault") {
        store_through_null();
    } else if (scenario == "abort") {
        std::abort();
    } else if (scenario == "queued records reach the file") {
        for (int i = 0; i < kQueuedRecords; ++i) TLOG_INFO("tolvarin_desktop_lib", "queued {}", i);
        panic("after the queue");
    } else if (scenario == "second logger") {
        (void)log::init_logging();
    }
    wait_for_the_end();
}

struct ChildResult : tolvarin::testing::ChildExit {
    fs::path log_dir;
};

using tolvarin::testing::read_file;

ChildResult run_child(const std::string& scenario, const fs::path& state_home) {
    ChildResult result;
    static_cast<tolvarin::testing::ChildExit&>(result) = tolvarin::testing::run_test_child(
        "PanicChild.DISABLED_Scenario",
        {"XDG_STATE_HOME=" + state_home.string(), std::string(kScenarioVariable) + "=" + scenario},
        state_home / "child-output.txt");
    result.log_dir = state_home / "com.tolvarin-desktop.app" / "logs";
    return result;
}

// The hook's record: one line, the description's line feed escaped.
std::string record_regex(const std::string& description_tail) {
    return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d  ERROR )"
           R"(tolvarin_desktop_lib::util::log: panic\.cpp:\d+ panic occurred: panicked at )" +
           description_tail;
}

struct HookCase {
    const char* scenario;
    // What follows "panicked at " in the record, as a regular expression.
    const char* description;
};

void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.scenario;
}

class PanicHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(PanicHook, LogsMarksAndExitsWith255) {
    const HookCase& c = GetParam();
    tolvarin::testing::TempDir tmp;
    const ChildResult child = run_child(c.scenario, tmp.path());
    EXPECT_EQ(child.exit_code, kPanicExitCode) << "signal " << child.signal << "\n" << child.output;

    const fs::path marker = child.log_dir / ".panic_marker";
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);

    const std::string log = read_file(child.log_dir / "tolvarin.log");
    std::istringstream lines(log);
    int matches = 0;
    const std::regex record(record_regex(c.description));
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, record)) ++matches;
    }
    EXPECT_EQ(matches, 1) << log;
    // Nothing of the record went to standard error.
    EXPECT_THAT(child.output, ::testing::Not(HasSubstr("panic occurred")));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PanicHook,
    ::testing::Values(
        HookCase{"panic on the main thread", R"(\S*panic_test\.cpp:\d+:\d+:\\nboom)"},
        HookCase{"panic on another thread", R"(\S*panic_test\.cpp:\d+:\d+:\\nfrom a thread)"},
        HookCase{"panic on a runtime worker", R"(\S*panic_test\.cpp:\d+:\d+:\\nfrom a worker)"},
        HookCase{"uncaught exception", R"(<unknown>:0:0:\\nuncaught exception: kaboom)"},
        HookCase{"segmentation fault", R"(<unknown>:0:0:\\nfatal signal SIGSEGV)"},
        HookCase{"abort", R"(<unknown>:0:0:\\nfatal signal SIGABRT)"},
        HookCase{"second logger",
                 R"(src/core/log\.cpp:\d+:\d+:\\nthe process logger is already installed)"}),
    [](const ::testing::TestParamInfo<HookCase>& param_info) {
        std::string name = param_info.param.scenario;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(PanicHookDrain, RecordsQueuedBeforeThePanicPrecedeIt) {
    tolvarin::testing::TempDir tmp;
    const ChildResult child = run_child("queued records reach the file", tmp.path());
    EXPECT_EQ(child.exit_code, kPanicExitCode);
    std::istringstream lines(read_file(child.log_dir / "tolvarin.log"));
    int next = 0;
    bool panic_seen = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("panic occurred") != std::string::npos) {
            panic_seen = true;
            EXPECT_EQ(next, kQueuedRecords) << "the panic record came before the queue";
        } else if (const auto at = line.find(" queued "); at != std::string::npos) {
            EXPECT_EQ(std::stoi(line.substr(at + 8)), next);
            ++next;
        }
    }
    EXPECT_EQ(next, kQueuedRecords);
    EXPECT_TRUE(panic_seen);
}

TEST(PanicBeforeTheHook, GoesToStandardErrorWithoutMarker) {
    tolvarin::testing::TempDir tmp;
    const ChildResult child = run_child("before the hook", tmp.path());
    EXPECT_EQ(child.exit_code, kEarlyPanicExitCode);
    EXPECT_TRUE(std::regex_search(child.output,
                                  std::regex(R"(panicked at \S*panic_test\.cpp:\d+:\d+:\nearly)")))
        << child.output;
    EXPECT_FALSE(fs::exists(child.log_dir / ".panic_marker"));
}

TEST(PanicDescription, NamesTheSourceFromTheTreeOn) {
    EXPECT_EQ(panic_description("m", "/work/main/src/lib/setup.cpp", 12, 5),
              "panicked at src/lib/setup.cpp:12:5:\nm");
    EXPECT_EQ(panic_description("m", "/usr/src/x/src/a.cpp", 1, 2),
              "panicked at src/a.cpp:1:2:\nm");
    EXPECT_EQ(panic_description("", "a.cpp", 0, 0), "panicked at a.cpp:0:0:\n");
}

}  // namespace
}  // namespace tolvarin::core
