// The machine identifier: SMBIOS tables built here, written as dmidecode dump files so that
// dmidecode --from-dump confirms the fixture and the UUID text, and the fallback chain with
// injected paths.
#include "util/system/machine_id.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvarin::util::system {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One SMBIOS structure: type, formatted area (header included) and no strings.
Bytes structure(std::uint8_t type, std::uint8_t length, std::uint16_t handle,
                const Bytes& uuid = {}) {
    // The length must be at least 4, because the type, length and two handle bytes are written
    // without a check.
    Bytes s(length, 0);
    s[0] = type;
    s[1] = length;
    s[2] = static_cast<std::uint8_t>(handle);
    s[3] = static_cast<std::uint8_t>(handle >> 8);
    // The UUID sits at offset 8. A length of 0x1B (27) leaves 19 bytes there, enough for all 16; a
    // length of 8 leaves none, which gives a system structure without a UUID.
    for (std::size_t i = 0; i < uuid.size() && 8 + i < s.size(); ++i) s[8 + i] = uuid[i];
    // Two zero bytes stand for the empty string set. They follow the formatted area and are not
    // part of its length byte, so a 27-byte structure takes 29 bytes in the table.
    s.push_back(0);
    s.push_back(0);
    return s;
}

// Joins the structures in the given order and closes them with the end-of-table structure, type
// 127, which adds 6 bytes: a 4-byte header and the two zeros.
Bytes table_of(std::initializer_list<Bytes> parts) {
    Bytes t;
    for (const auto& p : parts) t.insert(t.end(), p.begin(), p.end());
    const auto end = structure(127, 4, 0xFFFF);
    t.insert(t.end(), end.begin(), end.end());
    return t;
}

// The SMBIOS 3.0 entry point, with the table at file offset 32 as dmidecode's dumps have it.
Bytes entry_point(std::size_t table_size) {
    // These 12 bytes, the 4 of the table size and the 8 of the table address make 24, the 0x18
    // stored at index 6. Index 5 is the checksum and stays 0 until the sum is known.
    Bytes e = {'_', 'S', 'M', '3', '_', 0, 0x18, 3, 4, 0, 1, 0};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<std::uint8_t>(table_size >> (8 * i)));
    for (int i = 0; i < 8; ++i) e.push_back(i == 0 ? 32 : 0);
    unsigned sum = 0;
    for (auto b : e) sum += b;
    // Makes all bytes add up to 0 modulo 256. When the sum is already a multiple of 256, 0x100 is
    // cut to 0 by the cast.
    e[5] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return e;
}

// Puts an 8-byte header before the table, the form smbios_system_uuid takes. Bytes 4 to 7 hold the
// table length, low byte first: one 29-byte structure and the 6-byte end give 35 in byte 4 and 43
// bytes in all.
Bytes raw_of(const Bytes& table) {
    const auto n = static_cast<std::uint32_t>(table.size());
    Bytes raw = {0,
                 3,
                 4,
                 0,
                 static_cast<std::uint8_t>(n),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 24)};
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

// Replaces a file that is already there, so one path can serve several cases. The stream is closed
// on return.
void write(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The UUID lines dmidecode prints for the type-1 structures of a dump.
std::vector<std::string> dmidecode_uuids(const fs::path& dir, const Bytes& table) {
    Bytes dump = entry_point(table.size());
    // The entry point has 24 bytes but names 32 as the table's address, so the gap is filled with
    // zeros.
    dump.resize(32, 0);
    dump.insert(dump.end(), table.begin(), table.end());
    write(dir / "dump.bin", dump);
    const std::string cmd = "dmidecode -t 1 --from-dump " + (dir / "dump.bin").string() + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // If the command cannot be started, the output stays empty and no UUID is found, which fails
    // the caller's search.
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    std::vector<std::string> uuids;
    constexpr std::string_view kLabel = "UUID: ";
    for (auto pos = out.find(kLabel); pos != std::string::npos; pos = out.find(kLabel, pos + 1)) {
        // A UUID text has 36 characters: 32 hex digits and 4 hyphens. If dmidecode prints words in
        // place of a UUID, this takes those and whatever follows; such text equals no real UUID.
        std::string u = out.substr(pos + kLabel.size(), 36);
        // Our text is in lower case, so dmidecode's is brought to the same form. The inner cast is
        // needed because std::tolower is undefined for negative char values.
        for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        uuids.push_back(u);
    }
    return uuids;
}

// The first three fields are stored low byte first, so a0 a1 a2 a3 reads as a3a2a1a0, b0 b1 as
// b1b0 and c0 c1 as c1c0. The last eight bytes are printed in stored order.
const Bytes kUuid = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                     0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7};
const Bytes kZero(16, 0x00);
const Bytes kOnes(16, 0xFF);

TEST(MachineId, SmbiosUuidAgreesWithDmidecode) {
    ASSERT_EQ(std::system("command -v dmidecode >/dev/null"), 0)
        << "dmidecode missing: apt-get install dmidecode";
    testing::TempDir dir;
    struct Case {
        const char* name;
        Bytes table;
        std::optional<std::string> uuid;
    };
    const Case cases[] = {
        {"one system structure", table_of({structure(0, 0x18, 0), structure(1, 0x1B, 1, kUuid)}),
         "a3a2a1a0-b1b0-c1c0-e0e1-e2e3e4e5e6e7"},
        {"all-zero UUID passed over",
         table_of({structure(1, 0x1B, 1, kZero), structure(1, 0x1B, 2, kUuid)}),
         "a3a2a1a0-b1b0-c1c0-e0e1-e2e3e4e5e6e7"},
        {"all-FF UUID only", table_of({structure(1, 0x1B, 1, kOnes)}), std::nullopt},
        {"formatted area of 8 bytes", table_of({structure(1, 8, 1)}), std::nullopt},
        {"no system structure", table_of({structure(0, 0x18, 0)}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ours = smbios_system_uuid(raw_of(c.table));
        EXPECT_EQ(ours, c.uuid);
        // Cases that expect no UUID are settled by the comparison above and do not run dmidecode.
        if (ours) {
            // dmidecode lists every type-1 UUID; ours is the first real one among them.
            const auto theirs = dmidecode_uuids(dir.path(), c.table);
            EXPECT_NE(std::find(theirs.begin(), theirs.end(), *ours), theirs.end());
        }
    }
}

TEST(MachineId, MalformedRawDataGivesNothing) {
    const Bytes good = raw_of(table_of({structure(1, 0x1B, 1, kUuid)}));
    // The whole buffer must give a UUID first; otherwise the refusals below could come from a bad
    // fixture and prove nothing.
    ASSERT_TRUE(smbios_system_uuid(good));
    for (std::size_t n = 0; n < good.size(); ++n) {
        // A truncated buffer never matches its header's length.
        EXPECT_FALSE(smbios_system_uuid(std::span(good).first(n))) << n;
    }
    Bytes bad_length = good;
    // Flips the lowest bit of the stated length, 35 to 34, and leaves the data alone: a buffer
    // longer than its header says is refused too.
    bad_length[4] ^= 1;
    EXPECT_FALSE(smbios_system_uuid(bad_length));
    // A structure that claims more bytes than the table holds ends the walk cleanly.
    Bytes overlong = raw_of(Bytes{1, 0xF0, 0, 0, 0, 0});
    // The header length is right here, 6 bytes, so the refusal comes from the structure, which
    // claims 0xF0 (240) of them.
    EXPECT_FALSE(smbios_system_uuid(overlong));
}

TEST(MachineId, FallsBackToTheInstallationIdentifier) {
    testing::TempDir dir;
    const fs::path dmi = dir.path() / "dmi";
    fs::create_directory(dmi);
    platform::MachineIdentitySources sources{dmi, dir.path() / "machine-id"};
    // Writes both files together, since the entry point states the size of the table. Each step
    // below changes the files left by the step before, so their order matters.
    auto table_files = [&](const Bytes& table) {
        write(dmi / "DMI", table);
        write(dmi / "smbios_entry_point", entry_point(table.size()));
    };

    table_files(table_of({structure(1, 0x1B, 1, kUuid)}));
    std::ofstream(sources.machine_id_file) << "ignored\n";
    // A usable firmware UUID wins even though the identifier file exists.
    EXPECT_EQ(compute_machine_id(sources), "a3a2a1a0-b1b0-c1c0-e0e1-e2e3e4e5e6e7");

    table_files(table_of({structure(1, 0x1B, 1, kOnes)}));
    std::ofstream(sources.machine_id_file) << "  3d1219c7c4c5404aaa1f6d2a48adfda4 \n";
    // An all-FF UUID counts as none, so the file is used, with the spaces and newline around its
    // text removed.
    EXPECT_EQ(compute_machine_id(sources), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    // The entry point file stays, so the missing table alone must lead to the file.
    fs::remove(dmi / "DMI");  // no firmware table at all (containers, most VMs without root)
    EXPECT_EQ(compute_machine_id(sources), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    // A file with only white space is an error, not an empty identifier.
    std::ofstream(sources.machine_id_file) << " \n";
    auto empty = compute_machine_id(sources);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().find("machine-id"), std::string::npos);

    fs::remove(sources.machine_id_file);
    auto missing = compute_machine_id(sources);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tolvarin::util::system
