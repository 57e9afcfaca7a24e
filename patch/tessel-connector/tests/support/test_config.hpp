// A small connector configuration for tests, a static channel processor that only has a
// name, and a log sink that records what the connector logs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/connector/config.hpp"
#include "tessel/connector/log.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tessel::connector::testing {

inline constexpr std::string_view TEST_USER = "tester";
inline constexpr std::string_view TEST_PASSWORD = "pw-Secr3t";

// 1024x768, TLS only, user TEST_USER with TEST_PASSWORD.
[[nodiscard]] Config test_config();

// A channel that accepts anything and answers nothing.
template <int N>
class NamedChannel final : public svc::SvcProcessor {
  public:
    explicit NamedChannel(std::string_view name) : name_(name) {}
    [[nodiscard]] svc::ChannelName channel_name() const override { return name_; }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(core::Bytes) override {
        return svc::SvcMessages{};
    }

  private:
    svc::ChannelName name_;
};

// Two channels: "cliprdr" and "rdpsnd".
[[nodiscard]] svc::StaticChannelSet two_channels();

// Installs itself as the connector's log sink for its lifetime.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Messages at `level` or above, in order.
    [[nodiscard]] std::vector<std::string> messages(LogLevel level = LogLevel::Warn) const;
    [[nodiscard]] std::string all_text() const;  // every message and field value

  private:
    struct Owned {
        LogLevel level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    mutable std::mutex mutex_;
    std::vector<Owned> records_;
    LogSink previous_;
};

}  // namespace tessel::connector::testing
