// Display text of the platform layer's errors.
#include "platform/sys_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tolvarin::platform {

std::string SysError::message() const {
    switch (kind) {
        case SysErrorKind::System:
            return fmt::format("{}: {}", operation, std::strerror(code));
        case SysErrorKind::EndOfStream:
            return fmt::format("{}: end of stream after {} of {} bytes", operation, done, wanted);
        case SysErrorKind::TimedOut:
            return fmt::format("{}: timed out after {} bytes", operation, done);
        case SysErrorKind::TooLarge:
            return fmt::format("{}: more than the limit of {} bytes", operation, wanted);
        case SysErrorKind::Refused:
            return fmt::format("{}: {}", operation, detail);
    }
    return operation;
}

SysError system_error(std::string operation, int code) {
    SysError e;
    e.operation = std::move(operation);
    e.code = code;
    return e;
}

SysError end_of_stream(std::string operation, std::size_t done, std::size_t wanted) {
    SysError e;
    e.kind = SysErrorKind::EndOfStream;
    e.operation = std::move(operation);
    e.done = done;
    e.wanted = wanted;
    return e;
}

SysError timed_out(std::string operation, std::size_t done) {
    SysError e;
    e.kind = SysErrorKind::TimedOut;
    e.operation = std::move(operation);
    e.done = done;
    return e;
}

SysError too_large(std::string operation, std::size_t done, std::size_t limit) {
    SysError e;
    e.kind = SysErrorKind::TooLarge;
    e.operation = std::move(operation);
    e.done = done;
    e.wanted = limit;
    return e;
}

SysError refused(std::string operation, std::string detail) {
    SysError e;
    e.kind = SysErrorKind::Refused;
    e.operation = std::move(operation);
    e.detail = std::move(detail);
    return e;
}

}  // namespace tolvarin::platform
