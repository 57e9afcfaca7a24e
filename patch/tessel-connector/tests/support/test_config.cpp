// Test configuration, channels and log capture.
#include "support/test_config.hpp"

namespace tessel::connector::testing {

Config test_config() {
    Config c;
    c.desktop_size = {1024, 768};
    c.desktop_scale_factor = 100;
    c.enable_tls = true;
    c.enable_credssp = false;
    c.credentials =
        UsernamePassword{std::string(TEST_USER), core::SecretString{std::string(TEST_PASSWORD)}};
    c.client_build = 2600;
    c.client_name = "tessel-test";
    c.keyboard_layout = 0x409;
    c.platform = pdu::rdp::MajorPlatformType::UNIX;
    c.performance_flags.bits = pdu::rdp::PerformanceFlags::ENABLE_FONT_SMOOTHING;
    return c;
}

svc::StaticChannelSet two_channels() {
    svc::StaticChannelSet set;
    set.insert(std::make_unique<NamedChannel<0>>("cliprdr"));
    set.insert(std::make_unique<NamedChannel<1>>("rdpsnd"));
    return set;
}

LogCapture::LogCapture() {
    previous_ = set_log_sink([this](const LogRecord& r) {
        Owned o{r.level, std::string(r.message), {}};
        for (const auto& f : r.fields) o.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock{mutex_};
        records_.push_back(std::move(o));
    });
}

LogCapture::~LogCapture() {
    set_log_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::lock_guard lock{mutex_};
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (r.level >= level) out.push_back(r.message);
    }
    return out;
}

std::string LogCapture::all_text() const {
    std::lock_guard lock{mutex_};
    std::string out;
    for (const auto& r : records_) {
        out += r.message;
        for (const auto& [k, v] : r.fields) out += " " + k + "=" + v;
        out += '\n';
    }
    return out;
}

}  // namespace tessel::connector::testing
