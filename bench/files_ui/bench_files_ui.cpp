// A large folder listed through the interface, beside the programs a user would compare with,
// in one run. The folder holds 10,000 empty files on tmpfs. The interface's figures are the
// page's own: from the listing's start (a click on Refresh) to the frame that first shows rows,
// and to the frame after the last entry arrived, each in the remote pane (sftp_list over a
// private sshd) and in the local pane (file_list). Beside them: OpenSSH's `sftp -b` running
// `ls -l` of the folder, minus the same batch without it (so that neither side pays for the
// session's set-up; sftp prints nothing before it has read and sorted every entry), and GNU
// `ls -l` of the folder.
//
//   bench_files_ui [--smoke]      --smoke: 1,000 entries, only checks that everything runs
// Prints medians and the ratios interface / peer (below 1 is faster).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_ui/ui_session.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace tolvarin;
using namespace tolvarin::e2e_ui;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A folder under /dev/shm (tmpfs), removed at the end.
struct ShmDir {
    fs::path path;
    ShmDir() {
        char name[] = "/dev/shm/tolvarin-files-ui-XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

int fail(const char* what, UiSession* s = nullptr) {
    std::fprintf(stderr, "bench_files_ui: %s\n", what);
    if (s) std::fprintf(stderr, "%s\n", s->visible().c_str());
    return 2;
}

struct Timing {
    double first = 0;
    double whole = 0;
};

// One listing of the pane's folder, started by its Refresh button, as the page timed it.
std::optional<Timing> list_once(UiSession& s, const std::string& side) {
    const std::string list = ".file-pane[data-side=" + side + "] .file-list";
    const auto before = s.ask("attr", Json{{"sel", list}, {"name", "data-seq"}});
    if (!before || !before->is_string() || !s.click("[data-action=" + side + "-refresh]"))
        return std::nullopt;
    const int seq = std::stoi(before->get<std::string>());
    // Each listing has a number of its own; its figures show once it has painted.
    const auto done = s.wait_value(
        "attr", Json{{"sel", list + "[data-state=ready]"}, {"name", "data-seq"}},
        [&](const Json& v) { return v.is_string() && std::stoi(v.get<std::string>()) > seq; },
        std::chrono::seconds(60));
    const auto first = s.ask("attr", Json{{"sel", list}, {"name", "data-first-rows-ms"}});
    const auto whole = s.ask("attr", Json{{"sel", list}, {"name", "data-listed-ms"}});
    if (!done || !first || !first->is_string() || !whole || !whole->is_string())
        return std::nullopt;
    return Timing{std::stod(first->get<std::string>()), std::stod(whole->get<std::string>())};
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const char* display = std::getenv("DISPLAY");
    if ((!display || !*display) && !std::getenv("BENCH_FILES_UI_NO_XVFB")) {
        ::setenv("BENCH_FILES_UI_NO_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x1024x24"), argv[0]};
        if (smoke) args.push_back(argv[1]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        return fail("no display, and xvfb-run cannot be started");
    }
    const int files = smoke ? 1000 : 10000;
    const int runs = smoke ? 1 : 7;

    tolvarin::testing::SshLogin login(tolvarin::testing::SshLoginOptions{
        .sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}},
        .private_home = false});
    ShmDir shm;
    if (!login.started() || shm.path.empty()) return fail("sshd or the tmpfs folder did not start");
    const fs::path folder = shm.path / "files";
    fs::create_directory(folder);
    for (int i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
    const fs::path batch_ls = shm.path / "ls.batch";
    const fs::path batch_none = shm.path / "none.batch";
    std::ofstream(batch_ls) << "ls -l " << folder.string() << "\n";
    std::ofstream(batch_none) << "";

    UiSession s(true);
    if (!s.problem().empty()) return fail(s.problem().c_str());
    if (!s.start_app()) return fail("the application does not start");
    // The host, added as a user adds it.
    const std::string dialog = "[data-dialog='Add host'] ";
    const bool added = s.click("#add-host") && s.fill(dialog + "input[name=name]", "bench") &&
                       s.fill(dialog + "input[name=host]", "127.0.0.1") &&
                       s.fill(dialog + "input[name=port]", std::to_string(login.port())) &&
                       s.fill(dialog + "textarea[name=keyText]", login.key().private_text) &&
                       s.fill(dialog + "input[name=user]", login.user()) && type_text("\t") &&
                       s.wait_focus(dialog + "select[name=authKind]") && type_text("Pr") &&
                       s.wait_value("value", dialog + "select[name=authKind]",
                                    [](const Json& v) { return v == "key"; }) &&
                       s.click(dialog + "button[data-value=save]") &&
                       s.click(".host[data-host=bench] [data-action=files]") &&
                       s.click("[data-dialog='Unknown host key'] button[data-value=accept-once]") &&
                       s.wait_value(
                           "count", ".file-pane[data-side=remote] .file-list[data-state=ready]",
                           [](const Json& v) { return v == 1; }, std::chrono::seconds(30));
    if (!added) return fail("the host cannot be added and opened", &s);
    for (const std::string side : {"remote", "local"}) {
        const std::string list = ".file-pane[data-side=" + side + "] .file-list";
        if (!s.fill("[data-field=" + side + "-path]", folder.string() + "\n") ||
            !s.wait_value(
                "attr", Json{{"sel", list + "[data-state=ready]"}, {"name", "data-count"}},
                [&](const Json& v) { return v == std::to_string(files); },
                std::chrono::seconds(60)))
            return fail("the folder is not listed", &s);
    }

    std::vector<double> remote_first, remote_whole, local_first, local_whole, sftp, ls;
    const std::string sftp_cmd = "sftp -q -F /dev/null -P " + std::to_string(login.port()) +
                                 " -i " + login.key_path().string() +
                                 " -o BatchMode=yes -o IdentitiesOnly=yes"
                                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                 " -o LogLevel=ERROR -b ";
    const std::string sftp_tail = " " + login.user() + "@127.0.0.1 >/dev/null 2>&1";
    for (int i = 0; i < runs; ++i) {
        const auto remote = list_once(s, "remote");
        const auto local = list_once(s, "local");
        if (!remote || !local) return fail("a listing did not end", &s);
        remote_first.push_back(remote->first);
        remote_whole.push_back(remote->whole);
        local_first.push_back(local->first);
        local_whole.push_back(local->whole);

        auto t0 = Clock::now();
        if (std::system((sftp_cmd + batch_ls.string() + sftp_tail).c_str()) != 0)
            return fail("sftp -b ls -l failed");
        const double with = ms_since(t0);
        t0 = Clock::now();
        if (std::system((sftp_cmd + batch_none.string() + sftp_tail).c_str()) != 0)
            return fail("sftp -b failed");
        sftp.push_back(with - ms_since(t0));
        t0 = Clock::now();
        if (std::system(("ls -l " + folder.string() + " >/dev/null").c_str()) != 0)
            return fail("ls -l failed");
        ls.push_back(ms_since(t0));
    }

    const double rf = median(remote_first), rw = median(remote_whole);
    const double lf = median(local_first), lw = median(local_whole);
    const double sf = median(sftp), lsm = median(ls);
    std::printf("%d empty files on tmpfs, median of %d runs\n", files, runs);
    std::printf("%-34s %12s %12s\n", "", "first rows", "whole");
    std::printf("%-34s %9.1f ms %9.1f ms\n", "interface, server pane (sftp_list)", rf, rw);
    std::printf("%-34s %9s %9.1f ms\n", "OpenSSH sftp -b ls -l", "-", sf);
    std::printf("%-34s %9.2f    %9.2f\n", "ratio interface / sftp", sf > 0 ? rf / sf : 0,
                sf > 0 ? rw / sf : 0);
    std::printf("%-34s %9.1f ms %9.1f ms\n", "interface, local pane (file_list)", lf, lw);
    std::printf("%-34s %9s %9.1f ms\n", "ls -l", "-", lsm);
    std::printf("%-34s %9.2f    %9.2f\n", "ratio interface / ls", lsm > 0 ? lf / lsm : 0,
                lsm > 0 ? lw / lsm : 0);
    return 0;
}
