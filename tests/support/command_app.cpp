/*
 * Joins the in-process shell to a command dispatcher. Construction builds the shell, binds the
 * test program's commands if asked, then gives the shell the dispatcher's handler to call.
 * Destruction first waits for tasks in flight, while the dispatcher and the shell base still
 * exist.
 */
#include "support/command_app.hpp"

#include <chrono>
#include <cstdio>

namespace tolvarin::testing {
namespace {

constexpr auto kDrainOnDestroy = std::chrono::seconds(10);
// A task leaves the count after its answer, which wakes nobody: the wait polls in short steps.
constexpr auto kDrainStep = std::chrono::milliseconds(2);

// Moves only the window list out of `options`, so the constructor body can still read `bind_all`
// afterwards.
shell::testing::TestApp::Options shell_options(CommandApp::Options& options) {
    shell::testing::TestApp::Options out;
    out.windows = std::move(options.windows);
    return out;
}

}  // namespace

CommandApp::CommandApp() : CommandApp(Options{}) {}

CommandApp::CommandApp(Options options)
    : shell::testing::TestApp(shell_options(options)), dispatcher_(*this) {
    if (options.bind_all) dispatcher_.bind_all(bound_commands());
    set_invoke_handler(dispatcher_.handler());
}

CommandApp::~CommandApp() {
    const auto deadline = std::chrono::steady_clock::now() + kDrainOnDestroy;
    bool drained = false;
    // The wait gets one step as its limit, so the count is asked for again until it is zero or the
    // deadline has passed.
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        drained = wait_until([this] { return dispatcher_.in_flight() == 0; }, kDrainStep);
    }
    if (!drained) {
        std::fprintf(stderr, "CommandApp: %zu command task(s) still running at destruction\n",
                     dispatcher_.in_flight());
    }
}

shell::RawBody CommandApp::raw_body(std::string_view bytes, const std::string& header,
                                    const std::string& value) {
    shell::RawBody body;
    body.bytes.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                      reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    body.headers.set(header, value);
    return body;
}

bool CommandApp::wait_output(std::uint32_t ch, std::string_view needle,
                             std::chrono::milliseconds limit) {
    // An empty `needle` is found at position 0, so it matches whatever was sent.
    return wait_until([&] { return bytes_sent(ch).find(needle) != std::string::npos; }, limit);
}

}  // namespace tolvarin::testing
