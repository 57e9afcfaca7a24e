// Copies and debug texts of the connector configuration; secrets print as the placeholder.
#include "tessel/connector/config.hpp"

#include <sstream>

namespace tessel::connector {

void SecretBytes::wipe() noexcept {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    bytes_.clear();
}

Credentials Credentials::clone() const {
    if (const auto* up = username_password()) {
        return UsernamePassword{up->username, up->password.clone()};
    }
    const auto& sc = std::get<SmartCard>(value_);
    std::optional<SmartCardIdentity> cfg;
    if (sc.config) cfg = sc.config->clone();
    return SmartCard{sc.pin.clone(), std::move(cfg)};
}

void Credentials::forget_secrets() noexcept {
    if (auto* up = std::get_if<UsernamePassword>(&value_)) {
        up->password.wipe();
        return;
    }
    auto& sc = std::get<SmartCard>(value_);
    sc.pin.wipe();
    if (sc.config) sc.config->private_key.wipe();
}

std::string_view Credentials::username() const noexcept {
    if (const auto* up = username_password()) return up->username;
    return {};
}

const core::SecretString& Credentials::secret() const noexcept {
    if (const auto* up = username_password()) return up->password;
    return std::get<SmartCard>(value_).pin;
}

namespace {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
    if (!v) return "None";
    std::ostringstream os;
    if constexpr (std::is_same_v<T, std::string>) {
        os << "Some(" << quoted(*v) << ")";
    } else {
        os << "Some(" << *v << ")";
    }
    return os.str();
}

}  // namespace

std::string Credentials::debug_string() const {
    const std::string placeholder{core::SecretString::PLACEHOLDER};
    if (const auto* up = username_password()) {
        return "UsernamePassword { username: " + quoted(up->username) +
               ", password: " + placeholder + " }";
    }
    const auto& sc = std::get<SmartCard>(value_);
    std::string cfg = "None";
    if (sc.config) {
        cfg = "Some(SmartCardIdentity { certificate: " +
              std::to_string(sc.config->certificate.size()) +
              " bytes, reader_name: " + quoted(sc.config->reader_name) +
              ", container_name: " + quoted(sc.config->container_name) +
              ", csp_name: " + quoted(sc.config->csp_name) + ", private_key: " + placeholder +
              " })";
    }
    return "SmartCard { pin: " + placeholder + ", config: " + cfg + " }";
}

Config Config::clone() const {
    Config c;
    c.desktop_size = desktop_size;
    c.desktop_scale_factor = desktop_scale_factor;
    c.enable_tls = enable_tls;
    c.enable_credssp = enable_credssp;
    c.credentials = credentials.clone();
    c.domain = domain;
    c.client_build = client_build;
    c.client_name = client_name;
    c.keyboard_type = keyboard_type;
    c.keyboard_subtype = keyboard_subtype;
    c.keyboard_functional_keys_count = keyboard_functional_keys_count;
    c.keyboard_layout = keyboard_layout;
    c.ime_file_name = ime_file_name;
    c.bitmap = bitmap;
    c.dig_product_id = dig_product_id;
    c.client_dir = client_dir;
    c.alternate_shell = alternate_shell;
    c.work_dir = work_dir;
    c.platform = platform;
    c.hardware_id = hardware_id;
    c.request_data = request_data;
    c.autologon = autologon;
    c.enable_audio_playback = enable_audio_playback;
    c.performance_flags = performance_flags;
    c.license_cache = license_cache;
    c.timezone_info = timezone_info;
    c.compression_type = compression_type;
    c.enable_server_pointer = enable_server_pointer;
    c.pointer_software_rendering = pointer_software_rendering;
    c.multitransport_flags = multitransport_flags;
    return c;
}

std::string Config::debug_string() const {
    std::ostringstream os;
    const auto b = [](bool v) { return v ? "true" : "false"; };
    os << "Config { desktop_size: DesktopSize { width: " << desktop_size.width
       << ", height: " << desktop_size.height << " }"
       << ", desktop_scale_factor: " << desktop_scale_factor << ", enable_tls: " << b(enable_tls)
       << ", enable_credssp: " << b(enable_credssp)
       << ", credentials: " << credentials.debug_string() << ", domain: " << opt_text(domain)
       << ", client_build: " << client_build << ", client_name: " << quoted(client_name)
       << ", keyboard_type: " << static_cast<std::uint32_t>(keyboard_type)
       << ", keyboard_subtype: " << keyboard_subtype
       << ", keyboard_functional_keys_count: " << keyboard_functional_keys_count
       << ", keyboard_layout: " << keyboard_layout << ", ime_file_name: " << quoted(ime_file_name)
       << ", bitmap: ";
    if (bitmap) {
        os << "Some(BitmapConfig { lossy_compression: " << b(bitmap->lossy_compression)
           << ", color_depth: " << bitmap->color_depth
           << ", codecs: " << bitmap->codecs.codecs.size() << " codecs })";
    } else {
        os << "None";
    }
    os << ", dig_product_id: " << quoted(dig_product_id) << ", client_dir: " << quoted(client_dir)
       << ", alternate_shell: " << quoted(alternate_shell) << ", work_dir: " << quoted(work_dir)
       << ", platform: " << platform << ", hardware_id: ";
    if (hardware_id) {
        os << "Some([" << (*hardware_id)[0] << ", " << (*hardware_id)[1] << ", "
           << (*hardware_id)[2] << ", " << (*hardware_id)[3] << "])";
    } else {
        os << "None";
    }
    os << ", request_data: ";
    if (!request_data) {
        os << "None";
    } else if (const auto* c = std::get_if<pdu::nego::Cookie>(&*request_data)) {
        os << "Some(Cookie(" << quoted(c->value) << "))";
    } else {
        os << "Some(RoutingToken(" << quoted(std::get<pdu::nego::RoutingToken>(*request_data).value)
           << "))";
    }
    os << ", autologon: " << b(autologon) << ", enable_audio_playback: " << b(enable_audio_playback)
       << ", performance_flags: " << performance_flags.bits << ", license_cache: "
       << (license_cache ? "Some(" + license_cache->debug_string() + ")" : std::string("None"))
       << ", timezone_info: TimezoneInfo { bias: " << timezone_info.bias << " }"
       << ", compression_type: ";
    if (compression_type) {
        os << "Some(" << static_cast<int>(*compression_type) << ")";
    } else {
        os << "None";
    }
    os << ", enable_server_pointer: " << b(enable_server_pointer)
       << ", pointer_software_rendering: " << b(pointer_software_rendering)
       << ", multitransport_flags: "
       << (multitransport_flags ? "Some(" + std::to_string(multitransport_flags->bits) + ")"
                                : std::string("None"))
       << " }";
    return os.str();
}

}  // namespace tessel::connector
