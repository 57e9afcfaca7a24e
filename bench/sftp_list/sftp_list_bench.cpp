// sftp_list against a private sshd's sftp-server, timed from the call to its answer with every
// listing message delivered, beside OpenSSH's sftp client listing the same folder in the same
// run. OpenSSH's figure is `sftp -b` running `ls -l` minus the same batch without it, so that
// neither side pays for the session's set-up. Routes: direct, and through the delay relay at
// 0 ms (its own cost) and at a 50 ms round trip. Prints medians and ratios (ours / OpenSSH;
// below 1 is faster), then file_list's time to its first message over the same entries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;
using testing::CommandApp;

constexpr int kFiles = 10'000;
constexpr std::size_t kMessages = kFiles / 10;  // slices of ten entries

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A folder under /dev/shm (tmpfs), removed at the end.
struct ShmDir {
    std::filesystem::path path;
    ShmDir() {
        char name[] = "/dev/shm/tolvarin-sftp-list-XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

struct Bench {
    testing::SshLogin& sshd;
    CommandApp& app;
    std::filesystem::path folder;
    std::filesystem::path batch_ls, batch_none;

    // One sftp_list; negative when it failed.
    double ours(const std::string& id) {
        const auto ch = app.new_channel_id();
        const auto t0 = Clock::now();
        auto a = app.call(
            "sftp_list",
            Json{{"id", id}, {"path", folder.string()}, {"ch", CommandApp::channel_ref(ch)}},
            "main", 120s);
        const bool all = app.wait_messages(ch, kMessages, 60s);
        const auto t = Clock::now() - t0;
        if (!a.ok || !all || app.messages(ch).size() != kMessages) {
            std::fprintf(stderr, "sftp_list: %s (%zu messages)\n", a.text.c_str(),
                         app.messages(ch).size());
            return -1;
        }
        return ms(t);
    }

    double openssh(std::uint16_t port, const std::filesystem::path& batch) {
        const std::string cmd = "sftp -q -F /dev/null -b " + batch.string() + " -P " +
                                std::to_string(port) + " -i " + sshd.key_path().string() +
                                " -o BatchMode=yes -o IdentitiesOnly=yes"
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                " -o LogLevel=ERROR " +
                                sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
        const auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "openssh failed: %s\n", cmd.c_str());
            return -1;
        }
        return ms(Clock::now() - t0);
    }
};

struct Row {
    std::string name;
    double ours = 0, theirs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testing::SshLogin sshd({.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}});
    ShmDir shm;
    if (!sshd.started() || shm.path.empty()) {
        std::fprintf(stderr, "sshd or the tmpfs folder did not start\n%s", sshd.log().c_str());
        return 1;
    }
    const auto folder = shm.path / "files";
    std::filesystem::create_directory(folder);
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    const auto batch_ls = shm.path / "ls.batch";
    const auto batch_none = shm.path / "none.batch";
    std::ofstream(batch_ls) << "ls -l " << folder.string() << "\n";
    std::ofstream(batch_none) << "";

    testing::DelayRelay relay0(sshd.port(), 0us);
    testing::DelayRelay relay50(sshd.port(), 50ms);
    if (!relay0.started() || !relay50.started()) {
        std::fprintf(stderr, "relay did not start\n");
        return 1;
    }
    // Our client checks the host key by port: trust it on the relays' ports too.
    {
        std::ofstream kh(sshd.home() / ".ssh" / "known_hosts", std::ios::app);
        for (auto p : {relay0.port(), relay50.port()})
            kh << "[127.0.0.1]:" << p << " " << sshd.sshd().host_key() << "\n";
    }

    CommandApp app;
    auto manager = std::make_shared<conn::SshManager>();
    (void)app.state().manage(manager);
    auto sessions = std::make_shared<file::sftp::SftpManager>();
    (void)app.state().manage(sessions);
    Bench bench{sshd, app, folder, batch_ls, batch_none};

    struct Route {
        std::string name;
        std::uint16_t port;
        int runs;
    };
    // At 50 ms one listing is about a hundred round trips: fewer runs there.
    const Route routes[] = {{"direct", sshd.port(), runs},
                            {"relay 0 ms", relay0.port(), runs},
                            {"relay 50 ms rtt", relay50.port(), std::max(1, (runs + 1) / 2)}};
    std::vector<Row> rows;
    for (const auto& route : routes) {
        const std::string id = "bench-" + std::to_string(route.port);
        auto started = app.call("sftp_start",
                                Json{{"id", id},
                                     {"addr", "127.0.0.1:" + std::to_string(route.port)},
                                     {"user", sshd.user()},
                                     {"keypath", sshd.key_path().string()}},
                                "main", 60s);
        if (!started.ok) {
            std::fprintf(stderr, "sftp_start (%s): %s\n", route.name.c_str(), started.text.c_str());
            return 1;
        }
        std::vector<double> ours, theirs;
        for (int i = 0; i < route.runs; ++i) {
            const double a = bench.ours(id);
            const double with = bench.openssh(route.port, batch_ls);
            const double without = bench.openssh(route.port, batch_none);
            if (a < 0 || with < 0 || without < 0) return 1;
            ours.push_back(a);
            theirs.push_back(with - without);
        }
        (void)app.call("sftp_stop", Json{{"id", id}}, "main", 30s);
        rows.push_back({route.name, median(ours), median(theirs)});
    }
    std::printf("sftp_list of %d empty files on tmpfs (median of %d; 50 ms: %d)\n", kFiles, runs,
                routes[2].runs);
    std::printf("%-18s %12s %12s %8s\n", "route", "ours ms", "openssh ms", "ratio");
    for (const auto& r : rows)
        std::printf("%-18s %12.1f %12.1f %8.2f\n", r.name.c_str(), r.ours, r.theirs,
                    r.theirs > 0 ? r.ours / r.theirs : 0.0);
    std::printf("relay's own cost at 0 ms: ours %+.1f ms, openssh %+.1f ms\n",
                rows[1].ours - rows[0].ours, rows[1].theirs - rows[0].theirs);

    // file_list over the same folder, read locally.
    std::vector<double> first, whole;
    for (int i = 0; i < runs; ++i) {
        const auto ch = app.new_channel_id();
        const auto t0 = Clock::now();
        auto pending = app.start(
            "file_list", Json{{"path", folder.string()}, {"ch", CommandApp::channel_ref(ch)}});
        if (!app.wait_messages(ch, 1, 30s)) {
            std::fprintf(stderr, "file_list: no message\n");
            return 1;
        }
        first.push_back(ms(Clock::now() - t0));
        auto a = pending.wait(60s);
        if (!a.ok || !app.wait_messages(ch, kMessages, 30s)) {
            std::fprintf(stderr, "file_list: %s\n", a.text.c_str());
            return 1;
        }
        whole.push_back(ms(Clock::now() - t0));
    }
    std::printf(
        "file_list of %d local entries: first message %.2f ms, all %.1f ms (median of %d)\n",
        kFiles, median(first), median(whole), runs);
    return 0;
}
