// The folder facilities' one error (fs_error.hpp).
#include "platform/fs_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace tolvarin::platform::fs {

namespace {

// What a kind means to a Windows peer. Every errno's fault is its kind's, so a fault the errno
// does not carry (a refused resolution is AccessDenied) is kept by giving the error the kind
// that carries it (kind_of_fault).
Fault fault_of_kind(ErrorKind kind) noexcept {
    switch (kind) {
        // A path that runs through a plain file (ENOTDIR) leads to nothing, so the peer hears the
        // same as for a missing entry.
        case ErrorKind::NotFound:
        case ErrorKind::NotADirectory:
            return Fault::NotFound;
        // A write refused because the file system is read-only reads as a refusal of access,
        // though the kind keeps the two apart for the message.
        case ErrorKind::PermissionDenied:
        case ErrorKind::ReadOnlyFilesystem:
            return Fault::AccessDenied;
        case ErrorKind::AlreadyExists:
            return Fault::AlreadyExists;
        case ErrorKind::DirectoryNotEmpty:
            return Fault::DirectoryNotEmpty;
        // Kinds such as StorageFull, IsADirectory or FilesystemLoop have no closer meaning here. A
        // kind added to the enum lands here too until it gets a case.
        default:
            return Fault::Other;
    }
}

// The way back from a fault to one kind that stands for it: fault_of_kind(kind_of_fault(f)) gives
// f again for each fault, and of_step relies on that. The other direction loses detail:
// ReadOnlyFilesystem becomes AccessDenied, which comes back as PermissionDenied.
ErrorKind kind_of_fault(Fault fault) noexcept {
    switch (fault) {
        case Fault::NotFound:
            return ErrorKind::NotFound;
        case Fault::AccessDenied:
            return ErrorKind::PermissionDenied;
        case Fault::AlreadyExists:
            return ErrorKind::AlreadyExists;
        case Fault::DirectoryNotEmpty:
            return ErrorKind::DirectoryNotEmpty;
        case Fault::Other:
            break;
    }
    return ErrorKind::Other;
}

// Indexed by the numeric value of ErrorKind, so the texts must stand in the order of the
// enumerators: NotFound is 0, AlreadyExists is 12, Uncategorized is 41. Two swapped texts compile
// without complaint, and a text too few leaves an empty view at the end.
constexpr std::array<std::string_view, kErrorKindCount> kKindTexts = {
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "not a directory",
    "is a directory",
    "directory not empty",
    "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)",
    "stale network file handle",
    "invalid input parameter",
    "invalid data",
    "timed out",
    "write zero",
    "no storage space",
    "seek on unseekable file",
    "quota exceeded",
    "file too large",
    "resource busy",
    "executable file busy",
    "deadlock",
    "cross-device link or rename",
    "too many links",
    "invalid filename",
    "argument list too long",
    "operation interrupted",
    "unsupported",
    "unexpected end of file",
    "out of memory",
    "in progress",
    "other error",
    "uncategorized error",
};
// Ties the count to the last enumerator: 41 + 1 == 42. A kind inserted before Uncategorized breaks
// the build until kErrorKindCount is raised, but this neither counts the texts nor notices a kind
// added after Uncategorized.
static_assert(static_cast<std::size_t>(ErrorKind::Uncategorized) + 1 == kErrorKindCount);

}  // namespace

// The index is not checked, so `kind` must be one of the named enumerators. The view refers to a
// string literal and stays valid for the whole run.
std::string_view kind_text(ErrorKind kind) {
    return kKindTexts[static_cast<std::size_t>(kind)];
}

// EACCES and EPERM share a kind; the other cases have one each. InvalidData, WriteZero,
// UnexpectedEof and Other never come from an errno here, so an error carries them only when a
// caller names the kind or a fault leads to Other.
ErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case ECONNRESET:
            return ErrorKind::ConnectionReset;
        case EHOSTUNREACH:
            return ErrorKind::HostUnreachable;
        case ENETUNREACH:
            return ErrorKind::NetworkUnreachable;
        case ECONNABORTED:
            return ErrorKind::ConnectionAborted;
        case ENOTCONN:
            return ErrorKind::NotConnected;
        case EADDRINUSE:
            return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return ErrorKind::AddrNotAvailable;
        case ENETDOWN:
            return ErrorKind::NetworkDown;
        case EPIPE:
            return ErrorKind::BrokenPipe;
        case EEXIST:
            return ErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value, so it is covered here and a second label for it
        // would not compile.
        case EAGAIN:
            return ErrorKind::WouldBlock;
        case ENOTDIR:
            return ErrorKind::NotADirectory;
        case EISDIR:
            return ErrorKind::IsADirectory;
        case ENOTEMPTY:
            return ErrorKind::DirectoryNotEmpty;
        case EROFS:
            return ErrorKind::ReadOnlyFilesystem;
        case ELOOP:
            return ErrorKind::FilesystemLoop;
        case ESTALE:
            return ErrorKind::StaleNetworkFileHandle;
        case EINVAL:
            return ErrorKind::InvalidInput;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case ENOSPC:
            return ErrorKind::StorageFull;
        case ESPIPE:
            return ErrorKind::NotSeekable;
        case EDQUOT:
            return ErrorKind::FilesystemQuotaExceeded;
        case EFBIG:
            return ErrorKind::FileTooLarge;
        case EBUSY:
            return ErrorKind::ResourceBusy;
        case ETXTBSY:
            return ErrorKind::ExecutableFileBusy;
        case EDEADLK:
            return ErrorKind::Deadlock;
        case EXDEV:
            return ErrorKind::CrossesDevices;
        case EMLINK:
            return ErrorKind::TooManyLinks;
        case ENAMETOOLONG:
            return ErrorKind::InvalidFilename;
        case E2BIG:
            return ErrorKind::ArgumentListTooLong;
        case EINTR:
            return ErrorKind::Interrupted;
        case ENOSYS:
            return ErrorKind::Unsupported;
        case ENOMEM:
            return ErrorKind::OutOfMemory;
        case EINPROGRESS:
            return ErrorKind::InProgress;
        // EIO, EBADF and also 0 end here. Their fault is then Other, unless of_step is given a
        // more exact one.
        default:
            return ErrorKind::Uncategorized;
    }
}

// The text stays empty because message() words the error from the code. That needs a code other
// than 0: with 0, message() would take the empty text.
FsError FsError::from_errno(int code) {
    return {kind_of_errno(code), code, {}, {}};
}

// The code 0 is what makes message() use `text` instead of asking strerror.
FsError FsError::custom(ErrorKind kind, std::string text) {
    return {kind, 0, std::move(text), {}};
}

FsError FsError::of_step(std::string operation, int code) {
    FsError e = from_errno(code);
    e.operation = std::move(operation);
    return e;
}

// The code is kept whatever happens to the kind, so the message still shows the real errno. EXDEV
// with AccessDenied: the errno alone means Other, so the kind changes from CrossesDevices to
// PermissionDenied. EROFS with AccessDenied: the errno already means that, so the more exact
// ReadOnlyFilesystem stays.
FsError FsError::of_step(std::string operation, int code, Fault fault) {
    FsError e = of_step(std::move(operation), code);
    // Only a meaning the errno does not carry changes the kind (see fault_of_kind).
    if (fault != fault_of_errno(code)) e.kind = kind_of_fault(fault);
    return e;
}

// The kind has no part in the text, so a kind changed by of_step does not show here.
// of_step("openat2 a/b", ENOENT) reads "openat2 a/b: No such file or directory (os error 2)".
std::string FsError::message() const {
    std::string base =
        code == 0 ? text
                  : std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
    if (operation.empty()) return base;
    return operation + ": " + base;
}

// Taken from the kind and not from the code, which is how a fault given to of_step comes out again
// here.
Fault FsError::fault() const noexcept {
    return fault_of_kind(kind);
}

// Goes by way of the kind, so both tables above stay the single source: EROFS gives
// ReadOnlyFilesystem, and that gives AccessDenied.
Fault fault_of_errno(int code) noexcept {
    return fault_of_kind(kind_of_errno(code));
}

}  // namespace tolvarin::platform::fs
