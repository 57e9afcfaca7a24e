// The descriptors under one byte stream, as handed to a component that does its own I/O.
#pragma once

#include "platform/owned_fd.hpp"

namespace tolvarin::platform {

// Both empty: the stream was lost.
struct StreamFds {
    OwnedFd in;   // read from the peer
    OwnedFd out;  // write to the peer; empty when `in` carries both directions
};

}  // namespace tolvarin::platform
