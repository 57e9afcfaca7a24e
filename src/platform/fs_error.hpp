// The one error of the platform's folder facilities (the local file services, the confined
// folder of a redirected drive, the walks beneath a held directory, the tree removal): what went
// wrong as a kind with its fixed text, the errno or a text of ours, the failed step where the
// facility names it, and what it means to a caller that answers a Windows peer (a Fault).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvarin::platform::fs {

// What went wrong, in the words the messages use (kind_text).
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized,
};
inline constexpr std::size_t kErrorKindCount = 42;

// "entity not found", "permission denied", ... "uncategorized error".
[[nodiscard]] std::string_view kind_text(ErrorKind kind);
// The kind of an errno value; one without a kind of its own is Uncategorized.
[[nodiscard]] ErrorKind kind_of_errno(int code);

// What a failed call means to a caller that answers a Windows peer (the redirected drive).
enum class Fault {
    NotFound,           // ENOENT, ENOTDIR
    AccessDenied,       // EACCES, EPERM, EROFS; a write to a read-only descriptor; a refused
                        // resolution beneath a confined folder (EXDEV, ELOOP)
    AlreadyExists,      // EEXIST
    DirectoryNotEmpty,  // ENOTEMPTY
    Other,              // everything else, and errors of our own
};
// The fault of an errno from an ordinary call.
[[nodiscard]] Fault fault_of_errno(int code) noexcept;

// The one error of the folder facilities (local_fs, confined_fs, dir_at, remove_tree): what it
// means (kind), the operating system's errno (0 for an error of ours) or a text, and the step
// that failed where the facility names it ("openat2 a/b"; empty where the caller does).
struct FsError {
    ErrorKind kind = ErrorKind::Other;
    int code = 0;
    std::string text;       // for errors without an errno
    std::string operation;  // the failed step, or empty

    [[nodiscard]] static FsError from_errno(int code);
    [[nodiscard]] static FsError custom(ErrorKind kind, std::string text);
    // The step `operation` failed with `code`; `fault` is what it means to a Windows peer when
    // that is more than the errno says (a refused resolution is AccessDenied).
    [[nodiscard]] static FsError of_step(std::string operation, int code);
    [[nodiscard]] static FsError of_step(std::string operation, int code, Fault fault);
    // "No such file or directory (os error 2)" for an errno, else the text; with an operation,
    // "<operation>: " before it.
    [[nodiscard]] std::string message() const;
    [[nodiscard]] Fault fault() const noexcept;
};

}  // namespace tolvarin::platform::fs
