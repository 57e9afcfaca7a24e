#include "support/process_table.hpp"

#include <cstdio>
#include <memory>
#include <sstream>

namespace tolvarin::testing {

std::vector<ProcessRow> live_processes() {
    std::vector<ProcessRow> rows;
    std::unique_ptr<FILE, int (*)(FILE*)> ps(
        ::popen("ps -e -o pid= -o pgid= -o sid= -o stat= -o args=", "r"), &::pclose);
    if (!ps) return rows;
    char line[4096];
    while (std::fgets(line, sizeof line, ps.get()) != nullptr) {
        std::istringstream in(line);
        ProcessRow r;
        if (!(in >> r.pid >> r.pgid >> r.sid >> r.stat)) continue;
        std::getline(in >> std::ws, r.args);
        if (!r.stat.empty() && r.stat.front() == 'Z') continue;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<ProcessRow> live_in_group(pid_t pgid) {
    std::vector<ProcessRow> out;
    for (auto& r : live_processes())
        if (r.pgid == pgid) out.push_back(std::move(r));
    return out;
}

std::vector<ProcessRow> live_in_session(pid_t sid) {
    std::vector<ProcessRow> out;
    for (auto& r : live_processes())
        if (r.sid == sid) out.push_back(std::move(r));
    return out;
}

std::string describe(const std::vector<ProcessRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += std::to_string(r.pid) + " " + r.stat + " " + r.args + "\n";
    return out.empty() ? "(none)" : out;
}

}  // namespace tolvarin::testing
