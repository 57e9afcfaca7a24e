// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_host/requests/emit_main.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/oneshot.hpp"

namespace tolvarin::agent_host {
namespace {

void emit_now(shell::App& app, const std::string& event, const shell::OrderedJson& payload) {
    if (auto main = app.window(kMainLabel)) main->emit(event, payload);
}

}  // namespace

void post_emit_main(shell::App& app, std::string event, shell::OrderedJson payload) {
    app.post_main([&app, event = std::move(event), payload = std::move(payload)] {
        emit_now(app, event, payload);
    });
}

boost::asio::awaitable<void> emit_main(shell::App& app, std::string event,
                                       shell::OrderedJson payload) {
    auto [done, wait] = core::OneShot<bool>::make(co_await boost::asio::this_coro::executor);
    auto shared = std::make_shared<core::OneShot<bool>::Sender>(std::move(done));
    app.post_main([&app, event = std::move(event), payload = std::move(payload), shared] {
        emit_now(app, event, payload);
        (void)shared->send(true);
    });
    // Nothing comes back only when the queue was dropped with the work in it (the app went
    // away); there is nobody left to deliver to then.
    (void)co_await wait.receive();
}

}  // namespace tolvarin::agent_host
