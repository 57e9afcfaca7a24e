// The agent host started once in this test process (each test case runs in a process of its
// own), with windows "main" and "other", and tools as real clients: /usr/bin/python3 running
// agent_client.py, or socat.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_host/local_ipc/endpoint.hpp"
#include "agent_host/local_ipc/install.hpp"
#include "agent_host/local_ipc/terminal_table.hpp"
#include "agent_host/requests/routes.hpp"
#include "core/runtime.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::agent_host::testing {

using namespace std::chrono_literals;
using tolvarin::testing::ChildOptions;
using tolvarin::testing::ChildProcess;
using tolvarin::testing::CommandApp;

inline std::string client_script() {
    return std::string(TOLVARIN_SOURCE_DIR) + "/tests/agent_host/agent_client.py";
}

// The environment a terminal's tools get from its identity.
inline std::vector<std::string> terminal_env(const AgentHostTerminal& t) {
    return {std::string(kEnvEndpoint) + "=" + t.endpoint, std::string(kEnvNonce) + "=" + t.nonce,
            std::string(kEnvInstanceId) + "=" + t.instance_id,
            std::string(kEnvSessionId) + "=" + t.session_id};
}

class EndpointFixture : public ::testing::Test {
  protected:
    EndpointFixture() {
        runtime::start();
        agent_host::install(app);
        routes = app.try_state<AgentHostRoutes>();
        const AgentHostEndpoint* record = AgentHostEndpoint::get();
        EXPECT_NE(record, nullptr);
        if (record != nullptr) {
            EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(record->pipe_name()); }, 10s))
                << "the endpoint's socket did not appear";
        }
        term = *AgentHostEndpoint::register_terminal("term-1");
    }

    // Waits for a condition that the shell does not hear of (a child's end, a file), serving
    // the main thread meanwhile: the shell's own wait wakes only for its own traffic.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (app.wait_until(done, 10ms)) return true;
        }
        return done();
    }

    // Starts a tool with the terminal's environment and `args` after the script's name.
    std::unique_ptr<ChildProcess> start_client(std::vector<std::string> args,
                                               const AgentHostTerminal& t,
                                               std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = std::move(prefix);
        argv.push_back("/usr/bin/python3");
        argv.push_back(client_script());
        for (auto& a : args) argv.push_back(std::move(a));
        ChildOptions o;
        o.argv = std::move(argv);
        o.env_overrides = terminal_env(t);
        o.output = dir.path() / ("client-" + std::to_string(++clients) + ".out");
        auto child = std::make_unique<ChildProcess>(std::move(o));
        EXPECT_TRUE(child->started()) << child->error();
        return child;
    }
    // Waits for the tool's end (serving the main thread meanwhile) and gives what it printed.
    std::string result_of(ChildProcess& child, std::chrono::milliseconds limit = 20s) {
        EXPECT_TRUE(wait_for([&] { return !child.running(); }, limit)) << "client still running";
        std::string out = child.output();
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    std::string run_client(std::vector<std::string> args) {
        auto child = start_client(std::move(args), term);
        return result_of(*child);
    }
    // The file that tells a waiting client to go on.
    std::filesystem::path go_file() const { return dir.path() / "go"; }
    void go() const { std::ofstream(go_file()) << "go"; }

    shell::testing::Answer call(std::string_view name, const shell::Json& args,
                                std::string window = "main") {
        return app.call(name, args, window);
    }

    tolvarin::testing::LogCapture log;
    CommandApp app{CommandApp::Options{.bind_all = true, .windows = {"main", "other"}}};
    std::shared_ptr<AgentHostRoutes> routes;
    AgentHostTerminal term;
    tolvarin::testing::TempDir dir;
    int clients = 0;
};

}  // namespace tolvarin::agent_host::testing
