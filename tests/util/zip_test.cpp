// zip and unzip through the real dispatcher, checked with Info-ZIP's zip, unzip and zipinfo,
// and hostile or odd archives made by Info-ZIP and Debian's Python zipfile.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::util::zip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::read_file;
using tolvarin::testing::write_file;

// No ".tmp" leftovers in `dir`.
bool no_temporaries(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(".tmp")) return false;
    }
    return true;
}

struct Zip : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(tolvarin::testing::have_program("zipinfo", "unzip"));
        ASSERT_TRUE(tolvarin::testing::have_program("zip", "zip"));
    }
    shell::testing::Answer zip(const fs::path& source, const fs::path& archive,
                               const std::string& name) {
        return app.call(
            "zip", {{"source", source.string()}, {"archive", archive.string()}, {"name", name}},
            "main", 60s);
    }
    shell::testing::Answer unzip(const fs::path& archive, const fs::path& target,
                                 const std::string& name, bool windows = false) {
        return app.call("unzip",
                        {{"archive", archive.string()},
                         {"target", target.string()},
                         {"name", name},
                         {"windows", windows}},
                        "main", 60s);
    }
    // Runs a program; its output.
    std::string run(const std::vector<std::string>& argv, int expect = 0) {
        const fs::path out = dir.path() / ("out" + std::to_string(runs++) + ".txt");
        auto rc = tolvarin::testing::run_program(argv, out);
        EXPECT_EQ(rc, expect) << argv[0] << ": " << read_file(out);
        return read_file(out);
    }
    // A Python zipfile script that writes `archive`; `entries` is a Python expression list of
    // (ZipInfo-or-name, data) pairs built with helpers defined here.
    void python_zip(const fs::path& archive, const std::string& entries) {
        const std::string script =
            "import sys, zipfile\n"
            "class Raw(zipfile.ZipInfo):\n"
            "    # The name bytes as given, without the UTF-8 flag Python would add.\n"
            "    __slots__ = ('raw',)\n"
            "    def _encodeFilenameFlags(self): return self.raw, self.flag_bits\n"
            "def info(name, unix_mode=None, flag=0, host=3):\n"
            "    if isinstance(name, str):\n"
            "        z = zipfile.ZipInfo(name)\n"
            "    else:\n"
            "        z = Raw(name.decode('cp437'))\n"
            "        z.raw = name\n"
            "    z.create_system = host\n"
            "    if unix_mode is not None: z.external_attr = unix_mode << 16\n"
            "    z.flag_bits |= flag\n"
            "    return z\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as f:\n"
            "    for i, d in " +
            entries +
            ":\n"
            "        f.writestr(i, d)\n";
        write_file(dir.path() / "mk.py", script);
        run({"/usr/bin/python3", (dir.path() / "mk.py").string(), archive.string()});
    }
    tolvarin::testing::TempDir dir;
    CommandApp app;
    int runs = 0;
};

TEST_F(Zip, ArchiveCarriesTheFixedEntryTableAndRoundTrips) {
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "sub/empty");
    ASSERT_TRUE(write_file(src / "a.txt", std::string(5000, 'a')));
    ASSERT_TRUE(write_file(src / "sub/.hidden", "h"));
    ASSERT_TRUE(write_file(src / "sub/\xc3\xa9t\xc3\xa9.txt", "utf8"));
    ::chmod((src / "a.txt").c_str(), 0600);
    const fs::path archive = dir.path() / "out.zip";
    auto a = zip(src, archive, "data");
    ASSERT_EQ(a.text, "null") << a.text;
    EXPECT_TRUE(no_temporaries(dir.path()));

    run({"unzip", "-t", archive.string()});
    const std::string info = run({"zipinfo", "-v", archive.string()});
    std::size_t unix_entries = 0;
    for (std::size_t at = info.find("of origin:      Unix"); at != std::string::npos;
         at = info.find("of origin:      Unix", at + 1)) {
        ++unix_entries;
    }
    EXPECT_EQ(unix_entries, 6u) << info;
    EXPECT_NE(info.find("compression method:                             deflated"),
              std::string::npos);
    const std::string names = run({"zipinfo", "-1", archive.string()});
    EXPECT_TRUE(names.starts_with("data/\n")) << "[" << names << "]";
    // Pre-order: each directory's own entry before what it holds.
    EXPECT_LT(names.find("data/sub/\n"), names.find("data/sub/.hidden"));

    // The central directory, read by hand: host, time, modes and bit 11 of every entry.
    const std::string bytes = read_file(archive);
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    std::size_t entries = 0;
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4)) {
        ++entries;
        const std::string name = bytes.substr(at + 46, u16(at + 28));
        SCOPED_TRACE(name);
        EXPECT_EQ(static_cast<unsigned char>(bytes[at + 5]), 3u) << "host Unix";
        EXPECT_EQ(u16(at + 12), 0u) << "DOS time";
        EXPECT_EQ(u16(at + 14), 0x0021u) << "DOS date";
        const bool dir_entry = name.ends_with("/");
        EXPECT_EQ(u16(at + 40), dir_entry ? 040755u : 0100644u) << "Unix mode";
        EXPECT_EQ(u16(at + 10), dir_entry ? 0u : 8u) << "method";
        const bool ascii = std::all_of(name.begin(), name.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        EXPECT_EQ((u16(at + 8) & 0x800) != 0, !ascii) << "bit 11";
        EXPECT_EQ(u16(at + 32), 0u) << "no entry comment";
    }
    EXPECT_EQ(entries, 6u);

    // Round trip through our unzip and through Info-ZIP.
    const fs::path out = dir.path() / "back";
    ASSERT_EQ(unzip(archive, out, "data").text, "null");
    EXPECT_EQ(read_file(out / "a.txt"), std::string(5000, 'a'));
    EXPECT_EQ(read_file(out / "sub/\xc3\xa9t\xc3\xa9.txt"), "utf8");
    EXPECT_TRUE(fs::is_directory(out / "sub/empty"));
    EXPECT_TRUE(no_temporaries(dir.path()));
    fs::create_directory(dir.path() / "iz");
    run({"unzip", "-q", archive.string(), "-d", (dir.path() / "iz").string()});
    EXPECT_EQ(read_file(dir.path() / "iz/data/sub/.hidden"), "h");
}

TEST_F(Zip, ZipRefusalsLeaveNothingBehind) {
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "in");
    ASSERT_TRUE(write_file(src / "f", "x"));
    fs::create_directory_symlink(src, dir.path() / "src_link");
    const fs::path linked = dir.path() / "linked";
    fs::create_directory(linked);
    fs::create_symlink("/etc/hostname", linked / "l");
    ASSERT_TRUE(write_file(dir.path() / "exists.zip", "old"));
    struct Case {
        fs::path source;
        std::string archive;
        std::string name;
        std::string message;
    };
    const std::string d = dir.path().string();
    const Case cases[] = {
        {src, "C:", "data", "Unknown error: Invalid archive path"},
        {src, "C:\\", "data", "Unknown error: Invalid archive path"},
        {dir.path() / "nope", d + "/a.zip", "data", "Unknown error: Invalid directory"},
        {src, d + "/a.zip", "a/b", "Unknown error: Invalid directory"},
        {src, d + "/a.zip", "", "Unknown error: Invalid directory"},
        {src, d + "/a.zip", "..", "Unknown error: Invalid ZIP path: .."},
        {src, d + "/a.zip", "ab:c", "Unknown error: Invalid ZIP path: ab:c"},
        {src, (src / "in/a.zip").string(), "data",
         "Unknown error: The archive cannot be inside the source directory"},
        {dir.path() / "src_link", d + "/a.zip", "data",
         "Unknown error: Cannot archive link: " + d + "/src_link"},
        {linked, d + "/a.zip", "data",
         "Unknown error: Cannot archive link: " + linked.string() + "\\l"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto a = zip(c.source, c.archive, c.name);
        EXPECT_EQ(a.json()["code"], "internal-error") << a.text;
        EXPECT_EQ(a.json()["message"], c.message);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
    auto exists = zip(src, dir.path() / "exists.zip", "data");
    EXPECT_EQ(exists.json()["code"], "internal-error");
    EXPECT_EQ(read_file(dir.path() / "exists.zip"), "old");
    EXPECT_TRUE(no_temporaries(dir.path()));
    EXPECT_TRUE(no_temporaries(src / "in"));
}

TEST_F(Zip, HostileArchivesAreRefusedWholeAndLeaveNoTarget) {
    struct Case {
        std::string entries;  // Python list of (info or name, data)
        bool windows;
        std::string message;
    };
    const Case cases[] = {
        {"[('data/', ''), ('data/../x', 'x')]", false, "Invalid ZIP path: data/../x"},
        {"[('/data/x', 'x')]", false, "Invalid ZIP path: /data/x"},
        {"[('C:/data/x', 'x')]", false, "Invalid ZIP path: C:/data/x"},
        {"[('data\\\\..\\\\x', 'x')]", true, "Invalid ZIP path: data/../x"},
        {"[('data\\\\..\\\\x', 'x')]", false, "Invalid ZIP path: data\\..\\x"},
        {"[('data/', ''), ('other/x.txt', 'x')]", false, "Unsafe ZIP entry: other/x.txt"},
        {"[('Data/x.txt', 'x')]", false, "Unsafe ZIP entry: Data/x.txt"},
        {"[(info('data/l', 0o120777), '/etc')]", false, "Unsafe ZIP entry: data/l"},
        {"[('data/f', 'a'), ('data/f', 'b')]", false, ""},
        {"[]", false, "Archive does not contain the expected directory"},
        {"[('data', 'x')]", false, "Archive does not contain the expected directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        const fs::path archive = dir.path() / ("h" + std::to_string(n++) + ".zip");
        python_zip(archive, c.entries);
        const fs::path target = dir.path() / "target";
        auto a = unzip(archive, target, "data", c.windows);
        EXPECT_EQ(a.json()["code"], "internal-error") << a.text;
        if (!c.message.empty()) {
            EXPECT_EQ(a.json()["message"], "Unknown error: " + c.message);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_TRUE(no_temporaries(dir.path()));
    }
}

TEST_F(Zip, OddButHarmlessArchivesExtract) {
    struct Case {
        std::string entries;
        bool windows;
        std::string file;  // relative to the target
        std::string data;
    };
    const Case cases[] = {
        // No entry for the root itself: folders are made as needed.
        {"[('data/a/b.txt', 'b')]", false, "a/b.txt", "b"},
        {"[('data\\\\sub\\\\f.txt', 'f')]", false, "sub/f.txt", "f"},
        {"[('data\\\\sub\\\\f.txt', 'f')]", true, "sub/f.txt", "f"},
        // Raw UTF-8 bytes without the flag: the UTF-8 name, not a CP437 reading.
        {"[(info(b'data/\\xc3\\xa9.txt', 0o100644), 'u')]", false, "\xc3\xa9.txt", "u"},
        // CP437 bytes that are not UTF-8: decoded from CP437 (0x82 is e-acute).
        {"[(info(b'data/\\x82.txt', 0o100644), 'c')]", false, "\xc3\xa9.txt", "c"},
        // A link mode on an MS-DOS entry is no link.
        {"[(info('data/l', 0o120777, host=0), 'plain')]", false, "l", "plain"},
        {"[('data/', '')]", false, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        const fs::path archive = dir.path() / ("o" + std::to_string(n) + ".zip");
        const fs::path target = dir.path() / ("t" + std::to_string(n++));
        python_zip(archive, c.entries);
        auto a = unzip(archive, target, "data", c.windows);
        ASSERT_EQ(a.text, "null") << a.text;
        if (!c.file.empty()) {
            EXPECT_EQ(read_file(target / c.file), c.data);
        }
        EXPECT_TRUE(fs::is_directory(target));
    }
    EXPECT_TRUE(no_temporaries(dir.path()));
}

TEST_F(Zip, EncryptedOtherMethodsAndExistingTargetsAreRefused) {
    const fs::path src = dir.path() / "data";
    fs::create_directory(src);
    ASSERT_TRUE(write_file(src / "f.txt", std::string(1000, 'z')));
    const fs::path enc = dir.path() / "enc.zip", bz = dir.path() / "bz.zip";
    run({"sh", "-c",
         "cd '" + dir.path().string() +
             "' && zip -q -r -P secret enc.zip data && zip -q -r -Z bzip2 bz.zip data"});
    for (const auto& archive : {enc, bz}) {
        SCOPED_TRACE(archive.string());
        auto a = unzip(archive, dir.path() / "t", "data");
        EXPECT_EQ(a.json()["code"], "internal-error") << a.text;
        EXPECT_FALSE(fs::exists(dir.path() / "t"));
    }
    // An existing target, even an empty directory, is never merged into.
    fs::create_directory(dir.path() / "empty");
    ASSERT_EQ(zip(src, dir.path() / "ok.zip", "data").text, "null");
    auto a = unzip(dir.path() / "ok.zip", dir.path() / "empty", "data");
    EXPECT_EQ(a.json()["message"], "Unknown error: Destination already exists");
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
    auto roots = {std::pair<std::string, std::string>{"a/b", "Invalid archive root"},
                  {"", "Invalid archive root"},
                  {"..", "Invalid ZIP path: .."}};
    for (const auto& [name, message] : roots) {
        auto r = unzip(dir.path() / "missing.zip", dir.path() / "t", name);
        EXPECT_EQ(r.json()["message"], "Unknown error: " + message) << name;
    }
    auto drive = unzip(dir.path() / "ok.zip", "C:\\", "data");
    EXPECT_EQ(drive.json()["message"], "Unknown error: Invalid target path");
    EXPECT_TRUE(no_temporaries(dir.path()));
}

// The blocking entry takes the target first: four distinct values show a swap.
TEST_F(Zip, UnzipBlockingTakesTargetNameArchiveWindows) {
    const fs::path src = dir.path() / "data";
    fs::create_directory(src);
    ASSERT_TRUE(write_file(src / "f", "1"));
    ASSERT_EQ(zip(src, dir.path() / "a.zip", "root").text, "null");
    auto done = unzip_blocking((dir.path() / "out").string(), "root",
                               (dir.path() / "a.zip").string(), true);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(read_file(dir.path() / "out/f"), "1");
}

}  // namespace
}  // namespace tolvarin::util::zip
