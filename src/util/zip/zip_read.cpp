// Extracting an archive whose entries all lie under one root folder into a new folder.
#include <fcntl.h>
#include <iconv.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/dir_at.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_fs.hpp"
#include "platform/owned_fd.hpp"
#include "platform/remove_tree.hpp"
#include "util/zip/win_path.hpp"
#include "util/zip/zip_internal.hpp"

namespace tolvarin::util::zip {

namespace {

using platform::OwnedFd;

// The high byte of an entry's version field names the system that wrote it. For 3, Unix, the upper
// 16 bits of external_fa hold the file mode.
constexpr uLong kHostUnix = 3;
// The file type bits of a symbolic link. A regular file's mode 0100644 masked with them gives
// 0100000 and passes, while 0120777 gives 0120000 and is refused.
constexpr std::uint32_t kLinkBits = 0120000;
constexpr uLong kEncryptedFlag = 1;
// General purpose bit 11: the writer declares the name to be UTF-8. Without it the name is read as
// CP437.
constexpr uLong kUtf8Flag = 1UL << 11;
constexpr std::size_t kCopyChunk = 65'536;
constexpr int kTempAttempts = 100;
// Extracted files are made as any program makes them: 0666 less the umask.
constexpr unsigned kFileMode = 0666;

ZipError reader_error(std::string_view what, int code) {
    return ZipError{std::string(what), {fmt::format("minizip error {}", code)}};
}

// The CP437 reading of a name (every byte is a character there).
std::string cp437(const std::string& bytes) {
    iconv_t cd = ::iconv_open("UTF-8", "CP437");
    // Without a converter the bytes come back as they were stored.
    if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
    // A CP437 character and the replacement character both take at most three bytes in UTF-8, so
    // four per input byte is always enough room.
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* o = out.data();
    std::size_t o_left = out.size();
    while (in_left > 0) {
        if (::iconv(cd, &in, &in_left, &o, &o_left) == static_cast<std::size_t>(-1)) {
            // A byte iconv does not map: keep the replacement character and go on.
            if (o_left < 3) break;
            std::memcpy(o, "\xEF\xBF\xBD", 3);
            o += 3;
            o_left -= 3;
            ++in;
            --in_left;
        }
    }
    ::iconv_close(cd);
    // Cuts the unused tail. The bytes 'a', 0x82, 'b' get a buffer of 16; they become "aéb", four
    // bytes, which leaves o_left at 12 and a size of 16 - 12 = 4.
    out.resize(out.size() - o_left);
    return out;
}

// Valid UTF-8 passes unchanged. Otherwise every byte from 0x80 up is replaced by itself, even
// inside a good sequence: 'a', 0xC3, 0xA9, 0xFF gives 'a' and three replacement characters.
std::string utf8_lossy(const std::string& bytes) {
    if (valid_utf8(bytes)) return bytes;
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

// A temporary directory, removed with everything in it on every way out.
struct TempDir {
    // Stays empty until mkdir has succeeded, so the destructor never removes a directory that this
    // run did not make.
    std::string path;
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path.empty()) (void)platform::fs::remove_tree(path);
    }
};

// An empty `dir` gives the bare name, which is then relative to the working directory. A trailing
// slash is not doubled, so "/" and "a" give "/a".
std::string join_dir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Opens (making where missing) each directory of `parts` below `base_fd`, never following a
// link. The last directory's descriptor.
std::expected<OwnedFd, ZipError> make_dirs(int base_fd, const std::vector<std::string>& parts,
                                           std::size_t count) {
    // Works on a duplicate, so the caller keeps `base_fd` for the next entry. With a count of 0
    // the duplicate itself is the result.
    OwnedFd at(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
    if (!at) return std::unexpected(os_error("open directory", errno));
    for (std::size_t i = 0; i < count; ++i) {
        const char* n = parts[i].c_str();
        // Entries share directories, so one that exists is expected. EEXIST does not tell a
        // directory from a file or a link; the open below decides that.
        if (::mkdirat(at.get(), n, 0777) != 0 && errno != EEXIST) {
            return std::unexpected(os_error(fmt::format("create directory {}", parts[i]), errno));
        }
        auto next = platform::fs::open_dir_nofollow_at(at.get(), n);
        if (!next) {
            return std::unexpected(
                os_error(fmt::format("create directory {}", parts[i]), next.error()));
        }
        // The next component is made and opened relative to this one, so the components already
        // passed are not looked up by path again.
        at = std::move(*next);
    }
    return at;
}

// The end-of-central-directory record's fixed size and signature.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::string_view kEndSignature = "PK\x05\x06";

// True for an archive that is one end record (its comment aside) listing no entries.
bool empty_archive(int fd) {
    // Reads at offset 0, so an archive with anything in front of its end record does not match. A
    // file shorter than 22 bytes gives a short read and false.
    std::array<char, kEndRecordSize> head{};
    if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return false;
    if (std::string_view(head.data(), 4) != kEndSignature) return false;
    // Disk numbers, entry counts, directory size and offset: all zero.
    for (std::size_t i = 4; i < 20; ++i) {
        if (head[i] != 0) return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    // The comment's length, low byte first. Bytes 0x05 and 0x01 give 0x0105 = 261, and the file
    // must then be exactly 22 + 261 = 283 bytes long. The casts keep a byte of 0x80 or more from
    // turning negative.
    const auto comment = static_cast<unsigned char>(head[20]) |
                         static_cast<unsigned>(static_cast<unsigned char>(head[21])) << 8;
    return static_cast<std::size_t>(st.st_size) == kEndRecordSize + comment;
}

// Owns the minizip handle. It stays null for an archive without entries, and then there is nothing
// to close.
struct Reader {
    unzFile uf = nullptr;
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (uf != nullptr) unzClose(uf);
    }
};

// Extracts the entry the reader stands on, so the caller must have moved to it. The name, method,
// flags and link bits are all checked before anything is created below `tmp_fd`. `name` is the
// root in its checked form.
std::expected<void, ZipError> extract_entry(Reader& r, int tmp_fd, const std::string& name,
                                            bool windows) {
    unz_file_info64 info{};
    if (const int rc = unzGetCurrentFileInfo64(r.uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        rc != UNZ_OK) {
        return std::unexpected(reader_error("read entry", rc));
    }
    // The first call gives only the name's length; the second fills a string of exactly that size.
    std::string stored(info.size_filename, '\0');
    if (const int rc = unzGetCurrentFileInfo64(r.uf, &info, stored.data(), stored.size(), nullptr,
                                               0, nullptr, 0);
        rc != UNZ_OK) {
        return std::unexpected(reader_error("read entry", rc));
    }
    // minizip would read an encrypted entry as plain bytes without a password: refuse it.
    if ((info.flag & kEncryptedFlag) != 0) {
        return std::unexpected(
            ZipError{"invalid Zip archive", {"encrypted entries are not supported"}});
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        return std::unexpected(ZipError{
            "unsupported Zip archive",
            {fmt::format("compression method {} not supported", info.compression_method)}});
    }
    // `entry` becomes the path, `decoded` serves the messages and the directory test. Stored bytes
    // that are valid UTF-8 win even when the flag is missing: "é" stored as two bytes stays "é" in
    // `entry`, though `decoded` shows two CP437 characters.
    const std::string decoded = (info.flag & kUtf8Flag) != 0 ? utf8_lossy(stored) : cp437(stored);
    std::string entry = valid_utf8(stored) ? stored : decoded;
    // Done before the check and the split, so that both see the same separators.
    if (windows) {
        for (char& c : entry) {
            if (c == '\\') c = '/';
        }
    }
    auto checked = zip_path(entry);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const auto comps = win_components(entry);
    std::vector<std::string> parts;
    for (const auto& c : comps) parts.emplace_back(c.text);
    // With the root "docs", "docs/a.txt" passes and "other/a.txt" is refused. The final rename
    // moves only the root, so nothing may land beside it. The test for an empty list must come
    // first, as front() needs an element.
    if (parts.empty() || parts.front() != name) {
        return std::unexpected(ZipError::raised("Unsafe ZIP entry: " + decoded));
    }
    const auto mode = static_cast<std::uint32_t>(info.external_fa >> 16);
    if ((info.version >> 8) == kHostUnix && info.external_fa != 0 &&
        (mode & kLinkBits) == kLinkBits) {
        return std::unexpected(ZipError::raised("Unsafe ZIP entry: " + decoded));
    }
    // A trailing separator marks a directory; the mode bits are not asked. back() needs the test
    // for an empty name.
    const bool is_dir = !decoded.empty() && (decoded.back() == '/' || decoded.back() == '\\');
    if (is_dir) {
        auto made = make_dirs(tmp_fd, parts, parts.size());
        if (!made) return std::unexpected(std::move(made.error()));
        return {};
    }
    if (parts.empty()) return std::unexpected(ZipError::raised("Invalid ZIP file path"));
    // Makes all but the last component, so a file may come before its directory's entry or have
    // none. For "docs/sub/a.txt" that is "docs" and "sub", and "a.txt" is then created relative to
    // the descriptor of "sub".
    auto dir = make_dirs(tmp_fd, parts, parts.size() - 1);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto created = platform::fs::create_new_file_at(dir->get(), parts.back(), kFileMode);
    if (!created) {
        return std::unexpected(os_error(fmt::format("create file {}", entry), created.error()));
    }
    OwnedFd out = std::move(*created);
    if (const int rc = unzOpenCurrentFile(r.uf); rc != UNZ_OK) {
        return std::unexpected(reader_error("open entry " + entry, rc));
    }
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        // Gives the number of bytes read, 0 at the entry's end and a negative code on failure.
        const int n = unzReadCurrentFile(r.uf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            unzCloseCurrentFile(r.uf);
            return std::unexpected(reader_error("read entry " + entry, n));
        }
        if (n == 0) break;
        if (auto w = platform::write_all(out.get(),
                                         std::string_view(buf.data(), static_cast<std::size_t>(n)));
            !w) {
            unzCloseCurrentFile(r.uf);
            return std::unexpected(os_error(fmt::format("write file {}", entry), w.error().code));
        }
    }
    // The CRC is judged here, once the whole entry was read.
    if (const int rc = unzCloseCurrentFile(r.uf); rc != UNZ_OK) {
        if (rc == UNZ_CRCERROR) {
            return std::unexpected(ZipError{"invalid checksum", {"entry " + entry}});
        }
        return std::unexpected(reader_error("finish entry " + entry, rc));
    }
    // Closed by hand because a write error may show up only here, and a destructor could not
    // report it.
    if (auto closed = out.close(); !closed) {
        return std::unexpected(os_error(fmt::format("write file {}", entry), closed.error().code));
    }
    return {};
}

}  // namespace

// Extracts everything into a temporary directory beside the target and then renames the root to
// the target in one step. Any failure before that leaves the target untouched, and `tmp` removes
// what was extracted.
std::expected<void, ZipError> unzip_blocking(const std::string& target, const std::string& name,
                                             const std::string& archive, bool windows) {
    const auto name_parts = win_components(name);
    if (name_parts.size() != 1) return std::unexpected(ZipError::raised("Invalid archive root"));
    auto root = zip_path(name);
    if (!root) return std::unexpected(std::move(root.error()));
    auto archive_os = os_path(archive);
    if (!archive_os) return std::unexpected(std::move(archive_os.error()));
    auto opened = platform::fs::open_file(*archive_os, {.read = true});
    if (!opened) return std::unexpected(os_error(archive, opened.error()));
    // minizip gets the address of this object, so it is declared before the reader: destruction
    // runs in reverse and the handle is closed first.
    const OwnedFd file = std::move(*opened);
    const int fd = file.get();
    zlib_filefunc64_def io = fd_file_functions();
    Reader r;
    r.uf = unzOpen2_64(&file, &io);
    // Zeroed because an archive without entries never fills it. The entry loop then runs no round
    // and does not touch the null handle, and the missing root directory ends the call with an
    // error.
    unz_global_info64 gi{};
    if (r.uf == nullptr) {
        // minizip takes an end record at offset 0 for "not found": an archive without entries
        // is read here instead.
        if (!empty_archive(fd)) {
            return std::unexpected(
                ZipError{"invalid Zip archive", {"could not read the central directory"}});
        }
    } else if (const int rc = unzGetGlobalInfo64(r.uf, &gi); rc != UNZ_OK) {
        return std::unexpected(reader_error("invalid Zip archive", rc));
    }
    // The temporary directory goes into the target's parent, since a rename cannot cross file
    // systems.
    const auto parent = win_parent(target);
    if (!parent) return std::unexpected(ZipError::raised("Invalid target path"));
    auto parent_os = os_path(*parent);
    if (!parent_os) return std::unexpected(std::move(parent_os.error()));
    auto target_os = os_path(target);
    if (!target_os) return std::unexpected(std::move(target_os.error()));
    TempDir tmp;
    // mkdir fails on an existing name instead of reusing it, so the directory is new and empty.
    // Only that failure leads to another name; any other ends the call.
    for (int attempt = 0; attempt < kTempAttempts && tmp.path.empty(); ++attempt) {
        const std::string candidate = join_dir(*parent_os, temp_name());
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            tmp.path = candidate;
        } else if (errno != EEXIST) {
            return std::unexpected(os_error("failed to create temporary directory", errno));
        }
    }
    if (tmp.path.empty())
        return std::unexpected(ZipError::raised("too many temporary files exist"));
    auto tmp_fd = platform::fs::open_dir(tmp.path);
    if (!tmp_fd) return std::unexpected(os_error("open temporary directory", tmp_fd.error()));
    for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
        const int rc = i == 0 ? unzGoToFirstFile(r.uf) : unzGoToNextFile(r.uf);
        if (rc != UNZ_OK) return std::unexpected(reader_error("invalid Zip archive", rc));
        auto done = extract_entry(r, tmp_fd->get(), *root, windows);
        if (!done) return done;
    }
    const std::string extracted = join_dir(tmp.path, *root);
    struct stat st{};
    // Also refuses an archive whose root entry is a plain file.
    if (::stat(extracted.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(ZipError::raised("Archive does not contain the expected directory"));
    }
    // Gives the common case a clear message. It does not decide alone: stat reports ENOENT for a
    // dangling link, and something may appear after it, so the rename refuses an existing name as
    // well.
    if (::stat(target_os->c_str(), &st) == 0) {
        return std::unexpected(ZipError::raised("Destination already exists"));
    }
    // errno is still that of the stat above; only a missing target lets the move go on.
    if (errno != ENOENT) return std::unexpected(os_error(target, errno));
    if (::renameat2(AT_FDCWD, extracted.c_str(), AT_FDCWD, target_os->c_str(), RENAME_NOREPLACE) !=
        0) {
        return std::unexpected(os_error(target, errno));
    }
    return {};
}

}  // namespace tolvarin::util::zip
