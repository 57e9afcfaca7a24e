// Display texts of TransferError, built here and nowhere else.
#include "rdp/transfer/error.hpp"

namespace tolvarin::rdp::transfer {

std::string TransferError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return "IO error: " + text_;
        case Kind::InvalidPath:
            return "Invalid path";
        case Kind::FileNotFound:
            return "File not found";
        case Kind::QuotaExceeded:
            return "Session quota exceeded";
        case Kind::SessionNotFound:
            return "Session not found";
        case Kind::InvalidState:
            return "Invalid state";
        case Kind::InsufficientDiskSpace:
            return "Insufficient disk space";
        case Kind::Internal:
            return "Internal error: " + text_;
    }
    return "Internal error: " + text_;
}

}  // namespace tolvarin::rdp::transfer
