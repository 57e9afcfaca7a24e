// The settings store through store_get/store_set, and its file: persistence, the automatic
// save, a corrupt data.bin kept aside, an unwritable directory, and a kill in mid-save.
#include "util/store/store.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/testing/test_app.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::util::store {
namespace {

namespace fs = std::filesystem;
using tolvarin::testing::CommandApp;

using tolvarin::testing::read_file;

struct StoreFixture : ::testing::Test {
    std::shared_ptr<Store> open_store(Store::Options options = {}) {
        auto s = Store::open(path, std::move(options));
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        return s ? *s : nullptr;
    }
    void manage(std::shared_ptr<Store> s) { ASSERT_TRUE(app.state().manage(std::move(s))); }
    shell::Json get(std::string_view key) {
        auto a = app.call("store_get", {{"key", key}});
        EXPECT_TRUE(a.ok) << a.text;
        return a.json();
    }
    void set(std::string_view key, const shell::Json& value) {
        auto a = app.call("store_set", {{"key", key}, {"value", value}});
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
    }

    testing::TempDir dir;
    fs::path path = dir.path() / "com.tolvarin-desktop.app" / "data.bin";
    CommandApp app;
};

TEST_F(StoreFixture, KeysAreExactAndValuesComeBackUnchanged) {
    manage(open_store());
    EXPECT_EQ(get("never set"), nullptr);
    const std::pair<std::string, shell::Json> values[] = {
        {"a", 1},
        {"store:proxy_config", {{"mode", "direct"}}},
        {"", "empty key"},
        {"com.tolvarin-desktop.app.init", "\"salt\""},
        {"secret:x", shell::Json::array({1, "two", nullptr, 3.5, true})},
        {"null", nullptr},
        {"ü-key", {{"nested", {{"deep", -7}}}}},
    };
    for (const auto& [k, v] : values) set(k, v);
    for (const auto& [k, v] : values) EXPECT_EQ(get(k), v) << k;
    EXPECT_EQ(get("A"), nullptr);             // case-sensitive
    EXPECT_EQ(get("proxy_config"), nullptr);  // no prefix is added or removed
}

TEST_F(StoreFixture, ValuesSurviveARestartAndTheFileIsPrivate) {
    manage(open_store());
    set("store:theme", "dark");
    set("store:size", 14);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto reopened = open_store();
    EXPECT_EQ(reopened->get("store:theme"), shell::Json("dark"));
    EXPECT_EQ(reopened->get("store:size"), shell::Json(14));
}

TEST_F(StoreFixture, AChangeIsSavedAutomaticallyAndAnnounced) {
    auto store = open_store();
    store->set_change_listener(change_event_emitter(app, path));
    store->set("k", "v");  // no explicit save
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return read_file(path).find("\"k\"") != std::string::npos; },
        std::chrono::seconds(10)));
    EXPECT_NE(read_file(path).find("\"k\""), std::string::npos) << "no automatic save";
    EXPECT_TRUE(store->remove("k"));
    EXPECT_FALSE(store->remove("k"));  // absent: no event, no save
    auto events = app.events_named("store://change");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(
        shell::Json::parse(events[0].payload),
        (shell::Json{{"path", path.string()}, {"key", "k"}, {"value", "v"}, {"exists", true}}));
    EXPECT_EQ(shell::Json::parse(events[1].payload)["exists"], false);
}

TEST_F(StoreFixture, AnUnreadableFileOpensEmptyAndIsKeptAsideBeforeTheFirstSave) {
    fs::create_directories(path.parent_path());
    const std::string garbage[] = {"not json at all", "[1,2,3]", std::string("{\"a\":1", 6)};
    for (std::size_t round = 0; round < std::size(garbage); ++round) {
        SCOPED_TRACE(garbage[round]);
        std::ofstream(path, std::ios::binary) << garbage[round];
        auto store = open_store();
        EXPECT_EQ(store->get("a"), std::nullopt);
        EXPECT_EQ(read_file(path), garbage[round]);  // opening alone changes nothing
        store->set("b", 2);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(open_store()->get("b"), shell::Json(2));
        // The first round takes data.bin.corrupt; later rounds get timestamped names.
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(path.parent_path())) {
            const auto name = e.path().filename().string();
            if (name.starts_with("data.bin.corrupt") && read_file(e.path()) == garbage[round])
                kept.push_back(name);
        }
        ASSERT_EQ(kept.size(), 1U);
        if (round == 0) {
            EXPECT_EQ(kept[0], "data.bin.corrupt");
        } else {
            EXPECT_TRUE(kept[0].starts_with("data.bin.corrupt-")) << kept[0];
        }
    }
}

// `depth` nested arrays around 1.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// A call body counts its own object as the first level: 128 levels in all are taken, and a
// value taken that way survives the store file; 129 are refused with an argument error, and
// 200000 are refused the same way instead of ending the process.
TEST_F(StoreFixture, CallBodiesNestedPast128LevelsAreRefused) {
    manage(open_store());
    struct Case {
        std::size_t body_depth;
        bool accepted;
    };
    for (const Case c : {Case{127, true}, Case{128, true}, Case{129, false}, Case{200000, false}}) {
        SCOPED_TRACE(c.body_depth);
        const std::string value = nested_arrays(c.body_depth - 1);
        auto a = app.call_text("store_set", R"({"key":"deep","value":)" + value + "}");
        if (!c.accepted) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.string(),
                      "invalid args for command `store_set`: JSON nested deeper than 128 levels");
            continue;
        }
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(get("deep").dump(), value);
        EXPECT_EQ(open_store()->get("deep")->dump(), value);  // the saved file reads back
    }
}

TEST_F(StoreFixture, AStoreFileNestedPast128LevelsIsUnreadableAndKeptAside) {
    fs::create_directories(path.parent_path());
    for (const std::size_t depth : {129U, 200000U}) {
        SCOPED_TRACE(depth);
        const std::string text = R"({"a":)" + nested_arrays(depth - 1) + "}";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto store = open_store();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->get("a"), std::nullopt);
        store->set("b", 2);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(open_store()->get("b"), shell::Json(2));
        bool kept = false;
        for (const auto& e : fs::directory_iterator(path.parent_path())) {
            kept = kept || (e.path().filename().string().starts_with("data.bin.corrupt") &&
                            read_file(e.path()) == text);
        }
        EXPECT_TRUE(kept);
    }
}

TEST_F(StoreFixture, AnUnwritableDirectoryKeepsValuesInMemory) {
    // A file where the data directory should be: no save can succeed (also as root).
    std::ofstream(dir.path() / "blocked") << "x";
    path = dir.path() / "blocked" / "data.bin";
    auto store = open_store();
    manage(store);
    set("store:a", "kept");  // still answers null
    EXPECT_EQ(get("store:a"), "kept");
    auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().to_string().find("blocked"), std::string::npos)
        << saved.error().to_string();
    store->flush();  // the exit save reports nothing to the caller and does not throw
}

TEST_F(StoreFixture, OpeningADirectoryIsRefused) {
    fs::create_directories(path);
    auto s = Store::open(path);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().to_string().find("directory"), std::string::npos);
    EXPECT_FALSE(Store::open(""));
}

// The writer of the kill test below, in a process of its own: it saves a large store over and
// over until it is killed.
constexpr const char* kWriterEnv = "TOLVARIN_STORE_TEST_WRITER";
constexpr std::string_view kFirstSave = "first save done";

TEST(StoreWriter, SavesUntilKilled) {
    const char* target = std::getenv(kWriterEnv);
    if (!target) GTEST_SKIP() << "run by StoreFixture.AKillDuringSavesLeavesAReadableStore only";
    auto s = Store::open(target, Store::Options{std::chrono::milliseconds(0), {}});
    ASSERT_TRUE(s);
    for (int gen = 0;; ++gen) {
        (*s)->set("gen", gen);
        (*s)->set("bulk", std::string(1 << 20, static_cast<char>('a' + gen % 26)));
        ASSERT_TRUE((*s)->save());
        if (gen == 0) {
            std::printf("%s\n", kFirstSave.data());
            std::fflush(stdout);
        }
    }
}

TEST_F(StoreFixture, AKillDuringSavesLeavesAReadableStore) {
    // A child saves a large store over and over; it is killed at random moments. Every time
    // data.bin must parse and hold one complete generation.
    std::mt19937 rng(42);
    int checked = 0;
    const tolvarin::testing::TempDir out;
    for (int round = 0; round < 12; ++round) {
        tolvarin::testing::ChildProcess writer(
            {.argv = tolvarin::testing::this_program("StoreWriter.SavesUntilKilled"),
             .env_overrides = {std::string(kWriterEnv) + "=" + path.string()},
             .output = out.path() / "writer.out"});
        ASSERT_TRUE(writer.started()) << writer.error();
        // The moments are counted from its first save: starting a program is no part of it.
        ASSERT_TRUE(tolvarin::testing::eventually(
            [&] {
                return writer.output().find(kFirstSave) != std::string::npos || !writer.running();
            },
            std::chrono::seconds(30)))
            << writer.output();
        // The point of the test: kill the writer at a random moment of its save loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
        writer.signal(SIGKILL);
        ASSERT_TRUE(writer.wait_exit(std::chrono::seconds(10)));
        ASSERT_EQ(writer.end_signal(), SIGKILL) << "child ended by itself: " << writer.output();
        if (!fs::exists(path)) continue;  // killed before the first rename
        const auto doc = shell::Json::parse(read_file(path), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << "round " << round;
        ASSERT_TRUE(doc.contains("gen"));
        EXPECT_EQ(doc["bulk"].get<std::string>().size(), std::size_t{1} << 20);
        ++checked;
    }
    EXPECT_GT(checked, 6) << "too few rounds got as far as a first save";
    // Leftover temporary files of killed saves are cleared when the store opens again.
    auto reopened = open_store();
    ASSERT_NE(reopened, nullptr);
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("data.bin.tmp-")) << e.path();
}

TEST(StorePath, FollowsXdgDataHome) {
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved_data = old_data ? old_data : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(resolve_store_path(), fs::path("/x/data/com.tolvarin-desktop.app/data.bin"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        EXPECT_EQ(resolve_store_path(),
                  fs::path(home) / ".local/share/com.tolvarin-desktop.app/data.bin");
    }
    if (old_data) {
        ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace tolvarin::util::store
