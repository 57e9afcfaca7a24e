// Fuzz entry point: server bytes, cut into frames with the sequence's own hint, fed to a
// connection sequence (TLS, no channels) until it connects, fails or runs out of frames.
#include <cstddef>
#include <cstdint>

#include "tessel/connector/connection.hpp"
#include "tessel/connector/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel;
    static const bool quiet = [] {
        connector::set_log_sink([](const connector::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    connector::Config config;
    config.desktop_size = {1024, 768};
    config.credentials = connector::UsernamePassword{"fuzz", core::SecretString{"pw"}};
    connector::ConnectionSequence seq{std::move(config), "127.0.0.1", {}};
    core::Bytes rest{data, size};
    core::WriteBuf out;
    for (int guard = 0; guard < 256 && !seq.is_connected(); ++guard) {
        if (seq.should_perform_security_upgrade()) {
            seq.security_upgrade_done();
            continue;
        }
        if (seq.should_perform_credssp()) {
            seq.finish_credssp();
            continue;
        }
        std::expected<connector::WrittenSize, connector::ConnectionError> r =
            connector::WrittenSize::nothing();
        if (const auto* hint = seq.next_frame_hint()) {
            auto frame_size = hint->frame_size(rest);
            if (!frame_size || !*frame_size || (*frame_size)->length == 0 ||
                (*frame_size)->length > rest.size()) {
                break;
            }
            r = seq.step(rest.first((*frame_size)->length), out);
            rest = rest.subspan((*frame_size)->length);
        } else {
            r = seq.step_without_input(out);
        }
        if (!r) break;
        out.clear();
    }
    return 0;
}
