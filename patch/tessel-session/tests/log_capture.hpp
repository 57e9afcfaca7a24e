// Records the warnings logged through the shared tessel sink while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tessel/core/log.hpp"

namespace tessel::session::testing {

class Warnings {
  public:
    Warnings() {
        previous_ = core::set_log_sink([this](const core::LogRecord& r) {
            if (r.level < core::LogLevel::Warn) return;
            std::lock_guard lock{mutex_};
            messages_.emplace_back(r.message);
        });
    }
    ~Warnings() { core::set_log_sink(std::move(previous_)); }
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;
    [[nodiscard]] std::vector<std::string> messages() const {
        std::lock_guard lock{mutex_};
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    core::LogSink previous_;
};

}  // namespace tessel::session::testing
