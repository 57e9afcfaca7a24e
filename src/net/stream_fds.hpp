// The descriptors under one byte stream, as handed to a component that does its own I/O.
#pragma once

namespace tolvarin::net {

struct StreamFds {
    int in_fd = -1;   // read from the peer
    int out_fd = -1;  // write to the peer (may equal in_fd)
};

}  // namespace tolvarin::net
