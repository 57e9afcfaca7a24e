// Connection set-up: TCP, configuration and channels, the sequence, TLS and authentication.
// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/connection/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "net/connect.hpp"
#include "platform/known_folders.hpp"
#include "rdp/connection/channel_seams.hpp"
#include "tessel/async/connector.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/sspi/credssp_client.hpp"
#include "tessel/stream/kdc_client.hpp"
#include "tessel/tls/upgrade.hpp"

namespace tolvarin::rdp {

namespace {

namespace asio = boost::asio;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// True when the text decodes as UTF-8 (the stand-in for "valid Unicode").
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const char32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::unique_ptr<tessel::stream::AsyncStream> as_stream(net::TransportStream stream) {
    return std::visit(
        Overload{[](asio::ip::tcp::socket& s) { return tessel::stream::make_stream(std::move(s)); },
                 [](std::unique_ptr<net::TlsStream>& s) {
                     return tessel::stream::make_stream(std::move(*s));
                 }},
        stream);
}

asio::ip::tcp::socket& tcp_socket(net::TransportStream& stream) {
    return std::visit(Overload{[](asio::ip::tcp::socket& s) -> asio::ip::tcp::socket& { return s; },
                               [](std::unique_ptr<net::TlsStream>& s) -> asio::ip::tcp::socket& {
                                   return s->next_layer();
                               }},
                      stream);
}

}  // namespace

std::string client_name_from(std::optional<std::string> host_name) {
    if (!host_name || host_name->empty() || !valid_utf8(*host_name))
        return std::string(FALLBACK_CLIENT_NAME);
    return std::move(*host_name);
}

std::string client_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) return client_name_from(std::nullopt);
    buf[HOST_NAME_MAX] = '\0';
    return client_name_from(std::string(buf));
}

std::string client_dir() {
    const auto root = platform::env_value_as_set("SystemRoot");
    if (root && valid_utf8(*root)) return fmt::format("{}\\System32\\mstscax.dll", *root);
    return std::string(DEFAULT_CLIENT_DIR);
}

tessel::connector::Config build_config(const ConnectInputs& in, std::string name, std::string dir) {
    namespace pdu = tessel::pdu;
    tessel::connector::Config c;
    c.desktop_size = {in.width, in.height};
    c.desktop_scale_factor = in.scale_percent;
    c.enable_tls = true;
    c.enable_credssp = in.enable_credssp;
    c.credentials = tessel::connector::UsernamePassword{
        in.username, tessel::core::SecretString{std::string(in.password.view())}};
    c.domain = in.domain;
    c.client_build = CLIENT_BUILD;
    c.client_name = std::move(name);
    c.keyboard_type = pdu::gcc::KeyboardType::IbmEnhanced;
    c.keyboard_subtype = 0;
    c.keyboard_functional_keys_count = 12;
    c.keyboard_layout = 0;
    c.ime_file_name.clear();
    // "remotefx" is always a known name.
    auto codecs = pdu::rdp::client_bitmap_codecs_from_names({"remotefx"});
    c.bitmap = tessel::connector::BitmapConfig{
        true, 32, codecs ? std::move(*codecs) : pdu::rdp::BitmapCodecs{}};
    c.dig_product_id.clear();
    c.client_dir = std::move(dir);
    c.alternate_shell.clear();
    c.work_dir.clear();
    c.platform = pdu::rdp::MajorPlatformType::WINDOWS;
    c.hardware_id.reset();
    c.request_data.reset();
    c.autologon = true;
    c.enable_audio_playback = true;
    c.performance_flags.bits = pdu::rdp::PerformanceFlags::DISABLE_FULLWINDOWDRAG |
                               pdu::rdp::PerformanceFlags::DISABLE_MENUANIMATIONS |
                               pdu::rdp::PerformanceFlags::ENABLE_FONT_SMOOTHING;
    c.license_cache.reset();
    c.timezone_info = {};
    // No bulk compression is ever advertised.
    c.compression_type.reset();
    c.enable_server_pointer = true;
    c.pointer_software_rendering = false;
    c.multitransport_flags.reset();
    return c;
}

std::vector<std::filesystem::path> load_initial_drives(const std::vector<std::string>& paths,
                                                       std::string_view session_id) {
    std::vector<std::filesystem::path> out;
    for (const auto& text : paths) {
        std::error_code ec;
        // status() follows links: a link to a folder is that folder.
        const auto st = std::filesystem::status(text, ec);
        if (!ec && std::filesystem::is_directory(st)) {
            out.emplace_back(text);
            continue;
        }
        TLOG_WARN(CONNECTION_TARGET, "Skipping invalid initial drive path: {}, id: {}", text,
                  session_id);
    }
    return out;
}

std::expected<void, boost::system::error_code> set_dead_peer_limits(asio::ip::tcp::socket& socket,
                                                                    const DeadPeerLimits& limits) {
    auto set = platform::set_keepalive(socket.native_handle(),
                                       {.idle_s = limits.keepalive_idle_s,
                                        .interval_s = limits.keepalive_interval_s,
                                        .count = limits.keepalive_count,
                                        .user_timeout_ms = limits.user_timeout_ms});
    if (!set) {
        return std::unexpected(
            boost::system::error_code(set.error().code, boost::system::system_category()));
    }
    return {};
}

asio::awaitable<std::expected<ConnectedSession, RdpConnectError>> rdp_connect(ConnectInputs in) {
    using Result = std::expected<ConnectedSession, RdpConnectError>;
    // 1.-4. TCP, directly or through the proxy route.
    const std::string target = fmt::format("{}:{}", in.host, in.port);
    bool fell_back = false;
    // Named, not temporaries: g++ 12 destroys a temporary coroutine argument twice.
    net::ConnectTarget tcp_target{in.host, in.port};
    const net::proxy::ResolvedProxy* route = in.proxy ? &*in.proxy : nullptr;
    auto transport = co_await net::tcp_connect(route, std::move(tcp_target), fell_back,
                                               in.allow_direct_fallback);
    if (!transport)
        co_return Result(std::unexpect, RdpConnectError::tcp(target, std::move(transport.error())));
    if (fell_back) {
        TLOG_WARN(CONNECTION_TARGET, "rdp `{}`: proxy unreachable, fallback direct used",
                  in.session_id);
    }
    const platform::SocketRef native_socket(tcp_socket(transport->stream).native_handle());
    if (auto set = set_dead_peer_limits(tcp_socket(transport->stream)); !set) {
        TLOG_WARN(CONNECTION_TARGET, "rdp `{}`: keepalive not set: {}", in.session_id,
                  set.error().message());
    }

    // 5.-8. The fixed identity and the configuration.
    const std::string name = client_name();
    auto config = build_config(in, name, client_dir());
    in.password.clear();

    // 11.-17. Channels: three static slots for later work, then the dynamic channels.
    std::vector<std::filesystem::path> initial_drives;
    if (in.drives) initial_drives = load_initial_drives(*in.drives, in.session_id);
    auto [drive_registry, drive_cleanup] = drive::DriveRegistry::make();
    if (in.app) drive_registry->set_observer(drive_event_observer(*in.app, in.session_id));
    const ChannelSeamContext seams{in.session_id, name, &initial_drives, in.drives.has_value(),
                                   drive_registry};
    tessel::svc::StaticChannelSet channels;
    auto session_clipboard = std::make_shared<SessionClipboard>();
    attach_clipboard_channel(channels, seams, *session_clipboard, in.app);
    attach_sound_channel(channels, seams);
    attach_device_redirection_channel(channels, seams);

    auto graphics = egfx::EgfxRenderer::create(in.session_id);
    auto drdynvc = std::make_unique<tessel::dvc::DrdynvcClient>();
    drdynvc->attach(std::make_unique<tessel::displaycontrol::DisplayControlClient>(
        [](const tessel::displaycontrol::DisplayControlCapabilities&)
            -> std::expected<tessel::dvc::DvcMessages, tessel::core::PduError> {
            return tessel::dvc::DvcMessages{};
        }));
    drdynvc->attach(std::move(graphics.client));
    channels.insert(std::move(drdynvc));

    tessel::connector::ConnectionSequence sequence(
        std::move(config), transport->local.address().to_string(), std::move(channels));

    // 18.-19. Up to the security upgrade, then the stream and what was read past it.
    auto framed = std::make_unique<tessel::async::Framed>(as_stream(std::move(transport->stream)));
    auto begun = co_await tessel::async::connect_begin(*framed, sequence);
    if (!begun) co_return Result(std::unexpect, RdpConnectError::connector(begun.error()));
    auto [plain, leftover] = std::move(*framed).into_inner();
    framed.reset();

    // 20. TLS; the server's key is checked before any credential leaves.
    tessel::tls::UpgradeOptions tls_options{in.host, in.port, in.data_dir / "rdp_known_hosts"};
    auto upgraded = co_await tessel::tls::upgrade(std::move(plain), std::move(tls_options));
    if (!upgraded) {
        if (const auto* changed = std::get_if<tessel::tls::KeyChanged>(&upgraded.error()))
            co_return Result(std::unexpect, RdpConnectError::key_changed(changed->to_string()));
        co_return Result(std::unexpect,
                         RdpConnectError::tls(tessel::tls::to_string(upgraded.error())));
    }

    // 21.-24.
    auto done = tessel::async::mark_as_upgraded(std::move(*begun), sequence);
    framed = std::make_unique<tessel::async::Framed>(std::move(upgraded->stream), leftover);
    auto public_key = tessel::tls::server_public_key(upgraded->certificate);
    if (!public_key) {
        co_return Result(std::unexpect, RdpConnectError::server_key());
    }
    std::string server_name = tessel::connector::sanitize_server_name(in.host);

    // 25. Authentication and the rest of the sequence.
    tessel::stream::KdcNetworkClient kdc;
    tessel::sspi::NegotiateProvider provider;
    auto connected = co_await tessel::async::connect_finalize(
        done, *framed, std::move(sequence), std::move(server_name), std::move(*public_key), kdc,
        std::nullopt, provider);
    if (!connected) co_return Result(std::unexpect, RdpConnectError::connector(connected.error()));

    // 26.-29.
    auto executor = co_await asio::this_coro::executor;
    auto [shutdown_tx, shutdown_rx] = core::OneShot<std::monostate>::make(executor);
    auto [command_tx, command_rx] = make_command_channel(executor);
    ConnectedSession session{std::move(shutdown_tx),
                             std::move(command_tx),
                             std::move(session_clipboard),
                             drive_registry,
                             SequenceCounters{std::make_shared<std::atomic<std::uint64_t>>(0),
                                              std::make_shared<std::atomic<std::uint64_t>>(1),
                                              std::make_shared<std::atomic<std::uint64_t>>(0)},
                             std::move(*connected),
                             std::move(framed),
                             std::move(graphics.tiles),
                             std::move(graphics.resets),
                             std::move(command_rx),
                             std::move(shutdown_rx),
                             std::move(drive_cleanup),
                             native_socket};
    co_return Result(std::move(session));
}

}  // namespace tolvarin::rdp
