/*
 * Holds one endpoint record per process and hands terminals their identity through it. set()
 * publishes the record once; after that register_terminal() reads it through get(), makes the
 * identity and enters its nonce and instance id in the shared table under the session id. find()
 * answers from there until unregister_terminal() takes the entry out. Before set(), registering
 * yields nothing and unregistering does nothing.
 */
#include "agent_host/local_ipc/terminal_table.hpp"

#include <atomic>

#include "platform/random.hpp"

namespace tolvarin::agent_host {
namespace {

constexpr std::string_view kAlreadyStarted = "agent host endpoint already started";
constexpr std::string_view kSessionPrefix = "session-";

// Written once under the set-lock, then only read; the pointer is published with release
// order so that a reader on another thread sees the whole record.
std::atomic<const AgentHostEndpoint*> g_record{nullptr};
// Makes the null check and the store in set() one step, so two callers cannot both find no record
// and both publish one.
std::mutex g_set_mutex;

}  // namespace

void TerminalTable::insert(std::string session_id, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(session_id), std::move(entry));
}

void TerminalTable::remove(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(session_id); it != entries_.end()) entries_.erase(it);
}

std::optional<TerminalTable::Entry> TerminalTable::find(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a removal right after it cannot touch what
    // the caller got.
    return it->second;
}

std::size_t TerminalTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::expected<void, std::string> AgentHostEndpoint::set(std::string pipe_name,
                                                        std::shared_ptr<TerminalTable> table) {
    std::lock_guard lock(g_set_mutex);
    if (g_record.load(std::memory_order_acquire) != nullptr) {
        return std::unexpected(std::string(kAlreadyStarted));
    }
    // Lives until the process ends, as the record does.
    g_record.store(new AgentHostEndpoint(std::move(pipe_name), std::move(table)),
                   std::memory_order_release);
    return {};
}

const AgentHostEndpoint* AgentHostEndpoint::get() {
    return g_record.load(std::memory_order_acquire);
}

std::optional<AgentHostTerminal> AgentHostEndpoint::register_terminal(
    std::string_view instance_id) {
    const AgentHostEndpoint* record = get();
    if (record == nullptr) return std::nullopt;
    AgentHostTerminal t{record->pipe_name(), platform::uuid_v4_text(), std::string(instance_id),
                        std::string(kSessionPrefix) + platform::uuid_v4_text()};
    // Entered before the identity is returned, so the session id can be looked up as soon as the
    // caller has it.
    record->terminals()->insert(t.session_id, {t.nonce, t.instance_id});
    return t;
}

void AgentHostEndpoint::unregister_terminal(std::string_view session_id) {
    if (const AgentHostEndpoint* record = get()) record->terminals()->remove(session_id);
}

}  // namespace tolvarin::agent_host
