// Log targets of the session library; records go through the shared tessel sink.
#pragma once

#include <string_view>

#include "tessel/core/log.hpp"

namespace tessel::session::log_target {
inline constexpr std::string_view FAST_PATH = "tessel_session::fast_path";
inline constexpr std::string_view ACTIVE_STAGE = "tessel_session::active_stage";
inline constexpr std::string_view RFX = "tessel_session::rfx";
}  // namespace tessel::session::log_target
