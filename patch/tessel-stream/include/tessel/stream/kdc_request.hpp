// A request the security provider needs carried to a Kerberos key distribution centre.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::stream {

enum class KdcProtocol { Tcp, Udp, Http, Https };

struct KdcRequest {
    KdcProtocol protocol = KdcProtocol::Tcp;
    std::string url;  // "tcp://kdc.example:88", "https://proxy.example/KdcProxy"
    std::vector<std::uint8_t> data;
};

}  // namespace tessel::stream
