#include "rdp/session/desktop_size.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/oneshot.hpp"

namespace tolvarin::rdp {

namespace asio = boost::asio;

std::string desktop_size_payload(std::string_view id, std::uint16_t width, std::uint16_t height) {
    shell::OrderedJson payload = shell::OrderedJson::object();
    payload["id"] = std::string(id);
    payload["width"] = width;
    payload["height"] = height;
    // Replacement characters keep an identifier that is not UTF-8 from failing the dump.
    return payload.dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace);
}

bool emit_desktop_size(shell::App& app, std::string_view id, std::uint16_t width,
                       std::uint16_t height, std::string* error) {
    try {
        app.emit(DESKTOP_SIZE_EVENT,
                 shell::OrderedJson::parse(desktop_size_payload(id, width, height)));
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

void emit_desktop_size_or_warn(shell::App& app, std::string_view id, std::uint16_t width,
                               std::uint16_t height) {
    std::string error;
    if (!emit_desktop_size(app, id, width, height, &error)) {
        TLOG_WARN(SESSION_TARGET, "failed to emit rdp:desktop-size, id: {}, err: {}", id, error);
    }
}

namespace {

double scale_of_main(shell::App& app) {
    auto window = app.window("main");
    if (!window) return 1.0;
    auto monitor = window->current_monitor();
    if (!monitor || !monitor->has_value()) return 1.0;
    return (*monitor)->scale_factor;
}

}  // namespace

asio::awaitable<double> main_window_scale_factor(shell::App& app) {
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = core::OneShot<double>::make(executor);
    auto slot = std::make_shared<core::OneShot<double>::Sender>(std::move(tx));
    // Window operations belong to the main thread; a shell that drops the work (it is closing)
    // drops the slot, which answers 1.0 below.
    app.post_main([&app, slot] { (void)slot->send(scale_of_main(app)); });
    auto scale = co_await rx.receive();
    co_return scale.value_or(1.0);
}

std::uint16_t physical_side(double scale_factor, std::uint16_t logical) {
    const double v = std::max(200.0, scale_factor * static_cast<double>(logical));
    if (v > 8192.0) return 8192;
    const double r = std::round(v);  // halves away from zero
    const double saturated = std::clamp(r, 0.0, 65535.0);
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(saturated) & ~std::uint16_t{1});
}

std::uint32_t scale_percent(double scale_factor) {
    const double r = std::round(scale_factor * 100.0);
    std::uint32_t percent = 0;
    if (std::isnan(r) || r <= 0.0) {
        percent = 0;
    } else if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        percent = std::numeric_limits<std::uint32_t>::max();
    } else {
        percent = static_cast<std::uint32_t>(r);
    }
    return std::clamp<std::uint32_t>(percent, 100, 500);
}

}  // namespace tolvarin::rdp
