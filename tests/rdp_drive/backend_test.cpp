// The drive backend through the device-redirection processor: requests as the server sends
// them, against a temporary shared folder with an outside folder beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <iterator>

#include <gtest/gtest.h>

#include "rdp_drive/drive_peer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::drive::testing {
namespace {

namespace fs = std::filesystem;
using tolvarin::testing::read_file;
using tolvarin::testing::write_file;

// Copies the whole string by length, so NUL bytes in a std::string survive. A literal passed here
// is converted first and ends at its first NUL.
Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// --- paths --------------------------------------------------------------------------------

TEST(ResolveServerPath, RefusesEscapesAndReservedCharacters) {
    const fs::path root = "/srv/share";
    struct Case {
        std::string path;
        std::optional<std::string> local;  // nothing: refused with `status`
        // Compared only when `local` is empty; accepted rows leave the default and never look at
        // it.
        tessel::rdpdr::NtStatus status = tessel::rdpdr::NtStatus::STATUS_SUCCESS;
    };
    using enum tessel::rdpdr::NtStatus;
    // Empty names and runs of separators collapse onto the root, and both slash styles split a
    // name. A lone ".." or "." component is denied, while "..." is an ordinary name. The NUL row
    // passes its length explicitly, since the literal would otherwise stop at "a". "\x01" and "b"
    // are separate literals because "\x01b" would be read as one hex escape.
    const std::vector<Case> cases{
        {"", "/srv/share"},
        {"\\\\/", "/srv/share"},
        {"/a//b\\c", "/srv/share/a/b/c"},
        {"..", std::nullopt, STATUS_ACCESS_DENIED},
        {"\\..\\", std::nullopt, STATUS_ACCESS_DENIED},
        {"a\\..\\..\\etc", std::nullopt, STATUS_ACCESS_DENIED},
        {"a/./b", std::nullopt, STATUS_ACCESS_DENIED},
        {"C:\\Windows", std::nullopt, STATUS_NO_SUCH_FILE},
        {"\\\\?\\C:\\x", std::nullopt, STATUS_NO_SUCH_FILE},
        {std::string("a\0b", 3), std::nullopt, STATUS_NO_SUCH_FILE},
        {"a\x01"
         "b",
         std::nullopt, STATUS_NO_SUCH_FILE},
        {"a|b", std::nullopt, STATUS_NO_SUCH_FILE},
        {"a*", std::nullopt, STATUS_NO_SUCH_FILE},
        {"\"q\"", std::nullopt, STATUS_NO_SUCH_FILE},
        {"...", "/srv/share/..."},
        {"Résumé", "/srv/share/Résumé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = resolve_server_path(root, c.path);
        // The assertions on has_value() must stop the test here, because the next line
        // dereferences the result or takes its error.
        if (c.local) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->local, fs::path(*c.local));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.status);
        }
    }
}

// Pattern comes first, name second. Case folding covers ASCII letters alone, so "É*" does not
// match "été" although "x" matches "X".
TEST(WildcardMatch, AsciiLettersIgnoreCaseOthersExact) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // `*` may stand for nothing, even against an empty name, and `?` must consume exactly one
    // character: "n?tes.txt" needs something between n and t, so "ntes.txt" fails. "a*b*c" against
    // "aXbY" fails because nothing is left to match the final c.
    const Case cases[] = {
        {"*.TXT", "notes.txt", true},
        {"n?tes.txt", "notes.txt", true},
        {"n?tes.txt", "ntes.txt", false},
        {"*", "", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"É*", "été", false},
        {"é*", "été", true},
        {"**x", "abx", true},
        {"x", "X", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
    }
}

// --- confinement --------------------------------------------------------------------------

class Confinement : public ::testing::Test {
  protected:
    // Builds the same tree before each test: a file inside, a file outside, and links leading to
    // both. TearDown counts on this exact layout, so another entry added outside or beside the
    // root needs its counts changed too.
    void SetUp() override {
        fs::create_directories(peer.outside());
        write_file(peer.outside() / "secret.txt", "outside");
        fs::create_directories(peer.root() / "in");
        write_file(peer.root() / "in" / "file.txt", "inside");
        // Links out of the folder, absolute and relative, and one that stays inside.
        fs::create_directory_symlink(peer.outside(), peer.root() / "abs_out");
        // A relative link target is stored as written and resolved from the folder holding the
        // link, so "../outside" names the sibling of the shared folder.
        fs::create_directory_symlink("../outside", peer.root() / "rel_out");
        fs::create_symlink(peer.outside() / "secret.txt", peer.root() / "secret_link");
        fs::create_directory_symlink("in", peer.root() / "in_link");
    }
    // Runs after each test of the fixture, so a test that only checks a refusal status also proves
    // that the refused request changed nothing outside.
    void TearDown() override {
        // Outside keeps its one file, unchanged.
        EXPECT_EQ(read_file(peer.outside() / "secret.txt"), "outside");
        // The outside folder must still hold exactly one entry; a file or folder created through a
        // link would make it two.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(peer.outside())) ++n;
        EXPECT_EQ(n, 1u);
        n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(peer.root().parent_path()))
            ++n;
        // The two expected entries are the shared folder and the outside folder. A rename to
        // "..\stolen.txt" that got through would show up here as a third.
        EXPECT_EQ(n, 2u) << "nothing new beside the shared folder";
    }
    // The test framework constructs a new fixture object for each test, so handles and files do
    // not carry over from one test to the next.
    DrivePeer peer;
};

TEST_F(Confinement, LinksOutOfTheFolderCanNeitherBeReadNorWritten) {
    struct Case {
        std::string path;
        std::uint32_t disposition;
        std::uint32_t options;
    };
    // The rows combine links to a folder and to a file with dispositions that open, truncate,
    // replace or create. Where the last component does not exist yet, as in "abs_out\new.txt", the
    // refusal has to come from the parent, since there is no target to examine.
    const std::vector<Case> cases{
        {"abs_out\\secret.txt", OPEN, 0},
        {"rel_out\\secret.txt", OPEN, 0},
        {"secret_link", OPEN, 0},
        {"secret_link", OVERWRITE_IF, 0},
        {"secret_link", SUPERSEDE, 0},
        {"secret_link", OPEN_IF, 0},
        {"abs_out\\new.txt", CREATE, 0},
        {"rel_out\\new.txt", OVERWRITE_IF, 0},
        {"abs_out\\newdir", CREATE, DIRECTORY_FILE},
        {"rel_out\\a\\b", OPEN_IF, DIRECTORY_FILE},  // FILE_OPEN_IF under a symlinked parent
    };
    // The rows share one peer, so a refusal must also leave the backend able to answer the next
    // request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " disposition " + std::to_string(c.disposition));
        auto r = peer.create(c.path, c.disposition, c.options);
        EXPECT_NE(r.status(), S_SUCCESS);
        EXPECT_EQ(r.status(), S_ACCESS_DENIED);
    }
    // Opened as a folder, a link out of it is a bare link, not a directory.
    EXPECT_EQ(peer.create("abs_out", OPEN, DIRECTORY_FILE).status(), S_NOT_A_DIRECTORY);
    // A link inside the folder works.
    auto id = peer.open("in_link\\file.txt", OPEN);
    // Asks for 100 bytes of a 6-byte file and gets the 6. Offsets given to u32() and tail() count
    // from behind the 16-byte response header, so tail(4) skips the data length and yields the
    // data.
    auto r = peer.read(id, 100, 0);
    EXPECT_EQ(r.status(), S_SUCCESS);
    EXPECT_EQ(r.tail(4), bytes_of("inside"));
}

// OVERWRITE_IF would create or truncate its target, so a name that slipped through would alter
// secret.txt or leave a new entry, and TearDown would catch it.
TEST_F(Confinement, EscapingNamesAreRefusedBeforeAnyFileWork) {
    // Climbing out gives access denied, while characters that cannot be part of a name give no
    // such file. "in\..\..\outside" enters a real folder first, so a check of the leading
    // component alone would miss it. The NUL row has length 4: i, n, NUL, x.
    const std::vector<std::pair<std::string, std::uint32_t>> cases{
        {"..\\outside\\secret.txt", S_ACCESS_DENIED},
        {"\\..\\outside\\secret.txt", S_ACCESS_DENIED},
        {"in\\..\\..\\outside", S_ACCESS_DENIED},
        {"C:\\outside\\secret.txt", S_NO_SUCH_FILE},
        {"\\\\?\\C:\\", S_NO_SUCH_FILE},
        {std::string("in\0x", 4), S_NO_SUCH_FILE},
        {"in\\\x07", S_NO_SUCH_FILE},
    };
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(peer.create(path, OVERWRITE_IF).status(), status);
    }
    // A 32 KiB name is refused by the file system, answered, and creates nothing.
    const std::string long_name(32 * 1024, 'a');
    // Only failure is required here, since the exact status depends on the error the file system
    // reports.
    EXPECT_NE(peer.create(long_name, OVERWRITE_IF).status(), S_SUCCESS);
    // Here the overlong component is the parent of "x", which sends it through the creation of
    // folders instead of the opening of a file.
    EXPECT_NE(peer.create(std::string(16 * 1024, 'b') + "\\x", OPEN_IF, DIRECTORY_FILE).status(),
              S_SUCCESS);
}

// One handle serves all the renames. A refused rename must leave the entry on its old path, or the
// allowed one at the end would fail.
TEST_F(Confinement, RenameTargetsStayInside) {
    auto id = peer.open("in\\file.txt", OPEN);
    // Targets are named from the root of the shared folder, not from the folder the file is in.
    // That is why "..\stolen.txt" escapes even though the file sits one level down in "in".
    EXPECT_EQ(peer.rename(id, "..\\stolen.txt", true).status(), S_ACCESS_DENIED);
    EXPECT_EQ(peer.rename(id, "\\..\\stolen.txt", false).status(), S_ACCESS_DENIED);
    EXPECT_EQ(peer.rename(id, "abs_out\\stolen.txt", true).status(), S_ACCESS_DENIED);
    // Replacement is allowed by the flag and the target exists, so confinement is all that
    // protects secret.txt here.
    EXPECT_EQ(peer.rename(id, "rel_out\\secret.txt", true).status(), S_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(peer.root() / "in" / "file.txt"));
    // Into the parent that is still inside the folder: allowed.
    EXPECT_EQ(peer.rename(id, "moved.txt", false).status(), S_SUCCESS);
    // "moved.txt" lands directly in the root, with its content carried along.
    EXPECT_EQ(read_file(peer.root() / "moved.txt"), "inside");
}

// The name sent stays the same while its meaning changes, so a backend that remembered the first
// resolution would go on to open the outside file.
TEST_F(Confinement, ALinkSwappedBetweenRequestsIsResolvedAgain) {
    fs::create_directories(peer.root() / "d");
    // The decoy has the same name as the outside file, so the first open succeeds and the later
    // refusals can only come from the new link target.
    write_file(peer.root() / "d" / "secret.txt", "decoy");
    fs::create_directory_symlink("d", peer.root() / "swap");
    auto first = peer.create("swap\\secret.txt", OPEN);
    ASSERT_EQ(first.status(), S_SUCCESS);
    // Between the two requests the link is pointed outside.
    fs::remove(peer.root() / "swap");
    // fs::remove deletes the link itself, not the folder "d" behind it, which frees the name for
    // the new link.
    fs::create_directory_symlink(peer.outside(), peer.root() / "swap");
    EXPECT_EQ(peer.create("swap\\secret.txt", OPEN).status(), S_ACCESS_DENIED);
    EXPECT_EQ(peer.create("swap\\secret.txt", OVERWRITE_IF).status(), S_ACCESS_DENIED);
    // Nothing called "x" exists outside, so a success here would have created a folder there.
    EXPECT_EQ(peer.create("swap\\x", OPEN_IF, DIRECTORY_FILE).status(), S_ACCESS_DENIED);
}

TEST_F(Confinement, ListingsReportOutsideTargetsAsBareLinks) {
    auto id = peer.open("", OPEN, DIRECTORY_FILE);
    std::map<std::string, std::uint32_t> attributes;
    // The first query starts the listing with the pattern and later ones continue it. Leaving the
    // flag set would restart at the first entry each time, and the loop would never end.
    bool initial = true;
    for (;;) {
        auto r = peer.query_directory(id, 1, initial, "\\*");
        initial = false;
        // Each answer carries one entry, and any status other than success ends the loop, the
        // normal end of the listing included.
        if (r.status() != S_SUCCESS) break;
        // FileDirectoryInformation: attributes at 56, name length at 60, name at 64.
        const Bytes name = r.tail(4 + 64);
        // The added 4 skips the length that precedes the record, so 4 + 56 is the attributes field
        // and the name runs from 4 + 64 to the end of the answer.
        attributes[tessel::pdu::utils::utf16_bytes_to_string(name)] = r.u32(4 + 56);
    }
    // 0x400 marks a link, 0x80 a normal file and 0x10 a directory. at() throws when the name was
    // not listed, so a link dropped from the listing fails the test as well.
    EXPECT_EQ(attributes.at("abs_out"), 0x80u | 0x400u);  // target outside: never a directory
    EXPECT_EQ(attributes.at("rel_out"), 0x80u | 0x400u);
    EXPECT_EQ(attributes.at("in_link"), 0x10u | 0x400u);  // inside: its target's facts
    EXPECT_EQ(attributes.at("in"), 0x10u);
    EXPECT_FALSE(attributes.contains("."));
    EXPECT_FALSE(attributes.contains(".."));
}

// --- main paths -------------------------------------------------------------------------------

TEST(DriveBackend, CreateWriteReadCloseRoundTrip) {
    DrivePeer peer;
    // Creating a file does not create its missing parent, whatever the disposition.
    auto created = peer.create("docs\\a.txt", OVERWRITE_IF);
    EXPECT_EQ(created.status(), S_NO_SUCH_FILE) << "parent missing";
    // Neither "docs" nor "sub" exists yet: creating a folder also creates the folders above it.
    EXPECT_EQ(peer.create("docs\\sub", OPEN_IF, DIRECTORY_FILE).status(), S_SUCCESS);
    EXPECT_TRUE(fs::is_directory(peer.root() / "docs" / "sub"));
    auto id = peer.open("docs\\a.txt", OVERWRITE_IF);
    auto w = peer.write(id, 0, bytes_of("hello world"));
    EXPECT_EQ(w.status(), S_SUCCESS);
    // The write answer begins with the number of bytes written.
    EXPECT_EQ(w.u32(0), 11u);
    EXPECT_EQ(peer.close(id).status(), S_SUCCESS);
    EXPECT_EQ(read_file(peer.root() / "docs" / "a.txt"), "hello world");

    auto ro = peer.open("docs\\a.txt", OPEN);
    // Arguments are length, then offset: 5 bytes from offset 6 of "hello world" are "world".
    auto r = peer.read(ro, 5, 6);
    EXPECT_EQ(r.tail(4), bytes_of("world"));
    EXPECT_EQ(peer.read(ro, 10, 11).u32(0), 0u) << "at the end: success, no data";
    // OPEN without write access gives a handle that can read but not write.
    EXPECT_EQ(peer.write(ro, 0, bytes_of("x")).status(), S_ACCESS_DENIED);
    // The limit is 64 MiB, 67,108,864 bytes, on the length asked for. One byte more is refused,
    // although the file has only 11 bytes to give.
    EXPECT_EQ(peer.read(ro, 67'108'865, 0).status(), S_UNSUCCESSFUL);
    EXPECT_EQ(peer.read(ro, 67'108'864, 0).status(), S_SUCCESS);
    EXPECT_EQ(peer.close(ro).status(), S_SUCCESS);
    // Closing a file id that was never handed out is answered with success.
    EXPECT_EQ(peer.close(12345).status(), S_SUCCESS);

    // The file now exists with content, so the lines from here check how disposition and options
    // meet an existing entry: CREATE collides, and asking for the wrong kind of entry is refused
    // with a status that depends on which kind was wanted.
    EXPECT_EQ(peer.create("docs\\a.txt", CREATE).status(), S_COLLISION);
    EXPECT_EQ(peer.create("docs\\missing.txt", OPEN).status(), S_NO_SUCH_FILE);
    EXPECT_EQ(peer.create("docs", OPEN, NON_DIRECTORY_FILE).status(), S_ACCESS_DENIED);
    EXPECT_EQ(peer.create("docs\\a.txt", OPEN, DIRECTORY_FILE).status(), S_NOT_A_DIRECTORY);
    EXPECT_EQ(peer.create("docs", OVERWRITE_IF, DIRECTORY_FILE).status(), S_NOT_SUPPORTED);
    // Names are case-sensitive.
    EXPECT_EQ(peer.create("DOCS\\A.TXT", OPEN).status(), S_NO_SUCH_FILE);
}

// Large reads are read straight into the encoded answer, planned from the file's size: every
// answer carries exactly the file's bytes at the offset, however the read meets the end.
TEST(DriveBackend, LargeReadsCarryTheFilesBytesUpToItsEnd) {
    DrivePeer peer;
    constexpr std::size_t KIB = 1024;
    // 204,807 bytes: more than three times the 64 KiB at which a read counts as large, and not a
    // multiple of any block size, so the end falls inside a block.
    constexpr std::size_t SIZE = 200 * KIB + 7;
    std::string content(SIZE, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so data taken from a
    // block 256 bytes too early or too late does not compare equal.
    for (std::size_t i = 0; i < SIZE; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    write_file(peer.root() / "big.bin", content);
    const auto id = peer.open("big.bin", OPEN);
    struct Case {
        std::uint32_t length;
        std::uint64_t offset;
    };
    // At offset 128 KiB, 73,735 bytes are left, still above 64 KiB; at SIZE - 10 only 10 are left.
    // Both ask for 128 KiB, so what remains in the file decides the kind of read, not the length
    // asked for.
    const std::vector<Case> cases{
        {128 * KIB, 0},               // all inside the file
        {128 * KIB, 128 * KIB},       // the end inside the read, more than the small size left
        {1024 * KIB, 0},              // the whole file
        {128 * KIB, SIZE - 10},       // less than a large read left: read as a small one
        {64 * KIB, SIZE - 64 * KIB},  // exactly the smallest large read, to the last byte
        {128 * KIB, SIZE},            // at the end
        {128 * KIB, SIZE + 5},        // past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " at " << c.offset);
        const auto r = peer.read(id, c.length, c.offset);
        // The test for an offset at or past the end comes first because SIZE - c.offset is
        // unsigned: at SIZE + 5 it would wrap to a huge number instead of giving 0.
        const std::size_t want =
            c.offset >= SIZE ? 0 : std::min<std::size_t>(c.length, SIZE - c.offset);
        EXPECT_EQ(r.status(), S_SUCCESS);
        EXPECT_EQ(r.u32(0), want);
        // 20 is the 16-byte response header plus the 4-byte data length. An answer still as long
        // as the request planned it would be caught here.
        ASSERT_EQ(r.bytes.size(), 20 + want) << "nothing after the data";
        // The start is clamped to SIZE because substr throws when it begins past the end; at SIZE
        // itself it gives an empty string.
        EXPECT_TRUE(r.tail(4) ==
                    bytes_of(content.substr(std::min<std::size_t>(c.offset, SIZE), want)));
    }
}

// What happens between a large read's answer being made and being encoded decides what it
// carries: a file cut short gives what is left, a close keeps the read on the same file, and
// a handle that cannot read answers its status with no data.
TEST(DriveBackend, LargeReadsAreReadWhenEncoded) {
    DrivePeer peer;
    const std::string content(256 * 1024, 'r');
    write_file(peer.root() / "f.bin", content);
    // Encodes an answer that process() returned earlier, which lets the test change files or close
    // handles in between. The buffer takes the announced size and is then cut to the bytes really
    // written, as a file that shrank gives fewer than announced.
    auto encode = [](const tessel::svc::SvcMessages& out) {
        EXPECT_EQ(out.size(), 1u);
        Bytes b(out.front().pdu().size());
        tessel::core::WriteCursor dst(b);
        EXPECT_TRUE(out.front().pdu().encode(dst).has_value());
        b.resize(dst.pos());
        return Reply{std::move(b)};
    };

    const auto id = peer.open("f.bin", OPEN);
    // Major function 3 is a read. The answer is held in `out` and not encoded yet.
    auto out = peer.rdpdr().process(peer.message(3, 0, id, DrivePeer::read_body(200'000, 0)));
    ASSERT_TRUE(out.has_value());
    ::truncate((peer.root() / "f.bin").c_str(), 1000);
    // The file went from 262,144 to 1,000 bytes after the answer was made. The encoded answer is
    // 16 + 4 + 1,000 = 1,020 bytes, not the 200,020 first planned.
    auto cut = encode(*out);
    EXPECT_EQ(cut.status(), S_SUCCESS);
    EXPECT_EQ(cut.u32(0), 1000u);
    EXPECT_EQ(cut.bytes.size(), 1020u);

    // The same handle is used again, so this has to refill the file it already has open, not put a
    // new one under the name.
    write_file(peer.root() / "f.bin", content);
    out = peer.rdpdr().process(peer.message(3, 0, id, DrivePeer::read_body(100'000, 50)));
    ASSERT_TRUE(out.has_value());
    // The close is answered while the read is still waiting to be encoded, so the pending answer
    // must itself keep the file open.
    EXPECT_EQ(peer.close(id).status(), S_SUCCESS);
    write_file(peer.root() / "other.bin", std::string(256 * 1024, 'o'));
    const auto other = peer.open("other.bin", OPEN);  // may take the closed descriptor's number
    auto closed = encode(*out);
    EXPECT_EQ(closed.status(), S_SUCCESS);
    ASSERT_EQ(closed.u32(0), 100'000u);
    // "f.bin" holds only 'r' and "other.bin" only 'o', so a read through a reused descriptor
    // number would show in the data.
    EXPECT_EQ(closed.tail(4), Bytes(100'000, 'r'));
    EXPECT_EQ(peer.close(other).status(), S_SUCCESS);

    tolvarin::testing::LogCapture log;
    const auto writer = peer.open("f.bin", OPEN, 0, GENERIC_WRITE);
    // 128 KiB from a 256 KiB file takes the large path, where the failure appears only on
    // encoding; the status and the zero length must still agree, and the failure is logged once.
    const auto refused = peer.read(writer, 128 * 1024, 0);
    EXPECT_EQ(refused.status(), S_ACCESS_DENIED);
    EXPECT_EQ(refused.u32(0), 0u);
    EXPECT_EQ(refused.bytes.size(), 20u);
    EXPECT_EQ(log.count("Read failed: file_id=" + std::to_string(writer)), 1u);
}

// A file that exists is opened with the access the server asks for: read, write or both, on
// top of the writing that creating or truncating dispositions always do. Each case writes "AB"
// at 0 and reads 4 bytes at 0 through the one handle, on a file holding "0123".
TEST(DriveBackend, FilesOpenWithTheAccessAsked) {
    struct Case {
        std::uint32_t disposition;
        std::uint32_t access;
        bool can_write;
        bool can_read;
        const char* after;  // the file once the handle is closed
    };
    // AB written over "0123" leaves "AB23"; after a truncating disposition it leaves "AB", and the
    // 4-byte read returns just 2. OPEN_IF can write even when only reading was asked, and
    // OVERWRITE_IF with no access bits can write but not read. APPEND_DATA still honours the
    // offset: the result is "AB23", not "0123AB".
    const std::vector<Case> cases{
        {OPEN, 0, false, true, "0123"},
        {OPEN, READ_ATTRIBUTES, false, true, "0123"},
        {OPEN, GENERIC_READ, false, true, "0123"},
        {OPEN, GENERIC_WRITE, true, false, "AB23"},
        {OPEN, WRITE_DATA, true, false, "AB23"},
        {OPEN, APPEND_DATA, true, false, "AB23"},
        {OPEN, GENERIC_READ | GENERIC_WRITE, true, true, "AB23"},
        {OPEN, READ_DATA | WRITE_DATA, true, true, "AB23"},
        {OPEN, MAXIMUM_ALLOWED, true, true, "AB23"},
        {OPEN_IF, GENERIC_READ, true, true, "AB23"},
        {OVERWRITE, GENERIC_WRITE, true, false, "AB"},
        {OVERWRITE, GENERIC_READ | GENERIC_WRITE, true, true, "AB"},
        {OVERWRITE_IF, 0, true, false, "AB"},
        {OVERWRITE_IF, GENERIC_READ | GENERIC_WRITE, true, true, "AB"},
        {SUPERSEDE, GENERIC_READ | GENERIC_WRITE, true, true, "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "disposition " << c.disposition << ", access 0x" << std::hex << c.access);
        // A fresh peer and file for each row, since the previous row may have changed the content.
        DrivePeer peer;
        write_file(peer.root() / "f.txt", "0123");
        const auto id = peer.open("f.txt", c.disposition, 0, c.access);
        // Written before it is read, so for handles that can do both the read shows the new bytes.
        EXPECT_EQ(peer.write(id, 0, bytes_of("AB")).status(),
                  c.can_write ? S_SUCCESS : S_ACCESS_DENIED);
        auto r = peer.read(id, 4, 0);
        EXPECT_EQ(r.status(), c.can_read ? S_SUCCESS : S_ACCESS_DENIED);
        if (c.can_read) {
            EXPECT_EQ(r.tail(4), bytes_of(c.after));
        }
        EXPECT_EQ(peer.close(id).status(), S_SUCCESS);
        EXPECT_EQ(read_file(peer.root() / "f.txt"), c.after);
    }
    // A handle that cannot write cannot cut the file short either; one that can, may.
    DrivePeer peer;
    write_file(peer.root() / "keep.txt", "0123");
    // Class 20 sets the end of the file and takes a 64-bit size; zero empties the file.
    Bytes zero;
    put_u64(zero, 0);
    const auto reader = peer.open("keep.txt", OPEN, 0, GENERIC_READ);
    EXPECT_EQ(peer.set_information(reader, 20, zero).status(), S_ACCESS_DENIED);
    EXPECT_EQ(read_file(peer.root() / "keep.txt"), "0123");
    // WRITE_DATA alone is enough to change the length; the handle needs no read access.
    const auto writer = peer.open("keep.txt", OPEN, 0, WRITE_DATA);
    EXPECT_EQ(peer.set_information(writer, 20, zero).status(), S_SUCCESS);
    EXPECT_EQ(read_file(peer.root() / "keep.txt"), "");
    // A new file is read back through the handle that wrote it.
    const auto id = peer.open("new.txt", CREATE, 0, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(peer.write(id, 0, bytes_of("fresh")).status(), S_SUCCESS);
    EXPECT_EQ(peer.read(id, 5, 0).tail(4), bytes_of("fresh"));
    EXPECT_EQ(peer.close(id).status(), S_SUCCESS);
    // MAXIMUM_ALLOWED of a file only readable here still opens it, for reading.
    write_file(peer.root() / "ro.txt", "ro");
    fs::permissions(peer.root() / "ro.txt", fs::perms::owner_read);
    // The permission bits do not bind root, for whom access() succeeds, and the refusals below
    // would not occur.
    if (::access((peer.root() / "ro.txt").c_str(), W_OK) != 0) {  // not as root
        const auto ro = peer.open("ro.txt", OPEN, 0, MAXIMUM_ALLOWED);
        EXPECT_EQ(peer.read(ro, 2, 0).tail(4), bytes_of("ro"));
        EXPECT_EQ(peer.write(ro, 0, bytes_of("x")).status(), S_ACCESS_DENIED);
        // Unlike MAXIMUM_ALLOWED, which settles for what can be had, write access asked for by
        // name fails the open.
        EXPECT_EQ(peer.create("ro.txt", OPEN, 0, GENERIC_WRITE).status(), S_ACCESS_DENIED);
    }
}

TEST(DriveBackend, DeleteOnCloseRemovesOnlyWhatItMay) {
    DrivePeer peer;
    write_file(peer.root() / "gone.txt", "x");
    fs::create_directories(peer.root() / "full");
    write_file(peer.root() / "full" / "keep.txt", "x");
    // The option given at open is enough to delete the file at close, with no separate request to
    // mark it.
    auto a = peer.open("gone.txt", OPEN, DELETE_ON_CLOSE);
    EXPECT_EQ(peer.close(a).status(), S_SUCCESS);
    EXPECT_FALSE(fs::exists(peer.root() / "gone.txt"));

    // Marking a folder that holds entries is refused at once; one opened for deletion is kept
    // at close with a warning.
    tolvarin::testing::LogCapture log;
    auto d = peer.open("full", OPEN, DIRECTORY_FILE);
    // Class 13 marks the entry for deletion, and its body is the single flag byte.
    EXPECT_EQ(peer.set_information(d, 13, Bytes{1}).status(), S_NOT_EMPTY);
    EXPECT_EQ(peer.close(d).status(), S_SUCCESS);
    // The refused mark must not stay on the handle; if it did, this close would try to delete the
    // folder and log a warning.
    EXPECT_EQ(log.count("Delete-on-close failed for"), 0u);
    auto d2 = peer.open("full", OPEN, DIRECTORY_FILE | DELETE_ON_CLOSE);
    // The close succeeds although the deletion fails. Only the log tells, and its count goes from
    // 0 to 1.
    EXPECT_EQ(peer.close(d2).status(), S_SUCCESS);
    EXPECT_TRUE(fs::exists(peer.root() / "full" / "keep.txt"));
    EXPECT_EQ(log.count("Delete-on-close failed for"), 1u);
    // An empty folder marked for deletion goes at close.
    fs::create_directories(peer.root() / "empty");
    auto e = peer.open("empty", OPEN, DIRECTORY_FILE);
    EXPECT_EQ(peer.set_information(e, 13, Bytes{1}).status(), S_SUCCESS);
    EXPECT_EQ(peer.close(e).status(), S_SUCCESS);
    EXPECT_FALSE(fs::exists(peer.root() / "empty"));
}

TEST(DriveBackend, RenameReplacesOnlyWhenAsked) {
    DrivePeer peer;
    write_file(peer.root() / "a.txt", "a");
    write_file(peer.root() / "b.txt", "b");
    auto id = peer.open("a.txt", OPEN);
    // The last argument says whether an existing target may be replaced. The refused attempt has
    // to leave both files alone, since the next rename uses the same handle.
    EXPECT_EQ(peer.rename(id, "b.txt", false).status(), S_COLLISION);
    EXPECT_EQ(read_file(peer.root() / "b.txt"), "b");
    EXPECT_EQ(peer.rename(id, "\\b.txt", true).status(), S_SUCCESS);
    EXPECT_EQ(read_file(peer.root() / "b.txt"), "a");
    // An open descriptor follows the file, not its name, so reading continues after the rename.
    EXPECT_EQ(peer.read(id, 10, 0).tail(4), bytes_of("a")) << "the handle stays open";
    EXPECT_EQ(peer.query_information(id, 5).status(), S_SUCCESS) << "the new path is the entry's";
    ASSERT_TRUE(peer.registry().remove_mount(peer.device()));
    // With the mount gone there is no shared folder to resolve the new name against, so a rename
    // fails even on a handle that is still open.
    EXPECT_EQ(peer.rename(id, "c.txt", true).status(), S_UNSUCCESSFUL);
}

// Each listing level answers the record the server reads field by field: the file's times,
// size and attributes at their offsets, zeros where the record has nothing to say, and the
// name in UTF-16 right after the fixed part (ASCII, mixed and wholly non-ASCII names).
TEST(DriveBackend, ListingRecordsCarryEveryFieldInPlace) {
    struct Level {
        std::uint32_t level;
        std::size_t name_length_at;  // FileNameLength; the name follows the fixed part
        std::size_t fixed;
    };
    // Level 2 adds 4 bytes to level 1, giving 68, and level 3 another 25, giving 93. Level 12 has
    // just two offsets and the name length before the name.
    const std::vector<Level> levels{{1, 60, 64}, {2, 60, 68}, {3, 60, 93}, {12, 8, 12}};
    constexpr std::int64_t ACCESS = 1'600'000'000, WRITE = 1'700'000'000;  // seconds since 1970
    constexpr std::uint64_t TICKS_1970 = 116'444'736'000'000'000ull;
    // Converts seconds since 1970 to 100-nanosecond ticks since 1601, the form the records use:
    // 1,600,000,000 becomes 132,444,736,000,000,000.
    auto ticks = [&](std::int64_t seconds) {
        return TICKS_1970 + static_cast<std::uint64_t>(seconds) * 10'000'000;
    };
    // UTF-8 and UTF-16 lengths differ from name to name: "ab-été" is 8 bytes in UTF-8 and 12 in
    // UTF-16, so a length taken from the wrong encoding fails.
    for (const std::string name : {"plain.txt", "ab-\xC3\xA9t\xC3\xA9", "\xC3\x9C\xC3\x9F"}) {
        DrivePeer peer;
        fs::create_directories(peer.root() / "d");
        const fs::path file = peer.root() / "d" / name;
        write_file(file, "12345");
        // utimensat takes the access time first, then the modification time. Setting both to
        // different values shows a swap of the two fields.
        const struct timespec times[2] = {{ACCESS, 0}, {WRITE, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct statx st{};
        ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st), 0);
        // Not every file system reports a birth time. The mask tells whether it did; without one
        // the record is expected to carry the last write time.
        const std::uint64_t created = (st.stx_mask & STATX_BTIME)
                                          ? ticks(st.stx_btime.tv_sec) + st.stx_btime.tv_nsec / 100
                                          : ticks(WRITE);
        const Bytes utf16 = tessel::pdu::utils::str_to_utf16_bytes(name);
        for (const auto& l : levels) {
            SCOPED_TRACE(::testing::Message() << name << ", level " << l.level);
            const auto id = peer.open("d", OPEN, DIRECTORY_FILE);
            // The pattern is a path from the shared root, so it repeats the folder name even
            // though the handle already refers to "d".
            const auto r = peer.query_directory(id, l.level, true, "d\\*");
            ASSERT_EQ(r.status(), S_SUCCESS);
            const Bytes record = r.tail(4);
            ASSERT_EQ(r.u32(0), record.size());
            // The exact size excludes a terminator or padding after the name: "plain.txt" at level
            // 1 is 64 + 18 = 82 bytes.
            ASSERT_EQ(record.size(), l.fixed + utf16.size());
            auto u32_at = [&](std::size_t at) { return get_u32(record, at); };
            auto u64_at = [&](std::size_t at) { return get_u64(record, at); };
            EXPECT_EQ(u32_at(0), 0u) << "NextEntryOffset";
            EXPECT_EQ(u32_at(4), 0u) << "FileIndex";
            EXPECT_EQ(u32_at(l.name_length_at), utf16.size());
            EXPECT_EQ(Bytes(record.begin() + static_cast<long>(l.fixed), record.end()), utf16);
            // Level 12 carries names only, and these offsets would lie in or beyond its name.
            if (l.level != 12) {
                EXPECT_EQ(u64_at(8), created);
                EXPECT_EQ(u64_at(16), ticks(ACCESS));
                EXPECT_EQ(u64_at(24), ticks(WRITE));
                EXPECT_EQ(u64_at(32), ticks(WRITE)) << "ChangeTime is the last write";
                EXPECT_EQ(u64_at(40), 5u) << "EndOfFile";
                EXPECT_EQ(u64_at(48), 5u) << "AllocationSize";
                EXPECT_EQ(u32_at(56), 0x80u) << "FILE_ATTRIBUTE_NORMAL";
            }
            if (l.level == 2 || l.level == 3) {
                EXPECT_EQ(u32_at(64), 0u) << "EaSize";
            }
            if (l.level == 3) {
                EXPECT_EQ(Bytes(record.begin() + 68, record.begin() + 93), Bytes(25, 0))
                    << "no short name";
            }
            // "d" holds one file, so the second query finds the end; "." and ".." are not listed.
            EXPECT_EQ(peer.query_directory(id, l.level, false, "").status(), S_NO_MORE_FILES);
            EXPECT_EQ(peer.close(id).status(), S_SUCCESS);
        }
    }
}

TEST(DriveBackend, ListingsFilterAndEnd) {
    DrivePeer peer;
    for (const char* n : {"one.TXT", "two.txt", "three.doc", "été.txt"})
        write_file(peer.root() / n, "x");
    auto all = peer.list("");
    EXPECT_EQ(all.size(), 4u);
    auto txt = peer.list("", "*.txt");
    // Sorted because a directory has no defined order. "été.txt" comes last, as its first byte is
    // above the ASCII range.
    std::sort(txt.begin(), txt.end());
    EXPECT_EQ(txt, (std::vector<std::string>{"one.TXT", "two.txt", "été.txt"}));
    // "three.doc" fails because its fourth character is not a dot; `?` stands for one character
    // and cannot stretch.
    EXPECT_EQ(peer.list("", "t??.*"), std::vector<std::string>{"two.txt"});
    fs::create_directories(peer.root() / "empty");
    EXPECT_TRUE(peer.list("empty").empty());
    // Not an initial query on an entry never listed.
    auto id = peer.open("", OPEN, DIRECTORY_FILE);
    // Continuing a listing that was never started is an error of its own, distinct from running
    // out of files.
    EXPECT_EQ(peer.query_directory(id, 12, false, "").status(), S_UNSUCCESSFUL);

    // A listing longer than what is read ahead at a time gives every name once, then only the
    // end; a new initial query starts again.
    fs::create_directories(peer.root() / "many");
    std::vector<std::string> names;
    // File names are distinct, so comparing the sorted lists finds both a lost and a repeated
    // entry where one batch ends and the next begins.
    for (int i = 0; i < 150; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(peer.root() / "many" / names.back(), "");
    }
    std::sort(names.begin(), names.end());
    auto listed = peer.list("many");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    auto dir = peer.open("many", OPEN, DIRECTORY_FILE);
    EXPECT_EQ(peer.query_directory(dir, 12, true, "many\\*").status(), S_SUCCESS);
    // Starts at 1 for the entry already returned by the initial query; the loop adds the other
    // 149.
    int more = 1;
    while (peer.query_directory(dir, 12, false, "").status() == S_SUCCESS) ++more;
    EXPECT_EQ(more, 150);
    // The loop condition has already met the end once, so this second query shows that the end is
    // repeated and the listing does not wrap round.
    EXPECT_EQ(peer.query_directory(dir, 12, false, "").status(), S_NO_MORE_FILES);
    EXPECT_EQ(peer.query_directory(dir, 12, true, "many\\*").status(), S_SUCCESS);
}

// --- information and mends ----------------------------------------------------------------

TEST(DriveBackend, InformationOfFilesLinksAndVolume) {
    DrivePeer peer;
    write_file(peer.root() / "f.txt", "12345");
    fs::create_directories(peer.root() / "dir");
    fs::create_directory_symlink("dir", peer.root() / "dir_link");
    fs::create_symlink("missing", peer.root() / "dangling");
    auto f = peer.open("f.txt", OPEN);
    auto standard = peer.query_information(f, 5);
    // Standard information is 22 bytes: two 8-byte sizes, a 4-byte link count and two flag bytes.
    EXPECT_EQ(standard.u32(0), 22u);
    EXPECT_EQ(standard.u64(4), 5u);  // AllocationSize
    EXPECT_EQ(standard.u64(12), 5u);
    EXPECT_EQ(peer.query_information(f, 99).status(), S_NOT_SUPPORTED);

    auto link = peer.open("dir_link", OPEN, DIRECTORY_FILE);
    auto tag = peer.query_information(link, 35);
    // The link was opened as a folder, yet the answer still describes it as a link as well as a
    // directory, with the symbolic link tag in the next field.
    EXPECT_EQ(tag.u32(4), 0x10u | 0x400u);
    EXPECT_EQ(tag.u32(8), 0xA000000Cu);

    auto volume = peer.query_volume(f, 1);
    EXPECT_EQ(volume.status(), S_SUCCESS);
    EXPECT_EQ(volume.u32(4 + 8), 0x12345678u);
    // The label follows 17 fixed bytes: creation time 8, serial number 4, label length 4 and one
    // flag byte. The label and the file system name below both end in a NUL that counts towards
    // the text.
    const Bytes label = volume.tail(4 + 17);
    EXPECT_EQ(tessel::pdu::utils::utf16_bytes_to_string(label), std::string("DriveRedirect\0", 14));
    auto attr = peer.query_volume(f, 5);
    EXPECT_EQ(tessel::pdu::utils::utf16_bytes_to_string(attr.tail(4 + 12)),
              std::string("FAT32\0", 6));
    auto full = peer.query_volume(f, 7);
    EXPECT_EQ(full.status(), S_SUCCESS);
    EXPECT_GT(full.u64(4), 0u);
    // 8 sectors of 512 bytes make the 4,096-byte unit in which the volume's sizes are counted.
    EXPECT_EQ(full.u32(4 + 24), 8u);
    EXPECT_EQ(full.u32(4 + 28), 512u);
    EXPECT_EQ(peer.query_volume(f, 4).u32(4), 7u);
}

TEST(DriveBackendMends, AllocationAtOrAboveTheEndLeavesTheSize) {
    DrivePeer peer;
    write_file(peer.root() / "f.bin", std::string(100, 'x'));
    // OPEN_IF gives a handle that can write, which the cuts below need.
    auto id = peer.open("f.bin", OPEN_IF);
    Bytes alloc;
    // An allocation equal to the size and one above it: neither may grow or cut the file.
    for (const std::uint64_t size : {100u, 4096u}) {
        alloc.clear();
        put_u64(alloc, size);
        EXPECT_EQ(peer.set_information(id, 19, alloc).status(), S_SUCCESS);
        EXPECT_EQ(fs::file_size(peer.root() / "f.bin"), 100u) << size;
    }
    alloc.clear();
    put_u64(alloc, 10);
    // An allocation below the size does cut the file, from 100 bytes to 10.
    EXPECT_EQ(peer.set_information(id, 19, alloc).status(), S_SUCCESS);
    EXPECT_EQ(fs::file_size(peer.root() / "f.bin"), 10u);
    Bytes eof;
    // The end of file, unlike the allocation, also grows the file: from 10 bytes to 1 MiB. The
    // answer returns the 8 bytes of the request body as its length.
    put_u64(eof, 1 << 20);
    auto r = peer.set_information(id, 20, eof);
    EXPECT_EQ(r.status(), S_SUCCESS);
    EXPECT_EQ(r.u32(0), 8u);
    EXPECT_EQ(fs::file_size(peer.root() / "f.bin"), 1u << 20);
}

TEST(DriveBackendMends, BasicInformationAppliesItsTimes) {
    DrivePeer peer;
    write_file(peer.root() / "f.txt", "x");
    fs::create_directories(peer.root() / "d");
    // The start of 2001 in UTC, as ticks since 1601: 126,227,808,000,000,000.
    const std::int64_t t2001 = 978'307'200LL * 10'000'000 + 116'444'736'000'000'000LL;
    for (const char* name : {"f.txt", "d"}) {
        SCOPED_TRACE(name);
        // Taken before the request, because the test must show that an access time of 0 leaves the
        // old value in place.
        struct stat before{};
        ASSERT_EQ(::stat((peer.root() / name).c_str(), &before), 0);
        // The folder is opened without DIRECTORY_FILE, and setting times works on it just as on
        // the file.
        auto id = peer.open(name, OPEN);
        Bytes basic;
        put_u64(basic, 0);      // creation: cannot be set, left
        put_u64(basic, 0);      // last access: 0 = unchanged
        put_u64(basic, t2001);  // last write
        put_u64(basic, 0);
        put_u32(basic, 0);
        auto r = peer.set_information(id, 4, basic);
        EXPECT_EQ(r.status(), S_SUCCESS);
        // Four 8-byte times and 4 bytes of attributes: 36.
        EXPECT_EQ(r.u32(0), 36u);
        struct stat after{};
        ASSERT_EQ(::stat((peer.root() / name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, 978'307'200);
        EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    }
}

TEST(DriveBackendMends, LockControlAndUndecodableRequestsAreAnswered) {
    DrivePeer peer;
    write_file(peer.root() / "f.txt", "x");
    auto id = peer.open("f.txt", OPEN);
    Bytes op;
    put_u32(op, 1);
    put_zeros(op, 28);
    // Major function 17 is lock control. It is answered with success.
    auto lock = peer.request(17, 0, id, op);
    EXPECT_EQ(lock.packet_id(), 0x4943);
    EXPECT_EQ(lock.device_id(), peer.device());
    EXPECT_EQ(lock.status(), S_SUCCESS);
    EXPECT_EQ(lock.bytes.size(), 21u) << "the I/O response and 5 padding bytes";

    struct Case {
        const char* what;
        std::uint32_t major, minor;
        Bytes body;
    };
    // The body has full length, 4 + 4 + 24 bytes, so the refusal comes from the class and not from
    // missing data.
    Bytes unknown_class;
    put_u32(unknown_class, 7);  // set information of a class it cannot carry
    put_u32(unknown_class, 0);
    put_zeros(unknown_class, 24);
    const std::vector<Case> cases{
        {"unknown major", 9, 0, Bytes(32, 0)},
        {"set volume information", 11, 0, Bytes(32, 0)},
        {"unknown set class", 6, 0, unknown_class},
        {"short read body", 3, 0, Bytes(3, 0)},
        {"unknown directory minor", 12, 7, Bytes(32, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same open file is used for each row. Even the read body cut to 3 bytes is answered
        // with the right device id, so the server is not left waiting for a reply.
        auto r = peer.request(c.major, c.minor, id, c.body);
        EXPECT_EQ(r.device_id(), peer.device());
        EXPECT_EQ(r.status(), S_NOT_SUPPORTED);
    }
}

TEST(DriveBackend, VolumeSizesAreTheFileSystemsOwn) {
    // The sizes come from statvfs of the shared folder, never from invented figures.
    DrivePeer peer;
    auto id = peer.open("", OPEN, DIRECTORY_FILE);
    auto r = peer.query_volume(id, 3);
    ASSERT_EQ(r.status(), S_SUCCESS);
    // The `struct` keyword is needed because a function has the same name and would hide the type.
    struct statvfs st{};
    ASSERT_EQ(::statvfs(peer.root().c_str(), &st), 0);
    // Total blocks are converted to units of 4,096 bytes, rounding down: 1,000 blocks of 1,024
    // bytes would be 250 units. The cast comes before the multiplication so that it is done in 64
    // bits.
    EXPECT_EQ(r.u64(4), static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 4096);
}

TEST(DriveBackend, SmartCardAndNotifyRequestsGetNoReply) {
    DrivePeer peer;
    auto id = peer.open("", OPEN, DIRECTORY_FILE);
    // The message is put together by hand and passed to send(), whose result can be checked for
    // being empty. After the four header bytes come the device, file and completion ids, then the
    // major and minor functions.
    Bytes m{0x72, 0x44, 0x52, 0x49};
    put_u32(m, peer.device());
    put_u32(m, id);
    put_u32(m, 99);
    put_u32(m, 12);
    // Minor 2 of major 12 asks to be notified of changes and gets no answer at all, whereas an
    // unknown minor such as 7 is answered as not supported.
    put_u32(m, 2);
    put_zeros(m, 32);
    EXPECT_TRUE(peer.send(m).empty());
}

}  // namespace
}  // namespace tolvarin::rdp::drive::testing
