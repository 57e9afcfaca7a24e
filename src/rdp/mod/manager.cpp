#include "rdp/mod/manager.hpp"

namespace tolvarin::rdp {

RdpSessionHandle take_session_handle(ConnectedSession& connected) {
    RdpSessionHandle handle;
    handle.shutdown_tx.emplace(std::move(connected.shutdown_tx));
    handle.command_tx = std::move(connected.command_tx);
    handle.clipboard = connected.clipboard;
    handle.drives = connected.drives;
    handle.acked_seq = connected.counters.acked_seq;
    handle.next_seq = connected.counters.next_seq;
    handle.sent_seq = connected.counters.sent_seq;
    return handle;
}

}  // namespace tolvarin::rdp
