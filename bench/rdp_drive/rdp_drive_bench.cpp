// The drive backend beside the plain system calls it stands on, in the same run: sequential
// 1 MiB reads and writes of a 1 GiB file (sparse for reading), and a listing of 10,000 files
// (one FileBothDirectoryInformation record per request, as a Windows server asks). Our side
// is the whole request: the encoded request through the processor and the backend to the
// encoded response. The plain side does the same file work: pread of the same 1 MiB into a
// buffer it reuses (as ours reuses its response buffer), pwrite of 1 MiB, and readdir with a
// statx of the same facts for each entry; both sides run once untimed first. Prints the median of
// three rounds and the ratio plain time / ours (1.0: as fast as the plain loop). `rdp_drive_bench
// listing` (or read, write) runs only that part, twenty rounds, for a profiler.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rdp/drive/backend.hpp"
#include "rdp/drive/registry.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace tolvarin::rdp;

constexpr std::uint64_t FILE_SIZE = 1ull << 30;
constexpr std::uint32_t CHUNK = 1u << 20;
constexpr int LISTING = 10'000;
constexpr int ROUNDS = 3;

void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "rdp_drive_bench: %s\n", what);
    std::exit(1);
}

struct Channel {
    std::unique_ptr<tessel::rdpdr::Rdpdr> rdpdr;
    std::uint32_t device = 0;
    Bytes out;  // the encoded answer of the last request, reused

    explicit Channel(const fs::path& root) {
        auto [registry, cleanup] = drive::DriveRegistry::make();
        device = registry->announce_drive(root).device_id;
        rdpdr = std::make_unique<tessel::rdpdr::Rdpdr>(
            "PC", tessel::rdpdr::rdpdr_client_capabilities_new(),
            std::make_unique<drive::DriveBackend>("bench", registry));
        rdpdr->with_drives(std::vector<tessel::rdpdr::DriveAnnouncement>{{device, "share"}});
        registry_ = registry;
    }
    Bytes header(std::uint32_t file_id, std::uint32_t major, std::uint32_t minor) const {
        Bytes m{0x72, 0x44, 0x52, 0x49};
        put_u32(m, device);
        put_u32(m, file_id);
        put_u32(m, 1);
        put_u32(m, major);
        put_u32(m, minor);
        return m;
    }
    // Sends one request; returns the status of its one answer.
    std::uint32_t call(const Bytes& request) {
        auto answers = rdpdr->process(request);
        if (!answers || answers->size() != 1) die("no answer");
        const auto& pdu = answers->front().pdu();
        out.resize(pdu.size());
        tessel::core::WriteCursor dst(out);
        if (!pdu.encode(dst)) die("encode");
        return get_u32(out, 12);
    }
    std::uint32_t open(const std::string& path, std::uint32_t disposition, std::uint32_t options) {
        Bytes m = header(0, 0, 0);
        put_u32(m, 0);
        put_u64(m, 0);
        put_u32(m, 0);
        put_u32(m, 7);
        put_u32(m, disposition);
        put_u32(m, options);
        Bytes name;
        for (char c : path) {
            name.push_back(static_cast<std::uint8_t>(c));
            name.push_back(0);
        }
        name.insert(name.end(), {0, 0});
        put_u32(m, static_cast<std::uint32_t>(name.size()));
        m.insert(m.end(), name.begin(), name.end());
        if (call(m) != 0) die("create");
        return get_u32(out, 16);
    }
    void close(std::uint32_t id) {
        Bytes m = header(id, 2, 0);
        m.resize(m.size() + 32);
        (void)call(m);
    }

  private:
    std::shared_ptr<drive::DriveRegistry> registry_;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ours_read(Channel& ch) {
    const auto id = ch.open("sparse.bin", 1, 0);
    Bytes m = ch.header(id, 3, 0);
    put_u32(m, CHUNK);
    put_u64(m, 0);
    m.resize(m.size() + 20);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < FILE_SIZE; off += CHUNK) {
        set_u64(m, 28, off);
        if (ch.call(m) != 0 || get_u32(ch.out, 16) != CHUNK) die("read");
    }
    const auto t = seconds(Clock::now() - t0);
    ch.close(id);
    return t;
}

double plain_read(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(CHUNK);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < FILE_SIZE; off += CHUNK)
        if (::pread(fd, buf.data(), CHUNK, static_cast<off_t>(off)) != CHUNK) die("pread");
    const auto t = seconds(Clock::now() - t0);
    ::close(fd);
    return t;
}

double ours_write(Channel& ch, const fs::path& root) {
    const auto id = ch.open("written.bin", 5, 0);
    Bytes m = ch.header(id, 4, 0);
    put_u32(m, CHUNK);
    put_u64(m, 0);
    m.resize(m.size() + 20);
    m.resize(m.size() + CHUNK, 0x5A);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < FILE_SIZE; off += CHUNK) {
        set_u64(m, 28, off);
        if (ch.call(m) != 0) die("write");
    }
    const auto t = seconds(Clock::now() - t0);
    ch.close(id);
    fs::remove(root / "written.bin");
    return t;
}

double plain_write(const fs::path& root) {
    const fs::path file = root / "plain.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> buf(CHUNK, 0x5A);
    const auto t0 = Clock::now();
    for (std::uint64_t off = 0; off < FILE_SIZE; off += CHUNK)
        if (::pwrite(fd, buf.data(), CHUNK, static_cast<off_t>(off)) != CHUNK) die("pwrite");
    const auto t = seconds(Clock::now() - t0);
    ::close(fd);
    fs::remove(file);
    return t;
}

double ours_list(Channel& ch) {
    const auto t0 = Clock::now();
    const auto id = ch.open("many", 1, 1);
    Bytes m = ch.header(id, 12, 1);
    put_u32(m, 3);  // FileBothDirectoryInformation
    m.push_back(1);
    put_u32(m, 6);
    m.resize(m.size() + 23);
    m.insert(m.end(), {'*', 0, 0, 0, 0, 0});
    Bytes next = m;
    next[28] = 0;
    int n = 0;
    for (std::uint32_t status = ch.call(m); status == 0; status = ch.call(next)) ++n;
    ch.close(id);
    const auto t = seconds(Clock::now() - t0);
    if (n != LISTING) die("listing");
    return t;
}

double plain_list(const fs::path& dir) {
    const auto t0 = Clock::now();
    DIR* d = ::opendir(dir.c_str());
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        // The facts the backend reads of each entry: the basic ones and the birth time.
        struct statx st{};
        if (::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                    &st) != 0)
            die("statx");
        ++n;
    }
    ::closedir(d);
    const auto t = seconds(Clock::now() - t0);
    if (n != LISTING) die("plain listing");
    return t;
}

void report(const char* what, double ours, double plain, double bytes) {
    if (bytes > 0) {
        std::printf("%-8s ours %8.3f s (%7.1f MiB/s)   plain %8.3f s (%7.1f MiB/s)   ratio %.2f\n",
                    what, ours, bytes / ours / (1 << 20), plain, bytes / plain / (1 << 20),
                    plain / ours);
    } else {
        std::printf("%-8s ours %8.4f s   plain %8.4f s   ratio %.2f\n", what, ours, plain,
                    plain / ours);
    }
}

}  // namespace

// With arguments (read, write, listing) only those parts run, many rounds of each: for a
// profiler.
int main(int argc, char** argv) {
    std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&](const char* part) {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    };
    const int rounds = only.empty() ? ROUNDS : 20;
    char tmpl[] = "/tmp/tolvarin-drive-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    const fs::path root = tmpl;
    {
        const int fd = ::open((root / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(FILE_SIZE)) != 0) die("sparse file");
        ::close(fd);
        fs::create_directory(root / "many");
        for (int i = 0; i < LISTING; ++i) {
            const int f = ::open((root / "many" / ("file-" + std::to_string(i) + ".txt")).c_str(),
                                 O_WRONLY | O_CREAT, 0600);
            ::close(f);
        }
    }
    Channel ch(root);
    // One untimed pass of each side first, so that every timed pass meets a page cache and a
    // directory cache as warm as the other side's.
    if (wanted("read")) {
        (void)ours_read(ch);
        (void)plain_read(root / "sparse.bin");
    }
    if (wanted("listing")) {
        (void)ours_list(ch);
        (void)plain_list(root / "many");
    }
    std::vector<double> our_r, plain_r, our_w, plain_w, our_l, plain_l;
    for (int round = 0; round < rounds; ++round) {
        if (wanted("read")) {
            our_r.push_back(ours_read(ch));
            plain_r.push_back(plain_read(root / "sparse.bin"));
        }
        if (wanted("write")) {
            our_w.push_back(ours_write(ch, root));
            plain_w.push_back(plain_write(root));
        }
        if (wanted("listing")) {
            our_l.push_back(ours_list(ch));
            plain_l.push_back(plain_list(root / "many"));
        }
    }
    if (wanted("read"))
        report("read", median(our_r), median(plain_r), static_cast<double>(FILE_SIZE));
    if (wanted("write"))
        report("write", median(our_w), median(plain_w), static_cast<double>(FILE_SIZE));
    if (wanted("listing")) report("listing", median(our_l), median(plain_l), 0);
    fs::remove_all(root);
    return 0;
}
