// The in-process shell paired with the real dispatcher: calls take the path that the bridge's
// calls take, through the command table and the declared bodies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "command/declaration.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "shell/testing/test_app.hpp"

namespace tolvarin::testing {

// The commands a test program binds: those of the layers it tests. Each test folder that uses
// CommandApp defines it once (its bound_commands.cpp), so that a test program links its own
// layers and not the whole application.
[[nodiscard]] command::Registry bound_commands();

class CommandApp : public shell::testing::TestApp {
  public:
    struct Options {
        // Bind the test program's commands, bound_commands() (false: an empty dispatcher, for
        // tests that bind their own bodies).
        bool bind_all = true;
        // Windows created at start; the first is "main".
        std::vector<std::string> windows = {"main"};
    };

    CommandApp();
    explicit CommandApp(Options options);
    // Waits (bounded) for the tasks still in flight, which use this application.
    ~CommandApp() override;

    [[nodiscard]] lib::Dispatcher& dispatcher() { return dispatcher_; }

    // A raw request body of `bytes` with one header, as the page sends a terminal's input.
    [[nodiscard]] static shell::RawBody raw_body(std::string_view bytes, const std::string& header,
                                                 const std::string& value);
    // Waits (bounded) until the raw bytes sent on channel `ch` hold `needle`.
    bool wait_output(std::uint32_t ch, std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    lib::Dispatcher dispatcher_;
};

}  // namespace tolvarin::testing
