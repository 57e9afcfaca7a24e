// The connector's log targets. Records go through the sink that all tessel libraries share
// (tessel/core/log.hpp); the names below keep the connector's code and tests unchanged.
#pragma once

#include <string_view>

#include "tessel/core/log.hpp"

namespace tessel::connector {

using core::log_record;
using core::LogField;
using core::LogLevel;
using core::LogRecord;
using core::LogSink;
using core::set_log_sink;

namespace log_target {
inline constexpr std::string_view CONNECTION = "tessel_connector::connection";
inline constexpr std::string_view CHANNEL_CONNECTION = "tessel_connector::channel_connection";
inline constexpr std::string_view LICENSE_EXCHANGE = "tessel_connector::license_exchange";
inline constexpr std::string_view CONNECTION_ACTIVATION = "tessel_connector::connection_activation";
inline constexpr std::string_view CONNECTION_FINALIZATION =
    "tessel_connector::connection_finalization";
inline constexpr std::string_view CLIENT_SETTINGS = "tessel_connector::client_settings";
}  // namespace log_target

}  // namespace tessel::connector
