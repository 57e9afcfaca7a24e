// The file commands beside the programs a user would compare them with, in the same run:
// sftp_read against `sftp -R 1 -B 4096` get (one request of 4,096 bytes in flight, the
// pattern sftp_read keeps) and plain `sftp` get, direct and through the delay relay; zip and
// unzip of a copy of /usr/include against Info-ZIP's `zip -r -6 -X` and `unzip -q`;
// sftp_delete of 1,000 directories of 10 files against `ssh host rm -rf` (a lower bound: one
// process on the server), with the peak of open handles our session held. OpenSSH's figures
// are the batch minus the same batch without the transfer, so neither side pays for set-up.
// Prints medians and ratios (OpenSSH time / ours: 1.0 or more is as fast or faster).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/core/sftp_channel.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace tolvarin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;
using testing::CommandApp;
namespace fs = std::filesystem;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct ShmDir {
    fs::path path;
    ShmDir() {
        char name[] = "/dev/shm/tolvarin-files-bench-XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

double timed_system(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        return -1;
    }
    return ms(Clock::now() - t0);
}

struct Row {
    std::string name;
    double ours = 0, theirs = 0;
};

void print(const std::vector<Row>& rows) {
    std::printf("%-34s %12s %12s %8s\n", "case", "ours ms", "theirs ms", "ratio");
    for (const auto& r : rows)
        std::printf("%-34s %12.1f %12.1f %8.2f\n", r.name.c_str(), r.ours, r.theirs,
                    r.ours > 0 ? r.theirs / r.ours : 0.0);
}

void make_tree(const fs::path& root, int dirs, int files) {
    for (int d = 0; d < dirs; ++d) {
        const fs::path p = root / ("d" + std::to_string(d / 100)) / std::to_string(d);
        fs::create_directories(p);
        for (int f = 0; f < files; ++f) std::ofstream(p / ("f" + std::to_string(f))) << "x";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testing::SshLogin sshd({.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}});
    ShmDir shm;
    if (!sshd.started() || shm.path.empty()) {
        std::fprintf(stderr, "sshd or the tmpfs folder did not start\n%s", sshd.log().c_str());
        return 1;
    }
    testing::DelayRelay relay0(sshd.port(), 0us);
    testing::DelayRelay relay20(sshd.port(), 20ms);
    if (!relay0.started() || !relay20.started()) return 1;
    {
        std::ofstream kh(sshd.home() / ".ssh" / "known_hosts", std::ios::app);
        for (auto p : {relay0.port(), relay20.port()})
            kh << "[127.0.0.1]:" << p << " " << sshd.sshd().host_key() << "\n";
    }
    CommandApp app;
    auto manager = std::make_shared<conn::SshManager>();
    (void)app.state().manage(manager);
    auto sessions = std::make_shared<file::sftp::SftpManager>();
    (void)app.state().manage(sessions);
    const std::string ssh_opts = " -F /dev/null -i " + sshd.key_path().string() +
                                 " -o BatchMode=yes -o IdentitiesOnly=yes"
                                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                 " -o LogLevel=ERROR ";
    auto sftp_batch = [&](std::uint16_t port, const std::string& flags, const fs::path& batch) {
        return timed_system("sftp -q" + flags + ssh_opts + "-P " + std::to_string(port) + " -b " +
                            batch.string() + " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1");
    };
    auto start = [&](const std::string& id, std::uint16_t port) {
        auto a = app.call("sftp_start",
                          Json{{"id", id},
                               {"addr", "127.0.0.1:" + std::to_string(port)},
                               {"user", sshd.user()},
                               {"keypath", sshd.key_path().string()}},
                          "main", 60s);
        if (!a.ok) std::fprintf(stderr, "sftp_start: %s\n", a.text.c_str());
        return a.ok;
    };

    // sftp_read.
    std::vector<Row> rows;
    struct ReadCase {
        std::string name;
        std::uint16_t port;
        std::size_t bytes;
    };
    const ReadCase reads[] = {{"sftp_read 64 MiB, relay 0 ms", relay0.port(), 64u << 20},
                              {"sftp_read 4 MiB, relay 20 ms", relay20.port(), 4u << 20}};
    const fs::path none = shm.path / "none.batch";
    std::ofstream(none) << "";
    double plain_get[2] = {0, 0};
    int ri = 0;
    for (const auto& c : reads) {
        const fs::path src = shm.path / ("src" + std::to_string(c.bytes));
        {
            std::ofstream f(src, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
            for (std::size_t n = 0; n < c.bytes; n += block.size())
                f.write(block.data(), block.size());
        }
        const fs::path get = shm.path / "get.batch";
        std::ofstream(get) << "get " << src.string() << " " << (shm.path / "got").string() << "\n";
        const std::string id = "r" + std::to_string(c.port);
        if (!start(id, c.port)) return 1;
        std::vector<double> ours, one, plain;
        for (int i = 0; i < runs; ++i) {
            const auto ch = app.new_channel_id();
            const auto t0 = Clock::now();
            auto a = app.call(
                "sftp_read",
                Json{{"id", id}, {"path", src.string()}, {"ch", CommandApp::channel_ref(ch)}},
                "main", 600s);
            ours.push_back(ms(Clock::now() - t0));
            if (!a.ok || app.bytes_sent(ch).size() != c.bytes) {
                std::fprintf(stderr, "sftp_read: %s\n", a.text.c_str());
                return 1;
            }
            const double base = sftp_batch(c.port, "", none);
            one.push_back(sftp_batch(c.port, " -R 1 -B 4096", get) - base);
            plain.push_back(sftp_batch(c.port, "", get) - base);
        }
        (void)app.call("sftp_stop", Json{{"id", id}}, "main", 30s);
        rows.push_back({c.name + " vs -R 1 -B 4096", median(ours), median(one)});
        plain_get[ri++] = median(plain);
        fs::remove(src);
    }

    // zip and unzip of a copy of /usr/include.
    const fs::path inc = shm.path / "include";
    fs::copy("/usr/include", inc, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    // Links are refused by zip: drop any the copy kept.
    for (auto it = fs::recursive_directory_iterator(inc); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_symlink()) fs::remove(it->path());
    }
    {
        std::vector<double> z, iz, u, iu;
        for (int i = 0; i < runs; ++i) {
            const fs::path ours_zip = shm.path / "ours.zip", iz_zip = shm.path / "iz.zip";
            fs::remove(ours_zip);
            fs::remove(iz_zip);
            auto t0 = Clock::now();
            auto a = app.call(
                "zip",
                Json{{"source", inc.string()}, {"archive", ours_zip.string()}, {"name", "include"}},
                "main", 600s);
            z.push_back(ms(Clock::now() - t0));
            if (!a.ok) {
                std::fprintf(stderr, "zip: %s\n", a.text.c_str());
                return 1;
            }
            iz.push_back(timed_system("cd " + shm.path.string() + " && zip -q -r -6 -X " +
                                      iz_zip.string() + " include"));
            fs::remove_all(shm.path / "out_ours");
            fs::remove_all(shm.path / "out_iz");
            t0 = Clock::now();
            auto b = app.call("unzip",
                              Json{{"archive", ours_zip.string()},
                                   {"target", (shm.path / "out_ours").string()},
                                   {"name", "include"},
                                   {"windows", false}},
                              "main", 600s);
            u.push_back(ms(Clock::now() - t0));
            if (!b.ok) {
                std::fprintf(stderr, "unzip: %s\n", b.text.c_str());
                return 1;
            }
            fs::create_directory(shm.path / "out_iz");
            iu.push_back(timed_system("unzip -q " + ours_zip.string() + " -d " +
                                      (shm.path / "out_iz").string()));
        }
        rows.push_back({"zip /usr/include vs zip -r -6 -X", median(z), median(iz)});
        rows.push_back({"unzip vs unzip -q", median(u), median(iu)});
        fs::remove_all(shm.path / "out_ours");
        fs::remove_all(shm.path / "out_iz");
    }

    // sftp_delete of 1,000 directories of 10 files.
    {
        if (!start("del", sshd.port())) return 1;
        auto channel = sessions->sessions->get("del");
        if (!channel) return 1;
        auto raw = (*channel)->sftp().raw();
        std::vector<double> ours, theirs;
        std::uint64_t peak = 0;
        for (int i = 0; i < runs; ++i) {
            const fs::path tree = shm.path / "tree";
            make_tree(tree, 1000, 10);
            std::atomic<bool> done{false};
            std::thread sampler([&] {
                while (!done) {
                    peak = std::max(peak, raw->open_handles());
                    std::this_thread::sleep_for(200us);
                }
            });
            const auto t0 = Clock::now();
            auto a = app.call("sftp_delete",
                              Json{{"id", "del"}, {"path", tree.string()}, {"isDir", true}}, "main",
                              600s);
            ours.push_back(ms(Clock::now() - t0));
            done = true;
            sampler.join();
            if (!a.ok || fs::exists(tree)) {
                std::fprintf(stderr, "sftp_delete: %s\n", a.text.c_str());
                return 1;
            }
            make_tree(tree, 1000, 10);
            const std::string base = "ssh" + ssh_opts + "-p " + std::to_string(sshd.port()) + " " +
                                     sshd.user() + "@127.0.0.1 ";
            const double empty = timed_system(base + "true");
            theirs.push_back(timed_system(base + "rm -rf " + tree.string()) - empty);
        }
        (void)app.call("sftp_stop", Json{{"id", "del"}}, "main", 30s);
        rows.push_back({"sftp_delete 1000x10 vs ssh rm -rf", median(ours), median(theirs)});
        std::printf("sftp_delete: peak of open handles %llu\n",
                    static_cast<unsigned long long>(peak));
    }

    std::printf("median of %d runs; ratio = theirs / ours\n", runs);
    print(rows);
    std::printf("plain sftp get: 64 MiB at 0 ms %.1f ms, 4 MiB at 20 ms %.1f ms\n", plain_get[0],
                plain_get[1]);
    return 0;
}
