// The drive backend's requests: create, close, read, write, the requests answered without
// file work, the information and volume queries, set-information and directory listings.
#include "rdp/drive/backend.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "core/log.hpp"
#include "tessel/rdpdr/pdu.hpp"

namespace tolvarin::rdp::drive {

namespace confined = platform::confined;
namespace rdpdr = tessel::rdpdr;
using rdpdr::NtStatus;
using tessel::svc::SvcMessage;
using tessel::svc::SvcMessages;

namespace {

constexpr std::string_view BACKEND_TARGET = "tolvarin_desktop_lib::rdp::drive::backend";
// Used for the oversized-read warning alone; the other messages here go out under the backend
// target.
constexpr std::string_view FILE_TABLE_TARGET = "tolvarin_desktop_lib::rdp::drive::file_table";

// CreateDisposition values.
constexpr std::uint32_t FILE_SUPERSEDE = 0;
// For files, this disposition shares the default branch of the switch in create, so an unknown
// value behaves like a plain open.
constexpr std::uint32_t FILE_OPEN = 1;
constexpr std::uint32_t FILE_CREATE = 2;
constexpr std::uint32_t FILE_OPEN_IF = 3;
constexpr std::uint32_t FILE_OVERWRITE = 4;
// The overwriting dispositions and FILE_SUPERSEDE apply to files only; on the directory branch
// they are answered with STATUS_NOT_SUPPORTED.
constexpr std::uint32_t FILE_OVERWRITE_IF = 5;
// DesiredAccess bits that ask for a file's data. MAXIMUM_ALLOWED asks for whatever the file
// grants, GENERIC_ALL for everything; executing reads the data.
constexpr std::uint32_t FILE_READ_DATA = 0x1;
constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
constexpr std::uint32_t FILE_EXECUTE = 0x20;
constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t GENERIC_READ = 0x80000000;
// MAXIMUM_ALLOWED is left out of both masks on purpose of the logic in create, which must tell an
// explicit wish to write from a request for whatever can be had.
constexpr std::uint32_t READ_ACCESS =
    FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_READ | GENERIC_ALL;
constexpr std::uint32_t WRITE_ACCESS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
// CreateOptions bits.
constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x1;
constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
// Sets the entry's delete_on_close at create; a later disposition request can set or clear the
// same flag, and the removal itself happens in close.
constexpr std::uint32_t FILE_DELETE_ON_CLOSE = 0x1000;
// Reported attributes.
constexpr std::uint32_t REPORTED_READONLY = 0x01;
constexpr std::uint32_t REPORTED_DIRECTORY = 0x10;
constexpr std::uint32_t REPORTED_NORMAL = 0x80;
// Added on top of the directory, read-only or normal attribute, never reported alone.
constexpr std::uint32_t REPORTED_REPARSE_POINT = 0x400;
// Fixed volume facts of every drive. A Windows server may take the FAT32 name to mean that
// files stop below 4 GiB and that names ignore case; neither holds here.
constexpr std::uint32_t VOLUME_SERIAL = 0x12345678;
constexpr std::string_view VOLUME_LABEL = "DriveRedirect";
constexpr std::string_view FILE_SYSTEM_NAME = "FAT32";
constexpr std::uint32_t FILE_SYSTEM_ATTRIBUTES = 6;  // case-preserved names, Unicode on disk
constexpr std::uint32_t MAX_COMPONENT_LENGTH = 255;
constexpr std::uint32_t FILE_DEVICE_DISK = 7;
constexpr std::uint32_t FILE_REMOTE_DEVICE = 0x10;
constexpr std::uint32_t SECTORS_PER_UNIT = 8;
constexpr std::uint32_t BYTES_PER_SECTOR = 512;
// 8 sectors of 512 bytes make 4096 bytes. The volume answers divide byte counts by this and send
// the two factors along, so the server can multiply back; the three must stay in step.
constexpr std::uint64_t BYTES_PER_UNIT = SECTORS_PER_UNIT * BYTES_PER_SECTOR;
// Reads from this size on are read straight into the encoded response: below it, copying
// the data costs less than the stat that plans the read.
constexpr std::uint32_t IN_PLACE_READ_MIN = 64 * 1024;
// Directory entries read (with their facts) ahead of the server's one-per-request queries.
constexpr std::size_t LISTING_BATCH = 64;

// Wraps a single response PDU as the message list the channel expects. It is the usual way out of
// the handlers, for failures as well as successes.
template <class T>
SvcMessages one(T pdu) {
    SvcMessages out;
    out.emplace_back(rdpdr::RdpdrPdu(std::move(pdu)));
    return out;
}

// Builds the response header from the request's, so the server can match the answer to what it
// asked.
rdpdr::DeviceIoResponse answer(const rdpdr::DeviceIoRequest& request, NtStatus status) {
    return rdpdr::DeviceIoResponse::answering(request, status);
}

// Path in double quotes for the log, with backslashes and quotes escaped: a"b is written as
// "a\"b".
std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Raises times below MIN_REPORTED_TIME to that minimum, so the server is never given an earlier
// one.
std::int64_t reported_time(std::int64_t ticks) {
    return std::max(ticks, MIN_REPORTED_TIME);
}

// The facts a path is reported with: its own, or its target's when it is a link whose target
// lies beneath the root.
struct Reported {
    confined::FileFacts facts;  // target's where it could be read, else the path's own
    bool is_link = false;
    // For a link this follows the target, so a link to a folder is reported as a folder and as a
    // reparse point together.
    bool is_directory = false;
    std::uint32_t attributes = 0;
};

// Expects `own` to be read without following links, as is_link is taken from it. `target` may be
// null, for a path that is no link or a link whose target could not be read; the path's own facts
// then serve for everything.
Reported report(const confined::FileFacts& own, const confined::FileFacts* target) {
    Reported r;
    r.is_link = own.is_symlink();
    r.facts = target ? *target : own;
    r.is_directory = target ? target->is_real_directory() : own.is_real_directory();
    // The directory test comes first, so a read-only folder is reported as a directory without the
    // read-only bit. REPORTED_NORMAL is used only when neither of the others applies.
    if (r.is_directory) {
        r.attributes = REPORTED_DIRECTORY;
    } else if (r.facts.attributes & confined::kAttrReadOnly) {
        r.attributes = REPORTED_READONLY;
    } else {
        r.attributes = REPORTED_NORMAL;
    }
    if (r.is_link) r.attributes |= REPORTED_REPARSE_POINT;
    r.facts.creation = reported_time(r.facts.creation);
    r.facts.last_access = reported_time(r.facts.last_access);
    r.facts.last_write = reported_time(r.facts.last_write);
    return r;
}

// The facts of a path beneath the root: without following, then, for a link, its target's.
std::expected<Reported, confined::FileError> reported_facts(const confined::ConfinedRoot& root,
                                                            const std::string& rel) {
    // A failure here means the path itself could not be looked up and is passed on. A failure of
    // the second lookup, for a link's target, is not: the link is then reported with its own
    // facts, so a dangling link can still be queried.
    auto own = root.facts(rel, false);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!own->is_symlink()) return report(*own, nullptr);
    auto target = root.facts(rel, true);
    return report(*own, target ? &*target : nullptr);
}

bool is_dot_or_dot_dot(std::string_view name) noexcept {
    return name == "." || name == "..";
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80.
bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Text of a raw name: valid UTF-8 as it is, other bytes as U+FFFD.
std::string name_text(std::string_view raw) {
    if (is_ascii(raw)) return std::string(raw);  // the usual case is valid as it is
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        // Length of the sequence by its lead byte, 0 for a byte that cannot start one. Leads 0xC0
        // and 0xC1 could only begin overlong forms, and those above 0xF4 lie beyond U+10FFFF.
        std::size_t n = lead < 0x80                             ? 1
                        : (lead & 0xE0) == 0xC0 && lead >= 0xC2 ? 2
                        : (lead & 0xF0) == 0xE0                 ? 3
                        : (lead & 0xF8) == 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
        // The length check comes before the loop, and the loop stops at the first bad byte, so a
        // sequence cut off at the end of the name is never read past it.
        bool ok = n != 0 && i + n <= raw.size();
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        // The second byte settles what the lead cannot: after 0xE0, values below 0xA0 are
        // overlong; after 0xED, values from 0xA0 on encode surrogates, which UTF-8 does not allow.
        if (ok && n == 3) {
            const auto b1 = static_cast<unsigned char>(raw[i + 1]);
            ok = !(lead == 0xE0 && b1 < 0xA0) && !(lead == 0xED && b1 >= 0xA0);
        }
        // In the same way, 0xF0 followed by less than 0x90 is overlong, and 0xF4 followed by 0x90
        // or more exceeds U+10FFFF.
        if (ok && n == 4) {
            const auto b1 = static_cast<unsigned char>(raw[i + 1]);
            ok = !(lead == 0xF0 && b1 < 0x90) && !(lead == 0xF4 && b1 >= 0x90);
        }
        // Only one byte is given up, and decoding resumes at the next, so valid text after a bad
        // byte survives. The bytes 41 C3 28 become "A", U+FFFD and "(".
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(raw.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::int64_t> settable_time(std::int64_t ticks) {
    // 0 leaves a time as it is; so does -1 (the peer asks that it not be changed).
    if (ticks <= 0) return std::nullopt;
    return ticks;
}

}  // namespace

namespace {

// A planned read of an open file, done while its response is encoded. It shares the file's
// descriptor, so a close in between cannot hand the number to another file.
class FileReadInPlace final : public rdpdr::InPlaceRead {
  public:
    FileReadInPlace(std::shared_ptr<const platform::OwnedFd> file, std::uint64_t offset,
                    std::uint32_t length, std::uint32_t file_id,
                    std::shared_ptr<const std::string> session_id)
        : file_(std::move(file)),
          offset_(offset),
          length_(length),
          file_id_(file_id),
          session_id_(std::move(session_id)) {}

    // The planned length, fixed before the read takes place. It was worked out from the file's
    // size at that time.
    std::uint32_t length() const noexcept override { return length_; }

    // Runs when the response is encoded, after the handler has returned. It may deliver fewer
    // bytes than planned if the file has shrunk meanwhile, so the count returned is the one that
    // holds.
    std::expected<std::size_t, NtStatus> read_into(tessel::core::MutBytes into) const override {
        auto n = confined::read_at(file_->get(), std::as_writable_bytes(into), offset_);
        if (!n) {
            TLOG_WARN(BACKEND_TARGET, "Read failed: file_id={}, error: {}, id: {}", file_id_,
                      n.error().message(), *session_id_);
            return std::unexpected(status_of(n.error()));
        }
        return *n;
    }

  private:
    std::shared_ptr<const platform::OwnedFd> file_;
    std::uint64_t offset_;
    std::uint32_t length_;
    std::uint32_t file_id_;
    // Shared like the descriptor, so a failure can still be logged with the session id even if the
    // backend is gone by then.
    std::shared_ptr<const std::string> session_id_;
};

}  // namespace

// The request handlers, with access to the backend's state.
struct DriveBackend::Handlers {
    // A Handlers object lives for a single request and owns nothing; lasting state stays in the
    // backend.
    DriveBackend& b;

    const std::string& id() const { return *b.session_id_; }

    // --- create ---------------------------------------------------------------------------

    SvcMessages create(const rdpdr::DeviceCreateRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(rdpdr::DeviceCreateResponse{answer(req.header, status), 0, 0});
        };
        // Looked up anew on each create, so a drive that is no longer mounted is refused here.
        // Entries already open keep their own hold on the root.
        auto root_path = b.registry_->root_for_device(req.header.device_id);
        if (!root_path) {
            b.roots_.erase(req.header.device_id);  // an unmounted drive's folder is let go
            TLOG_WARN(BACKEND_TARGET, "Create: unknown device_id={}, id: {}", req.header.device_id,
                      id());
            return fail(NtStatus::STATUS_UNSUCCESSFUL);
        }
        auto resolved = resolve_server_path(*root_path, req.path);
        if (!resolved) return fail(resolved.error());
        auto root = b.open_root(req.header.device_id, root_path);
        if (!root) return fail(status_of(root.error()));
        const confined::ConfinedRoot& r = *root->root;
        const std::string& rel = resolved->relative;

        // The lookup follows links first. If that fails, the second one finds a link whose target
        // is missing or out of reach, which then counts as existing but not as a directory and
        // goes down the file branch.
        auto facts = r.facts(rel, true);
        if (!facts) facts = r.facts(rel, false);
        const bool exists = facts.has_value();
        const std::uint32_t options = req.create_options;
        const bool delete_on_close = (options & FILE_DELETE_ON_CLOSE) != 0;

        // What exists decides the branch, and an option that contradicts it is refused. Only for a
        // path that does not exist does FILE_DIRECTORY_FILE itself choose the directory branch.
        bool directory_branch = false;
        if (exists && facts->is_real_directory()) {
            if (options & FILE_NON_DIRECTORY_FILE) return fail(NtStatus::STATUS_ACCESS_DENIED);
            directory_branch = true;
        } else if (exists) {
            if (options & FILE_DIRECTORY_FILE) return fail(NtStatus::STATUS_NOT_A_DIRECTORY);
        } else {
            directory_branch = (options & FILE_DIRECTORY_FILE) != 0;
        }

        FileEntry entry;
        entry.path = resolved->local;
        entry.relative = rel;
        // The entry shares the opened root, so it goes on working on the same folder after the
        // cached root for the device is replaced or dropped.
        entry.root = root->root;
        entry.device_id = req.header.device_id;
        entry.delete_on_close = delete_on_close;
        // Tells the server what was done with the path; the branches below set it per disposition.
        std::uint8_t information = 0;

        if (directory_branch) {
            const std::uint32_t disposition = req.create_disposition;
            // An existing folder is just registered, and no descriptor is opened for it. That is
            // why directory entries have no `file`, and why the read and write handlers refuse
            // them.
            if ((disposition == FILE_OPEN || disposition == FILE_OPEN_IF) && exists) {
                information = 1;
            } else if (disposition == FILE_OPEN) {
                return fail(NtStatus::STATUS_NO_SUCH_FILE);
            } else if (disposition == FILE_OPEN_IF) {
                // FILE_OPEN_IF goes through make_directories, while FILE_CREATE below uses
                // make_directory for the one named folder.
                if (auto made = r.make_directories(rel); !made)
                    return fail(status_of(made.error()));
            } else if (disposition == FILE_CREATE) {
                if (auto made = r.make_directory(rel); !made) return fail(status_of(made.error()));
            } else {
                return fail(NtStatus::STATUS_NOT_SUPPORTED);
            }
            entry.is_directory = true;
        } else {
            // Each disposition opens for writing where it creates or truncates; beyond that
            // the handle gets the access the server asked for, so a file kept by FILE_OPEN
            // can be written (and a new one read back) through the handle it was given.
            const std::uint32_t access = req.desired_access;
            const bool maximum = (access & MAXIMUM_ALLOWED) != 0;
            const bool wants_read = (access & READ_ACCESS) != 0 || maximum;
            // Leaves MAXIMUM_ALLOWED out, unlike wants_read: the retry further down may drop write
            // access only if the server did not ask for it by name.
            const bool wants_write = (access & WRITE_ACCESS) != 0;
            confined::OpenMode mode;
            bool opens_only = false;  // neither creates nor truncates
            switch (req.create_disposition) {
                case FILE_SUPERSEDE:
                case FILE_OVERWRITE_IF:
                    mode = {.write = true, .create = true, .truncate = true};
                    information = req.create_disposition == FILE_SUPERSEDE ? 0 : 3;
                    break;
                case FILE_CREATE:
                    // Exclusive, so an existing file is not taken over by a request that must make
                    // a new one.
                    mode = {.write = true, .exclusive = true};
                    information = 0;
                    break;
                case FILE_OPEN_IF:
                    mode = {.read = true, .write = true, .create = true};
                    information = 1;
                    break;
                case FILE_OVERWRITE:
                    // Without `create`: the file has to exist already, which is what sets this
                    // case apart from FILE_OVERWRITE_IF.
                    mode = {.write = true, .truncate = true};
                    information = 3;
                    break;
                default:  // FILE_OPEN and unknown dispositions: nothing made, nothing cut
                    mode = {.write = wants_write || maximum};
                    information = 1;
                    opens_only = true;
                    break;
            }
            // Makes sure the mode holds at least one of read and write. FILE_OPEN with only
            // attribute access asks for neither, and gets a read handle; FILE_CREATE with
            // GENERIC_WRITE alone stays write-only.
            mode.read = mode.read || wants_read || !mode.write;
            auto fd = r.open_file(rel, mode);
            // MAXIMUM_ALLOWED of a file this process may only read: the read-only handle.
            if (!fd && opens_only && maximum && !wants_write &&
                fd.error().fault() == confined::Fault::AccessDenied) {
                // For example, FILE_OPEN with MAXIMUM_ALLOWED on a read-only file first tries read
                // and write, is denied, and succeeds here with reading alone. With GENERIC_WRITE
                // also set there is no second try, and the server sees the denial.
                mode.write = false;
                fd = r.open_file(rel, mode);
            }
            if (!fd) return fail(status_of(fd.error()));
            // Held by shared pointer because a planned in-place read keeps the descriptor alive
            // beyond the entry's removal from the table.
            entry.file = std::make_shared<const platform::OwnedFd>(std::move(*fd));
            // Recorded after the possible retry, so it tells what the handle can really do.
            // set_end_of_file relies on it.
            entry.writable = mode.write;
        }

        // Both are copied out before the entry is moved into the table, since the warning below
        // still needs them if the insert fails.
        const bool is_directory = entry.is_directory;
        const auto local = entry.path;
        auto file_id = b.file_table_.insert(std::move(entry));
        if (!file_id) {
            TLOG_WARN(BACKEND_TARGET, "FileTable full — cannot open {} {}, id: {}",
                      is_directory ? "directory" : "file", quoted(local), id());
            return fail(NtStatus::STATUS_UNSUCCESSFUL);
        }
        return one(rdpdr::DeviceCreateResponse{answer(req.header, NtStatus::STATUS_SUCCESS),
                                               *file_id, information});
    }

    // --- close, read, write ---------------------------------------------------------------

    SvcMessages close(const rdpdr::DeviceCloseRequest& req) {
        // The entry leaves the table first, so its id is no longer valid whatever happens next. An
        // unknown id and a failed deletion are both answered with success; the failed deletion is
        // logged.
        if (auto entry = b.file_table_.remove(req.header.file_id);
            entry && entry->delete_on_close) {
            // Deleted while its descriptor is still open, as the server asked.
            if (auto removed = entry->root->remove(entry->relative, entry->is_directory);
                !removed) {
                TLOG_WARN(BACKEND_TARGET, "Delete-on-close failed for {}: {}, id: {}",
                          quoted(entry->path), removed.error().message(), id());
            }
        }
        return one(rdpdr::DeviceCloseResponse{answer(req.header, NtStatus::STATUS_SUCCESS)});
    }

    // Two ways to answer: large reads are planned here and carried out while the response is
    // encoded, the others are read at once into a buffer of their own.
    SvcMessages read(const rdpdr::DeviceReadRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(rdpdr::DeviceReadResponse{answer(req.header, status), {}, nullptr});
        };
        const FileEntry* entry = b.file_table_.get(req.header.file_id);
        if (!entry) return fail(NtStatus::STATUS_UNSUCCESSFUL);
        auto failed = [&](const std::string& error, NtStatus status) {
            TLOG_WARN(BACKEND_TARGET, "Read failed: file_id={}, error: {}, id: {}",
                      req.header.file_id, error, id());
            return fail(status);
        };
        // Directory entries have no descriptor and end up here.
        if (!entry->file)
            return failed("file not opened for reading", NtStatus::STATUS_UNSUCCESSFUL);
        // Checked before the buffer below is allocated, so the server's length field cannot make
        // it larger than MAX_READ_LENGTH.
        if (req.length > MAX_READ_LENGTH) {
            TLOG_WARN(FILE_TABLE_TARGET,
                      "Rejecting oversized read request: {} bytes ({:.1f} MB), path={}", req.length,
                      static_cast<double>(req.length) / 1'048'576.0, quoted(entry->path));
            return failed(fmt::format("read request too large: {} bytes (max {})", req.length,
                                      MAX_READ_LENGTH),
                          NtStatus::STATUS_UNSUCCESSFUL);
        }
        // The planned read gets a share of the descriptor and not a pointer to the entry, because
        // the entry may be closed before the response is encoded.
        if (auto planned = in_place_length(*entry->file, req)) {
            return one(rdpdr::DeviceReadResponse{
                answer(req.header, NtStatus::STATUS_SUCCESS),
                {},
                std::make_shared<const FileReadInPlace>(entry->file, req.offset, *planned,
                                                        req.header.file_id, b.session_id_)});
        }
        rdpdr::ReadBuffer data(req.length);  // not zeroed: the read fills it
        auto n = confined::read_at(entry->file->get(), std::as_writable_bytes(std::span(data)),
                                   req.offset);
        if (!n) return failed(n.error().message(), status_of(n.error()));
        // Cuts the buffer to what was read. This is needed for correctness, as the bytes behind it
        // were never set. A read at the end of the file gives an empty success.
        data.resize(*n);
        return one(rdpdr::DeviceReadResponse{answer(req.header, NtStatus::STATUS_SUCCESS),
                                             std::move(data), nullptr});
    }

    // The length of a read worth doing while its response is encoded: what the file holds at
    // the offset, at most the length asked, when that is large. Nothing (read now, into a
    // buffer of its own) for a small read, a read at or past the end, and a file whose size
    // says nothing of its content (a pipe or a device reports 0).
    static std::optional<std::uint32_t> in_place_length(const platform::OwnedFd& file,
                                                        const rdpdr::DeviceReadRequest& req) {
        // Tested first so that small reads do not pay for the stat at all.
        if (req.length < IN_PLACE_READ_MIN) return std::nullopt;
        auto facts = confined::facts_of_fd(file.get());
        // Besides catching reads at or past the end, this keeps the unsigned subtraction below
        // from wrapping.
        if (!facts || facts->size <= req.offset) return std::nullopt;
        // A request for 1,048,576 bytes at offset 20,000 of a 100,000-byte file gives 80,000,
        // which is planned. At offset 50,000 only 50,000 remain, less than the 65,536 needed, so
        // that read is done at once.
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(req.length, facts->size - req.offset));
        if (n < IN_PLACE_READ_MIN) return std::nullopt;
        return n;
    }

    SvcMessages write(const rdpdr::DeviceWriteRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(rdpdr::DeviceWriteResponse{answer(req.header, status), 0});
        };
        const FileEntry* entry = b.file_table_.get(req.header.file_id);
        if (!entry) return fail(NtStatus::STATUS_UNSUCCESSFUL);
        auto failed = [&](const std::string& error, NtStatus status) {
            TLOG_WARN(BACKEND_TARGET, "Write failed: file_id={}, error: {}, id: {}",
                      req.header.file_id, error, id());
            return fail(status);
        };
        if (!entry->file)
            return failed("file not opened for writing", NtStatus::STATUS_UNSUCCESSFUL);
        // An empty write skips the file and succeeds with length 0.
        if (!req.write_data.empty()) {
            auto written = confined::write_at(entry->file->get(),
                                              std::as_bytes(std::span(req.write_data)), req.offset);
            if (!written) return failed(written.error().message(), status_of(written.error()));
        }
        // Answers with the length of the request, so a success from write_at has to mean that all
        // of it was written.
        return one(rdpdr::DeviceWriteResponse{answer(req.header, NtStatus::STATUS_SUCCESS),
                                              static_cast<std::uint32_t>(req.write_data.size())});
    }

    // --- information ----------------------------------------------------------------------

    SvcMessages query_information(const rdpdr::ServerDriveQueryInformationRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(rdpdr::ClientDriveQueryInformationResponse{answer(req.header, status), {}});
        };
        const FileEntry* entry = b.file_table_.get(req.header.file_id);
        if (!entry) return fail(NtStatus::STATUS_UNSUCCESSFUL);
        // Read afresh by path on each query, not from the descriptor, so the answer shows the
        // present state and also works for folders, which have no descriptor.
        auto facts = reported_facts(*entry->root, entry->relative);
        if (!facts) return fail(status_of(facts.error()));
        const auto& f = facts->facts;
        std::optional<rdpdr::FileInformationClass> payload;
        using L = rdpdr::FileInformationClassLevel;
        switch (req.file_info_class_lvl) {
            case L::FileBasicInformation:
                // The last write time is sent twice, the second time as the change time.
                payload = rdpdr::FileBasicInformation{f.creation, f.last_access, f.last_write,
                                                      f.last_write, facts->attributes};
                break;
            case L::FileStandardInformation:
                // The file size serves both as allocation size and as end of file, and the link
                // count is always given as 1.
                payload = rdpdr::FileStandardInformation{
                    static_cast<std::int64_t>(f.size), static_cast<std::int64_t>(f.size), 1, false,
                    (facts->attributes & REPORTED_DIRECTORY) != 0};
                break;
            case L::FileAttributeTagInformation:
                // The tag is set only for links, matching the reparse-point bit in the attributes;
                // anything else gets 0.
                payload = rdpdr::FileAttributeTagInformation{
                    facts->attributes, facts->is_link ? confined::kReparseTagSymlink : 0};
                break;
            default:
                return fail(NtStatus::STATUS_NOT_SUPPORTED);
        }
        return one(rdpdr::ClientDriveQueryInformationResponse{
            answer(req.header, NtStatus::STATUS_SUCCESS), std::move(payload)});
    }

    SvcMessages query_volume(const rdpdr::ServerDriveQueryVolumeInformationRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(
                rdpdr::ClientDriveQueryVolumeInformationResponse{answer(req.header, status), {}});
        };
        const FileEntry* entry = b.file_table_.get(req.header.file_id);
        if (!entry) return fail(NtStatus::STATUS_UNSUCCESSFUL);
        // A lambda so that the volume is asked for its sizes only by the two levels that report
        // them; the fixed answers cannot fail because of it.
        auto sizes = [&]() -> std::optional<confined::VolumeSizes> {
            auto s = entry->root->volume_sizes();
            if (s) return *s;
            // No invented sizes: the server is told the query failed.
            TLOG_WARN(BACKEND_TARGET, "get_disk_sizes: statvfs failed for {}: {}, id: {}",
                      quoted(entry->path), s.error().message(), id());
            return std::nullopt;
        };
        using L = rdpdr::FileSystemInformationClassLevel;
        std::optional<rdpdr::FileSystemInformationClass> payload;
        switch (req.fs_info_class_lvl) {
            case L::FileFsVolumeInformation:
                payload = rdpdr::FileFsVolumeInformation{b.volume_created_, VOLUME_SERIAL, false,
                                                         std::string(VOLUME_LABEL)};
                break;
            case L::FileFsSizeInformation: {
                auto s = sizes();
                if (!s) return fail(NtStatus::STATUS_UNSUCCESSFUL);
                // Whole units, rounded down: 1,000,000 bytes are reported as 244 units of 4096.
                payload = rdpdr::FileFsSizeInformation{
                    static_cast<std::int64_t>(s->total / BYTES_PER_UNIT),
                    static_cast<std::int64_t>(s->available / BYTES_PER_UNIT), SECTORS_PER_UNIT,
                    BYTES_PER_SECTOR};
                break;
            }
            case L::FileFsDeviceInformation:
                payload = rdpdr::FileFsDeviceInformation{FILE_DEVICE_DISK, FILE_REMOTE_DEVICE};
                break;
            case L::FileFsAttributeInformation:
                payload = rdpdr::FileFsAttributeInformation{
                    FILE_SYSTEM_ATTRIBUTES, MAX_COMPONENT_LENGTH, std::string(FILE_SYSTEM_NAME)};
                break;
            case L::FileFsFullSizeInformation: {
                auto s = sizes();
                if (!s) return fail(NtStatus::STATUS_UNSUCCESSFUL);
                const auto available = static_cast<std::int64_t>(s->available / BYTES_PER_UNIT);
                // The available figure is sent in both free-space fields, the caller's share and
                // the volume's, so no difference between them is reported.
                payload = rdpdr::FileFsFullSizeInformation{
                    static_cast<std::int64_t>(s->total / BYTES_PER_UNIT), available, available,
                    SECTORS_PER_UNIT, BYTES_PER_SECTOR};
                break;
            }
            default:
                return fail(NtStatus::STATUS_NOT_SUPPORTED);
        }
        return one(rdpdr::ClientDriveQueryVolumeInformationResponse{
            answer(req.header, NtStatus::STATUS_SUCCESS), std::move(payload)});
    }

    // --- set information ------------------------------------------------------------------

    NtStatus set_times(FileEntry& entry, const rdpdr::FileBasicInformation& info) {
        const auto access = settable_time(info.last_access_time);
        const auto write = settable_time(info.last_write_time);
        // Returns before anything is opened, so a request that changes nothing succeeds even where
        // the file could not be opened.
        if (!access && !write) return NtStatus::STATUS_SUCCESS;
        int fd = entry.file ? entry.file->get() : -1;
        // Owns the temporary descriptor while `fd` refers to it, so it must be declared outside
        // the block that opens it and live until the call below is done.
        platform::OwnedFd opened;
        if (fd < 0) {
            auto o = entry.is_directory ? entry.root->open_directory(entry.relative)
                                        : entry.root->open_file(entry.relative, {.read = true});
            if (!o) return status_of(o.error());
            opened = std::move(*o);
            fd = opened.get();
        }
        if (auto set = confined::set_times(fd, access, write); !set) return status_of(set.error());
        return NtStatus::STATUS_SUCCESS;
    }

    // Serves both end-of-file and allocation requests. With only_shrink false the size is set as
    // given, longer or shorter; with true the file is never made longer.
    NtStatus set_end_of_file(FileEntry& entry, std::int64_t size, bool only_shrink) {
        // Has to come before the casts to unsigned below, which would turn -1 into an enormous
        // size.
        if (size < 0) return NtStatus::STATUS_UNSUCCESSFUL;
        // A file opened without write access is not cut short behind its handle's back: the
        // server would then lose the content it can no longer write through that handle.
        if (entry.file && !entry.writable) return NtStatus::STATUS_ACCESS_DENIED;
        int fd = entry.file ? entry.file->get() : -1;
        platform::OwnedFd opened;
        if (fd < 0) {
            auto o = entry.root->open_file(entry.relative, {.write = true});
            if (!o) return status_of(o.error());
            opened = std::move(*o);
            fd = opened.get();
        }
        if (only_shrink) {
            // An allocation at or above the end of file changes nothing here.
            auto facts = confined::facts_of_fd(fd);
            if (!facts) return status_of(facts.error());
            // For a file of 5000 bytes, an allocation of 8192 leaves it alone, while one of 4096
            // cuts it to 4096.
            if (static_cast<std::uint64_t>(size) >= facts->size) return NtStatus::STATUS_SUCCESS;
        }
        if (auto set = confined::set_size(fd, static_cast<std::uint64_t>(size)); !set)
            return status_of(set.error());
        return NtStatus::STATUS_SUCCESS;
    }

    // The new name is a server path like the one in create and goes through the same resolution
    // before the root sees it. The drive must still be mounted for that.
    NtStatus rename(FileEntry& entry, const rdpdr::FileRenameInformation& info) {
        auto root_path = b.registry_->root_for_device(entry.device_id);
        if (!root_path) return NtStatus::STATUS_UNSUCCESSFUL;
        auto target = resolve_server_path(*root_path, info.file_name);
        if (!target) return target.error();
        if (auto moved =
                entry.root->rename(entry.relative, target->relative, info.replace_if_exists);
            !moved)
            return status_of(moved.error());
        // Changed only after the move has succeeded. From here on queries, time changes and
        // delete-on-close, which work by path, act on the new name.
        entry.path = std::move(target->local);
        entry.relative = std::move(target->relative);
        return NtStatus::STATUS_SUCCESS;
    }

    // A folder that still holds entries cannot be deleted: the server is told now, as it
    // expects, instead of seeing success while the close later keeps the folder.
    NtStatus mark_for_deletion(FileEntry& entry, bool delete_pending) {
        // Files need no check, and neither does a request that withdraws the deletion; that one
        // just clears the flag.
        if (delete_pending && entry.is_directory) {
            auto listing = entry.root->list(entry.relative);
            if (!listing) return status_of(listing.error());
            while (auto next = listing->next()) {
                if (!*next) return status_of(next->error());
                const std::string& name = (*next)->name;
                // One real entry is enough, so the listing stops there. The two dot names are
                // present in an empty folder too and do not count.
                if (name != "." && name != "..") return NtStatus::STATUS_DIRECTORY_NOT_EMPTY;
            }
        }
        // Nothing is deleted yet: close acts on this flag. It also overrides what
        // FILE_DELETE_ON_CLOSE set at create.
        entry.delete_on_close = delete_pending;
        return NtStatus::STATUS_SUCCESS;
    }

    std::expected<SvcMessages, tessel::core::PduError> set_information(
        const rdpdr::ServerDriveSetInformationRequest& req) {
        NtStatus status = NtStatus::STATUS_UNSUCCESSFUL;
        // Mutable access, because renames and disposition requests change the entry itself.
        FileEntry* entry = b.file_table_.get_mut(req.header.file_id);
        const auto& buffer = req.set_buffer;
        // The null test has to stay first in the chain, as the branches after it dereference the
        // entry.
        if (!entry) {
            status = NtStatus::STATUS_UNSUCCESSFUL;
        } else if (const auto* basic = buffer.get_if<rdpdr::FileBasicInformation>()) {
            status = set_times(*entry, *basic);
        } else if (const auto* eof = buffer.get_if<rdpdr::FileEndOfFileInformation>()) {
            status = set_end_of_file(*entry, eof->end_of_file, false);
        } else if (const auto* alloc = buffer.get_if<rdpdr::FileAllocationInformation>()) {
            status = set_end_of_file(*entry, alloc->allocation_size, true);
        } else if (const auto* disp = buffer.get_if<rdpdr::FileDispositionInformation>()) {
            status = mark_for_deletion(*entry, disp->delete_pending);
        } else if (const auto* ren = buffer.get_if<rdpdr::FileRenameInformation>()) {
            status = rename(*entry, *ren);
        } else {
            status = NtStatus::STATUS_NOT_SUPPORTED;
        }
        // Building the response can itself fail. That goes back as a PduError, whereas a file
        // operation that failed is an ordinary answer carrying its status.
        auto response = rdpdr::ClientDriveSetInformationResponse::answering(req, status);
        if (!response) {
            return std::unexpected(tessel::core::PduError::encode(
                "ClientDriveSetInformationResponse", std::move(response).error()));
        }
        return one(*response);
    }

    // --- directory listing ----------------------------------------------------------------

    SvcMessages query_directory(const rdpdr::ServerDriveQueryDirectoryRequest& req) {
        auto fail = [&](NtStatus status) {
            return one(rdpdr::ClientDriveQueryDirectoryResponse{answer(req.header, status), {}});
        };
        FileEntry* entry = b.file_table_.get_mut(req.header.file_id);
        if (!entry) return fail(NtStatus::STATUS_UNSUCCESSFUL);
        // An entry opened as a file may turn out to be a folder by now. Marking it also steers
        // later requests, such as the removal in close and the check before a deletion. The mark
        // is only ever set here, not taken back.
        if (!entry->is_directory) {
            auto facts = entry->root->facts(entry->relative, true);
            if (facts && facts->is_real_directory()) entry->is_directory = true;
        }
        if (req.initial_query) {
            // The pattern is what follows the last separator: \docs\*.txt gives *.txt. The folder
            // part is ignored, since the entry already knows its directory.
            const auto cut = req.path.find_last_of("\\/");
            std::string pattern = cut == std::string::npos ? req.path : req.path.substr(cut + 1);
            auto listing = entry->root->list(entry->relative);
            if (!listing) return fail(status_of(listing.error()));
            std::optional<std::string> filter;
            // Patterns that match everything leave the filter unset, so the match is skipped. *.*
            // belongs here because in Windows usage it also covers names without a dot.
            if (!pattern.empty() && pattern != "*" && pattern != "*.*") filter = std::move(pattern);
            // Replaces an enumeration still under way, so an initial query always starts over.
            entry->enumeration.emplace(DirectoryEnumeration{
                std::move(*listing), entry->relative, std::move(filter), {}, 0, {}});
        }
        if (!entry->enumeration) {
            TLOG_WARN(BACKEND_TARGET, "Query directory failed: file_id={}, error: {}, id: {}",
                      req.header.file_id, "no active directory enumeration", id());
            return fail(NtStatus::STATUS_UNSUCCESSFUL);
        }
        DirectoryEnumeration& listing = *entry->enumeration;
        for (;;) {
            // The batch is used up before `ended` is consulted, so entries read ahead of an error
            // or the end are still delivered. The loop comes back here after each refill, which
            // may have added nothing but the end.
            if (listing.next == listing.ahead.size()) {
                if (listing.ended) {
                    // `ended` has two levels: unset means there may be more, set but empty means a
                    // normal end, and set with an error means the listing broke off. It stays set,
                    // so further queries get the same answer.
                    if (!*listing.ended) return fail(NtStatus::STATUS_NO_MORE_FILES);
                    return fail(status_of(**listing.ended));
                }
                read_ahead(listing);
                continue;
            }
            // The position moves on before the checks below, so a name skipped by the pattern or
            // for lack of facts is not met again.
            ListedEntry& next = listing.ahead[listing.next++];
            std::string& raw = next.name;
            // The raw name is its own text when it is ASCII, as names mostly are.
            const bool ascii = is_ascii(raw);
            std::string replaced = ascii ? std::string() : name_text(raw);
            const std::string& text = ascii ? raw : replaced;
            if (listing.pattern && !wildcard_match(*listing.pattern, text)) continue;
            auto& own = next.facts;
            if (!own) continue;  // gone since the directory was read
            std::optional<confined::FileFacts> target;
            if (own->is_symlink()) {
                // Uses the raw bytes, not the replaced text, because the lookup must name the file
                // as it is on disk. It also has to come before the name is moved into the
                // response. An empty directory is the root itself and takes no slash.
                const std::string rel =
                    listing.directory.empty() ? raw : listing.directory + "/" + raw;
                // A target that cannot be read is left out, and the link is listed with its own
                // facts, as in reported_facts.
                if (auto t = entry->root->facts(rel, true)) target = *t;
            }
            const Reported r = report(*own, target ? &*target : nullptr);
            // The entry is made inside the message that carries it: a listing answers one
            // entry per request, and each move of the message is a move of the entry.
            SvcMessages out;
            rdpdr::RdpdrPdu pdu{std::in_place_type<rdpdr::ClientDriveQueryDirectoryResponse>,
                                answer(req.header, NtStatus::STATUS_SUCCESS), std::nullopt};
            auto& response = std::get<rdpdr::ClientDriveQueryDirectoryResponse>(pdu.value);
            if (!directory_entry(response.buffer, req.file_info_class_lvl, r,
                                 ascii ? std::move(raw) : std::move(replaced)))
                return fail(NtStatus::STATUS_NOT_SUPPORTED);
            out.emplace_back(std::move(pdu));
            return out;
        }
    }

    // Up to LISTING_BATCH names of the directory with their facts, and the stream's end or
    // error if met on the way. "." and ".." are left out.
    static void read_ahead(DirectoryEnumeration& listing) {
        // Called only when all entries have been handed out, so clearing loses none; the position
        // has to go back to 0 with it.
        listing.ahead.clear();
        listing.next = 0;
        while (listing.ahead.size() < LISTING_BATCH) {
            auto next = listing.listing.next();
            if (!next) {
                // Sets the outer optional and leaves the inner one empty, the mark for an end
                // without error.
                listing.ended.emplace(std::nullopt);
                return;
            }
            if (!*next) {
                listing.ended.emplace(std::move(next->error()));
                return;
            }
            std::string& raw = (*next)->name;
            if (is_dot_or_dot_dot(raw)) continue;
            // Has to run before the name is moved away on the next line. A failure is stored with
            // the entry, and query_directory then skips that one name instead of ending the
            // listing.
            auto facts = listing.listing.facts_of(raw);
            listing.ahead.emplace_back(std::move(raw), std::move(facts));
        }
    }

    // The entry in the record of `level`, made in place in `out` from its fields (built
    // field by field where it stays: a value-initialised record would be zeroed whole
    // first); false for a level that has no such record.
    static bool directory_entry(std::optional<rdpdr::FileInformationClass>& out,
                                rdpdr::FileInformationClassLevel level, const Reported& r,
                                std::string&& name) {
        const auto& f = r.facts;
        const auto size = static_cast<std::int64_t>(f.size);
        // Each answer carries a single entry, so there is no next one to point to.
        constexpr std::uint32_t next_entry_offset = 0, file_index = 0, ea_size = 0;
        using L = rdpdr::FileInformationClassLevel;
        switch (level) {
            case L::FileDirectoryInformation:
                // As in the information query, the last write time doubles as change time and the
                // size as allocation size. The arguments go by position, and several neighbours
                // share a type, so a swap would compile unnoticed.
                out.emplace(std::in_place_type<rdpdr::FileDirectoryInformation>, next_entry_offset,
                            file_index, f.creation, f.last_access, f.last_write, f.last_write, size,
                            size, r.attributes, std::move(name));
                return true;
            case L::FileFullDirectoryInformation:
                out.emplace(std::in_place_type<rdpdr::FileFullDirectoryInformation>,
                            next_entry_offset, file_index, f.creation, f.last_access, f.last_write,
                            f.last_write, size, size, r.attributes, ea_size, std::move(name));
                return true;
            case L::FileBothDirectoryInformation:
                // The 8.3 short name is sent as absent: length 0 and a zeroed 24-byte field.
                out.emplace(std::in_place_type<rdpdr::FileBothDirectoryInformation>,
                            next_entry_offset, file_index, f.creation, f.last_access, f.last_write,
                            f.last_write, size, size, r.attributes, ea_size, std::uint8_t{0},
                            std::array<std::uint8_t, 24>{}, std::move(name));
                return true;
            case L::FileNamesInformation:
                out.emplace(std::in_place_type<rdpdr::FileNamesInformation>, next_entry_offset,
                            file_index, std::move(name));
                return true;
            // `name` has not been moved from on this path, and `out` stays as it was; the caller
            // answers STATUS_NOT_SUPPORTED.
            default:
                return false;
        }
    }
};

DriveBackend::DriveBackend(std::string session_id, std::shared_ptr<DriveRegistry> registry)
    : session_id_(std::make_shared<const std::string>(std::move(session_id))),
      registry_(std::move(registry)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // File times count in units of 100 ns, so nanoseconds are divided by 100 (one second gives
    // 10,000,000 ticks) and then shifted from the Unix epoch. The value is taken once, so the
    // volume's creation time stays the same for the life of the backend.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 +
                       confined::kUnixEpochTicks;
    volume_created_ = std::max<std::int64_t>(ticks, MIN_REPORTED_TIME);
}

std::expected<DriveBackend::OpenRoot, confined::FileError> DriveBackend::open_root(
    std::uint32_t device_id, const std::shared_ptr<const std::filesystem::path>& path) {
    // Compares the pointers, not the text of the paths: the cached root is reused only while the
    // registry hands out the same path object. A new one under the same device id makes the root
    // be opened again.
    if (auto it = roots_.find(device_id); it != roots_.end() && it->second.path == path)
        return it->second;
    auto opened = confined::ConfinedRoot::open(*path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    OpenRoot root{path, std::make_shared<const confined::ConfinedRoot>(std::move(*opened))};
    // Replaces the cached root without closing the old one for those who still use it; open
    // entries share ownership, and it goes away with the last of them.
    roots_.insert_or_assign(device_id, root);
    return root;
}

std::expected<void, tessel::core::PduError> DriveBackend::handle_device_announce_response(
    const rdpdr::ServerDeviceAnnounceResponse& response) {
    registry_->complete_mount(response.device_id, response.result_code,
                              rdpdr::to_string(static_cast<NtStatus>(response.result_code)),
                              *session_id_);
    // A non-zero result means the server did not accept the device, so a root cached under its id
    // is dropped as well.
    if (response.result_code != 0) roots_.erase(response.device_id);
    return {};
}

// Accepts the call and does nothing; the backend answers drive requests only.
std::expected<void, tessel::core::PduError> DriveBackend::handle_smartcard_call(
    const rdpdr::DeviceControlRequest<rdpdr::ScardIoCtlCode>&, const rdpdr::ScardCall&) {
    return {};
}

std::expected<SvcMessages, tessel::core::PduError> DriveBackend::handle_drive_io_request(
    rdpdr::ServerDriveIoRequest&& request) {
    Handlers h{*this};
    // Picks the handler at compile time by the request's type. Most handlers return plain messages
    // that convert to the expected result; set_information can also return an error.
    return std::visit(
        [&](auto& req) -> std::expected<SvcMessages, tessel::core::PduError> {
            using T = std::decay_t<decltype(req)>;
            if constexpr (std::is_same_v<T, rdpdr::DeviceCreateRequest>) {
                return h.create(req);
            } else if constexpr (std::is_same_v<T, rdpdr::DeviceCloseRequest>) {
                return h.close(req);
            } else if constexpr (std::is_same_v<T, rdpdr::DeviceReadRequest>) {
                return h.read(req);
            } else if constexpr (std::is_same_v<T, rdpdr::DeviceWriteRequest>) {
                return h.write(req);
            } else if constexpr (std::is_same_v<T, rdpdr::ServerDriveQueryInformationRequest>) {
                return h.query_information(req);
            } else if constexpr (std::is_same_v<T, rdpdr::ServerDriveSetInformationRequest>) {
                return h.set_information(req);
            } else if constexpr (std::is_same_v<T,
                                                rdpdr::ServerDriveQueryVolumeInformationRequest>) {
                return h.query_volume(req);
            } else if constexpr (std::is_same_v<T, rdpdr::ServerDriveQueryDirectoryRequest>) {
                return h.query_directory(req);
            } else if constexpr (std::is_same_v<T,
                                                rdpdr::ServerDriveNotifyChangeDirectoryRequest>) {
                // Never completed: change notification is not offered.
                return SvcMessages{};
            } else if constexpr (std::is_same_v<T, rdpdr::DeviceControlRequest<std::uint32_t>>) {
                // Control codes are not examined: each such request is answered as successful,
                // with no output data.
                return one(rdpdr::DeviceControlResponse{
                    answer(req.header, NtStatus::STATUS_SUCCESS), nullptr});
            } else {
                // Holds the chain complete: if a new request type joins the variant without a
                // branch above, this stops the build instead of letting it be answered as a lock
                // request.
                static_assert(std::is_same_v<T, rdpdr::ServerDriveLockControlRequest>);
                // Every lock is granted; the answer names the request so it completes.
                return one(rdpdr::ClientDriveLockControlResponse{
                    answer(req.header, NtStatus::STATUS_SUCCESS)});
            }
        },
        request.value);
}

std::string DriveBackend::debug_string() const {
    return fmt::format("DriveBackend {{ registry: {} mounts }}", registry_->mount_count());
}

}  // namespace tolvarin::rdp::drive
