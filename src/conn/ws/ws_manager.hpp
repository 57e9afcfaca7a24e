// WsManager: the registry of the page's WebSocket connections ("ws connection"), created empty
// by the setup hook as managed state. A connection is registered by ws_start once its
// handshake is done and removes itself when it ends, whatever ended it.
#pragma once

#include <memory>

#include "registry/soft_map.hpp"

namespace tolvarin::conn::ws {

class WsConnection;

struct WsManager {
    std::shared_ptr<registry::SlotMap<WsConnection>> connections =
        registry::SlotMap<WsConnection>::make("ws connection");
};

}  // namespace tolvarin::conn::ws
