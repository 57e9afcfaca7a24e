// The process-wide record of the agent-host endpoint (its pipe name and its table of
// registered terminals) and the identity a local terminal gets from it.
//
// The record is set once, before any task that reads it exists, and never cleared; it is read
// without a lock afterwards. The table has its own lock, held for one lookup-and-copy, insert
// or removal, never across a wait and never together with the request registry's lock.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::agent_host {

// The environment variables that carry a terminal's identity to its tools.
inline constexpr std::string_view kEnvEndpoint = "TOLVARIN_AGENT_HOST_ENDPOINT";
inline constexpr std::string_view kEnvNonce = "TOLVARIN_AGENT_HOST_NONCE";
inline constexpr std::string_view kEnvInstanceId = "TOLVARIN_AGENT_HOST_INSTANCE_ID";
inline constexpr std::string_view kEnvSessionId = "TOLVARIN_AGENT_HOST_SESSION_ID";

// What a local terminal keeps from its registration until it ends.
struct AgentHostTerminal {
    // The endpoint's socket path (the name a program here can open).
    std::string endpoint;
    std::string nonce;
    std::string instance_id;
    // "session-" and a UUID.
    std::string session_id;
};

// session id -> (nonce, instance id).
class TerminalTable {
  public:
    struct Entry {
        std::string nonce;
        std::string instance_id;
    };
    void insert(std::string session_id, Entry entry);
    void remove(std::string_view session_id);
    // A copy of the entry, or nothing.
    [[nodiscard]] std::optional<Entry> find(std::string_view session_id) const;
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

class AgentHostEndpoint {
  public:
    // The Windows form of the endpoint's name, kept as the data the socket's name is made
    // from: the path is <private runtime dir>/tolvarin-agent-host-<uuid>.
    static constexpr std::string_view kWindowsPipePrefix = R"(\\.\pipe\tolvarin-agent-host-)";

    AgentHostEndpoint(std::string pipe_name, std::shared_ptr<TerminalTable> terminals)
        : pipe_name_(std::move(pipe_name)), terminals_(std::move(terminals)) {}

    [[nodiscard]] const std::string& pipe_name() const { return pipe_name_; }
    [[nodiscard]] const std::shared_ptr<TerminalTable>& terminals() const { return terminals_; }

    // Sets the record; "agent host endpoint already started" when it is set already (the
    // existing record stays).
    [[nodiscard]] static std::expected<void, std::string> set(std::string pipe_name,
                                                              std::shared_ptr<TerminalTable> table);
    // The record, or null before it was set.
    [[nodiscard]] static const AgentHostEndpoint* get();

    // A fresh identity for a terminal with `instance_id` (nonce and session id from new
    // UUIDs), entered into the table (replacing an entry of the same session id); nothing
    // when the record was never set.
    [[nodiscard]] static std::optional<AgentHostTerminal> register_terminal(
        std::string_view instance_id);
    // Removes the session's entry, when the record is set and the entry is there.
    static void unregister_terminal(std::string_view session_id);

  private:
    std::string pipe_name_;
    std::shared_ptr<TerminalTable> terminals_;
};

}  // namespace tolvarin::agent_host
