// One monitor run, spawned detached by monitor_start: in mode "ssh" a command on a new session
// channel of an open SSH connection, each data message forwarded as one raw channel message;
// in mode "pty" ("local-native" in the log) a local sample every period as one line. Every
// wait honours the stop signal first. The run ends with the "monitor-task-ended" event to
// every window, then its guard removes its registry entry and raises its done flag.
//
//   client (us)                      server
//   open session channel  ------->
//                         <-------   open confirmation
//   exec, reply wanted    ------->
//                         <-------   success | failure, data..., eof, exit-status, close
//   [not an exit: signal KILL] ----->   (2 s limit)
//   close                 ------->   (2 s limit)
#pragma once

#include <memory>
#include <string>

#include "conn/ssh/route/connection.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "shell/shell.hpp"

namespace tolvarin::exec::monitor {

struct RunInput {
    shell::App* app = nullptr;  // outlives every run (the process's application)
    std::string id;
    MonitorMode mode = MonitorMode::Pty;
    std::string command;
    shell::Channel ch;
    StopReceiver stop;
    std::shared_ptr<conn::SshConnection> connection;  // mode "ssh" only
    MonitorTaskGuard guard;
    MonitorLimits limits;
};

// Starts the run on a strand of the runtime and returns at once; nobody waits for it.
void spawn_run(RunInput input);

}  // namespace tolvarin::exec::monitor
