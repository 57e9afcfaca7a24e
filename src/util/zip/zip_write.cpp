// Packing a local folder into a new archive under one root folder.
#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "platform/dir_at.hpp"
#include "platform/fd_io.hpp"
#include "platform/local_fs.hpp"
#include "platform/owned_fd.hpp"
#include "util/zip/win_path.hpp"
#include "util/zip/zip_internal.hpp"

namespace tolvarin::util::zip {

namespace {

using platform::OwnedFd;

// Every entry's fixed time: 1980-01-01 00:00:00 (DOS date 0x0021, time 0).
constexpr uLong kDosDateTime = 0x0021UL << 16;
constexpr uLong kDirMode = 040755;
// Every file gets this mode; the source's own bits, such as execute, are not recorded.
constexpr uLong kFileMode = 0100644;
// Files of this size or more need the ZIP64 extra field.
constexpr std::uint64_t kZip64From = 0xFFFF'FFFFULL;
// "Made by" Unix (3), format version 2.0.
constexpr uLong kMadeByUnix = (3UL << 8) | 20;
constexpr uLong kUtf8Flag = 1UL << 11;
constexpr int kDeflateLevel = 6;
constexpr std::size_t kCopyChunk = 65'536;
constexpr int kTempAttempts = 100;

// ASCII names read the same in CP437 and UTF-8, so open_entry sets the UTF-8 flag only for other
// names. The loop variable is unsigned because a signed char would never reach 0x80.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

ZipError writer_error(std::string_view what, int code) {
    return ZipError{std::string(what), {fmt::format("minizip error {}", code)}};
}

// Holds the handle without closing it: zip_blocking calls zipClose itself, on success and on
// failure, because closing writes the central directory and its result matters.
struct Writer {
    zipFile zf = nullptr;
};

// Starts an entry that stays open until the caller's zipCloseFileInZip. The name of a directory
// must already end in a slash. `zip64` has to be settled here, as the local header is written
// before the contents.
std::expected<void, ZipError> open_entry(Writer& w, const std::string& name, bool dir, bool zip64) {
    zip_fileinfo info{};
    info.dosDate = kDosDateTime;
    info.external_fa = (dir ? kDirMode : kFileMode) << 16;
    // Directories are stored, files deflated. The negative window size gives raw deflate data
    // without a zlib header, as Zip entries need.
    const int rc = zipOpenNewFileInZip4_64(
        w.zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, dir ? 0 : Z_DEFLATED,
        dir ? 0 : kDeflateLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
        kMadeByUnix, is_ascii(name) ? 0 : kUtf8Flag, zip64 ? 1 : 0);
    if (rc != ZIP_OK) return std::unexpected(writer_error("start entry " + name, rc));
    return {};
}

// For messages only; files are opened by name relative to their directory's descriptor. "C:\a" and
// "b" give "C:\a\b", and a separator already there is not doubled.
std::string shown_path(const std::string& parent, const std::string& child) {
    if (!parent.empty() && (parent.back() == '\\' || parent.back() == '/')) return parent + child;
    return parent + "\\" + child;
}

std::expected<void, ZipError> link_refused(const std::string& shown) {
    return std::unexpected(ZipError::raised("Cannot archive link: " + shown));
}

// Adds the entry `at` (a name in the directory `dir_fd`) found by its lstat `st`: a directory
// is entered by openat(O_NOFOLLOW) and checked to be the same directory, so a link swapped in
// after the check is never followed. `shown` is the path for messages, `parts` the entry's
// components below the root.
std::expected<void, ZipError> add_entry(Writer& w, int dir_fd, const char* at,
                                        const struct stat& st, dev_t parent_dev,
                                        const std::string& root, std::vector<std::string>& parts,
                                        const std::string& shown) {
    // A link, or a directory on another device than its parent (a mount point), is what a
    // reparse point is here.
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != parent_dev)) {
        return link_refused(shown);
    }
    // The source itself has no parts and is named by the root alone. A component that zip_path_of
    // refuses ends the whole run; the file is not skipped.
    std::string name = root;
    if (!parts.empty()) {
        auto below = zip_path_of(parts);
        if (!below) return std::unexpected(std::move(below.error()));
        name += "/" + *below;
    }
    if (S_ISDIR(st.st_mode)) {
        auto opened_dir = platform::fs::open_dir_nofollow_at(dir_fd, at);
        if (!opened_dir) {
            const int code = opened_dir.error().code;
            // Either code means that the name no longer leads to the directory that lstat saw.
            if (code == ELOOP || code == ENOTDIR) return link_refused(shown);
            return std::unexpected(os_error(shown, opened_dir.error()));
        }
        const OwnedFd d = std::move(*opened_dir);
        struct stat now{};
        if (::fstat(d.get(), &now) != 0) return std::unexpected(os_error(shown, errno));
        if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) return link_refused(shown);
        // The directory gets an entry of its own, so an empty one is kept. It is finished before
        // the children, because minizip writes one entry at a time.
        auto opened = open_entry(w, name + "/", true, false);
        if (!opened) return opened;
        if (const int rc = zipCloseFileInZip(w.zf); rc != ZIP_OK) {
            return std::unexpected(writer_error("finish entry " + name + "/", rc));
        }
        // closedir closes the descriptor it was given, while `d` is still needed for the children.
        // Ownership passes only after fdopendir succeeds; until then `copy` closes the duplicate.
        OwnedFd copy(::fcntl(d.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return std::unexpected(os_error(shown, errno));
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy.get()), ::closedir);
        if (!listing) return std::unexpected(os_error(shown, errno));
        (void)copy.release();  // the listing owns it now
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            const dirent* e = ::readdir(listing.get());
            if (e == nullptr) {
                if (errno != 0) return std::unexpected(os_error(shown, errno));
                break;
            }
            // Following these two would make the recursion endless.
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string child_shown = shown_path(shown, e->d_name);
            struct stat cst{};
            // Looks at the name itself and not at what a link points to, so the call below can
            // refuse links.
            if (::fstatat(d.get(), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::unexpected(os_error(child_shown, errno));
            }
            // One list is shared by all levels of the recursion. The name is removed again before
            // the result is looked at, so the list is balanced on errors too. e->d_name stays
            // valid during the call, as each level reads a listing of its own.
            parts.emplace_back(e->d_name);
            auto added =
                add_entry(w, d.get(), e->d_name, cst, now.st_dev, root, parts, child_shown);
            parts.pop_back();
            if (!added) return added;
        }
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        // Fifos, sockets and devices have no contents to archive (and opening a fifo waits).
        return std::unexpected(ZipError::raised("Cannot archive special file: " + shown));
    }
    // A file of 4294967295 bytes gets the ZIP64 field, one of 4294967294 does not. A failure after
    // this point leaves the entry open; zip_blocking then closes the writer and drops the
    // temporary file.
    auto opened = open_entry(w, name, false, static_cast<std::uint64_t>(st.st_size) >= kZip64From);
    if (!opened) return opened;
    auto opened_file = platform::fs::open_read_nofollow_at(dir_fd, at);
    if (!opened_file) {
        if (opened_file.error().code == ELOOP) return link_refused(shown);
        return std::unexpected(os_error(shown, opened_file.error()));
    }
    const OwnedFd f = std::move(*opened_file);
    struct stat now{};
    if (::fstat(f.get(), &now) != 0) return std::unexpected(os_error(shown, errno));
    // The file was opened by name after the lstat, so the descriptor must still show the same
    // inode and device, and a regular file, before its contents are read.
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev || !S_ISREG(now.st_mode)) {
        return link_refused(shown);
    }
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        // Reads until the end of the file and does not rely on the size from lstat.
        auto n = platform::read_some(f.get(), std::span(buf));
        if (!n) return std::unexpected(os_error(shown, n.error().code));
        if (*n == 0) break;
        if (const int rc = zipWriteInFileInZip(w.zf, buf.data(), static_cast<unsigned>(*n));
            rc != ZIP_OK) {
            return std::unexpected(writer_error("write entry " + name, rc));
        }
    }
    if (const int rc = zipCloseFileInZip(w.zf); rc != ZIP_OK) {
        return std::unexpected(writer_error("finish entry " + name, rc));
    }
    return {};
}

// A temporary file created exclusively; removed unless it was moved.
struct TempFile {
    // Set only once the file was created, so the destructor never unlinks a file of somebody else.
    std::string path;
    OwnedFd fd;
    bool moved = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path.empty() && !moved) ::unlink(path.c_str());
    }
};

std::string join_dir(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// Writes the archive to a temporary file in the target's folder and moves it into place once it is
// complete. All paths are checked before that file is made, and a failure later removes it.
std::expected<void, ZipError> zip_blocking(const std::string& source, const std::string& archive,
                                           const std::string& name) {
    const auto parent = win_parent(archive);
    if (!parent) return std::unexpected(ZipError::raised("Invalid archive path"));
    auto source_os = os_path(source);
    struct stat sst{};
    // stat follows links, so a source that is a link to a directory passes here; the lstat further
    // down lets add_entry refuse it.
    if (!source_os || ::stat(source_os->c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode)) {
        return std::unexpected(ZipError::raised("Invalid directory"));
    }
    if (win_components(name).size() != 1)
        return std::unexpected(ZipError::raised("Invalid directory"));
    auto root = zip_path(name);
    if (!root) return std::unexpected(std::move(root.error()));
    auto parent_os = os_path(*parent);
    if (!parent_os) return std::unexpected(std::move(parent_os.error()));
    auto archive_os = os_path(archive);
    if (!archive_os) return std::unexpected(std::move(archive_os.error()));
    std::error_code ec;
    // Resolves links and dots, so that the comparison below works on real locations. Both paths
    // must exist for this.
    const auto parent_real = std::filesystem::canonical(*parent_os, ec);
    if (ec) return std::unexpected(os_error(*parent, ec.value()));
    const auto source_real = std::filesystem::canonical(*source_os, ec);
    if (ec) return std::unexpected(os_error(source, ec.value()));
    {
        auto s = source_real.begin();
        auto p = parent_real.begin();
        // Walks both paths by whole components. If the source is used up first or together with
        // the parent, the parent lies in it or is the same: "/a/b" against "/a/b/c" is refused,
        // against "/a/bc" or "/a" it is not. An archive inside the source would have to pack its
        // own temporary file.
        while (s != source_real.end() && p != parent_real.end() && *s == *p) {
            ++s;
            ++p;
        }
        if (s == source_real.end()) {
            return std::unexpected(
                ZipError::raised("The archive cannot be inside the source directory"));
        }
    }
    TempFile tmp;
    // Only a name that is already taken leads to another attempt.
    for (int attempt = 0; attempt < kTempAttempts && !tmp.fd; ++attempt) {
        const std::string candidate = join_dir(*parent_os, temp_name());
        auto fd =
            platform::fs::open_file(candidate, {.read = true, .write = true, .create_new = true});
        if (fd) {
            tmp.path = candidate;
            tmp.fd = std::move(*fd);
        } else if (fd.error().code != EEXIST) {
            return std::unexpected(os_error("failed to create temporary file", fd.error()));
        }
    }
    if (!tmp.fd) return std::unexpected(ZipError::raised("too many temporary files exist"));
    auto reopened = platform::fs::open_file(tmp.path, {.read = true, .write = true});
    if (!reopened) {
        return std::unexpected(os_error("failed to reopen temporary file", reopened.error()));
    }
    OwnedFd second = std::move(*reopened);
    zlib_filefunc64_def io = fd_file_functions();
    Writer w;
    // minizip gets the address of `second`, which therefore has to live until zipClose.
    w.zf = zipOpen2_64(&second, APPEND_STATUS_CREATE, nullptr, &io);
    if (w.zf == nullptr) return std::unexpected(ZipError::raised("failed to start the archive"));
    // The source itself: by lstat, so that a source that is a link is refused.
    struct stat top{};
    std::expected<void, ZipError> added;
    if (::lstat(source_os->c_str(), &top) != 0) {
        added = std::unexpected(os_error(source, errno));
    } else {
        struct stat above{};
        const std::string up = join_dir(*source_os, "..");
        // add_entry refuses a directory on another device than its parent, so the source needs a
        // parent device too: a source that is itself a mount point is refused. If the parent
        // cannot be examined, the source's own device is used and that test passes.
        const dev_t parent_dev = ::stat(up.c_str(), &above) == 0 ? above.st_dev : top.st_dev;
        std::vector<std::string> parts;
        added = add_entry(w, AT_FDCWD, source_os->c_str(), top, parent_dev, *root, parts, source);
    }
    if (!added) {
        // The result is dropped because the first error is the one to report; the call is still
        // needed to free the handle.
        zipClose(w.zf, nullptr);
        return added;
    }
    // Writes the central directory, without which the file is not a readable archive. It must
    // succeed before the move.
    if (const int rc = zipClose(w.zf, nullptr); rc != ZIP_OK) {
        return std::unexpected(writer_error("finish archive", rc));
    }
    second.reset();
    auto moved = move_no_replace(tmp.path, *archive_os);
    if (!moved) return moved;
    // Set only after the move succeeded, so a refused move still removes the temporary file.
    tmp.moved = true;
    return {};
}

}  // namespace tolvarin::util::zip
