// The device-redirection processor driven in memory with a recording backend.
#include "tessel/rdpdr/rdpdr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"

namespace tessel::rdpdr {
namespace {

using Vec = std::vector<std::uint8_t>;

// Joins byte runs in the order given, so a message can be written as raw bytes mixed with the
// results of u32 and zeros.
Vec cat(std::initializer_list<Vec> parts) {
    Vec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Puts the least significant byte first whatever the host's byte order: 0xC0000001 becomes 01 00
// 00 C0.
Vec u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Vec zeros(std::size_t n) {
    return Vec(n, 0);
}

// Keeps a copy of what the processor hands over, so a test can check what got through and, from an
// empty list, what did not.
class RecordingBackend final : public DeviceBackend {
  public:
    std::vector<ServerDeviceAnnounceResponse> replies;
    std::vector<ServerDriveIoRequest> drive_requests;
    std::vector<ScardCall> scard_calls;
    bool refuse_replies = false;

    std::expected<void, core::PduError> handle_device_announce_response(
        const ServerDeviceAnnounceResponse& r) override {
        // Stored before the refusal is decided, so a refused reply still counts in the list.
        replies.push_back(r);
        if (refuse_replies) return std::unexpected(core::PduError::other("test", "refused"));
        return {};
    }
    std::expected<void, core::PduError> handle_smartcard_call(
        const DeviceControlRequest<ScardIoCtlCode>&, const ScardCall& call) override {
        scard_calls.push_back(call);
        return {};
    }
    std::expected<svc::SvcMessages, core::PduError> handle_drive_io_request(
        ServerDriveIoRequest&& request) override {
        // The named parameter is an lvalue, so this copies it. Moving it here could leave
        // request.header() below with nothing to read.
        drive_requests.push_back(request);
        svc::SvcMessages out;
        // Even a read gets a close response here, so a test can rely only on the leading fields of
        // the answer, not on a record that fits the request.
        out.emplace_back(RdpdrPdu{DeviceCloseResponse{
            DeviceIoResponse::answering(request.header(), NtStatus::STATUS_SUCCESS)}});
        return out;
    }
};

struct Fixture {
    // Not owned: the processor holds the backend, so this pointer is valid only as long as rdpdr
    // keeps it.
    RecordingBackend* backend = nullptr;
    std::unique_ptr<Rdpdr> rdpdr;
    std::vector<core::LogRecord> logs;
    core::LogSink previous;

    explicit Fixture(std::optional<std::vector<DriveAnnouncement>> drives = std::nullopt) {
        auto b = std::make_unique<RecordingBackend>();
        // Taken before b is moved into the processor, since b is null afterwards.
        backend = b.get();
        rdpdr = std::make_unique<Rdpdr>("PC", rdpdr_client_capabilities_new(), std::move(b));
        rdpdr->with_drives(drives);
        // Installed last, so records logged while the processor is built or given its drives are
        // not in logs, and counts start with the first message. The sink holds this, so a Fixture
        // must stay at the address where it was built.
        previous = core::set_log_sink([this](const core::LogRecord& r) {
            logs.push_back({r.level, r.target, r.message, r.fields});
        });
    }
    // Runs before the members are destroyed, so the global sink no longer refers to logs when that
    // vector goes away.
    ~Fixture() { (void)core::set_log_sink(previous); }

    // For messages that must succeed: a failure marks the test as failed and yields an empty list,
    // so a check for "no answer" cannot hide an error. Tests that expect an error call
    // rdpdr->process themselves.
    std::vector<Vec> process(const Vec& bytes) {
        auto r = rdpdr->process(bytes);
        EXPECT_TRUE(r) << r.error().to_string_alternate();
        std::vector<Vec> out;
        if (!r) return out;
        for (const auto& m : *r) {
            EXPECT_EQ(m.flags(), 0u);
            // The buffer has exactly the size the PDU reports, so bytes that size() counts but
            // encode leaves out would show up as trailing zeros in the comparisons.
            Vec b(m.pdu().size());
            core::WriteCursor dst{b};
            EXPECT_TRUE(m.pdu().encode(dst));
            out.push_back(b);
        }
        return out;
    }
};

// Only the low byte of minor is sent and the high byte is fixed at 0, so values above 255 would be
// cut.
Vec server_announce(std::uint16_t minor, std::uint32_t client_id) {
    return cat(
        {{0x72, 0x44, 0x6e, 0x49, 1, 0, static_cast<std::uint8_t>(minor), 0}, u32(client_id)});
}
// The fixed part is 24 bytes, with the body after it. Completion id 77 is the value the answers
// must carry back; major and minor choose how the body is read.
Vec io_request(std::uint32_t device, std::uint32_t major, std::uint32_t minor, const Vec& body) {
    return cat(
        {{0x72, 0x44, 0x52, 0x49}, u32(device), u32(5), u32(77), u32(major), u32(minor), body});
}

// The steps share one processor and follow the order of a session: announce, capabilities, client
// id confirmation, then device replies.
TEST(Rdpdr, CoreExchange) {
    Fixture f{std::vector<DriveAnnouncement>{{1, "Data"}}};
    EXPECT_EQ(f.rdpdr->channel_name().as_str(), "rdpdr");

    auto out = f.process(server_announce(13, 0x2A));
    ASSERT_EQ(out.size(), 2u);
    // The client answers with its own minor version, 12, and returns the server's id 0x2A. The
    // server's 13 is kept separately and checked below.
    EXPECT_EQ(out[0], cat({{0x72, 0x44, 0x43, 0x43, 1, 0, 12, 0}, u32(0x2A)}));
    // The length 6 counts bytes, not characters: "PC" and its NUL are three UTF-16 units of two
    // bytes.
    EXPECT_EQ(out[1],
              cat({{0x72, 0x44, 0x4e, 0x43}, u32(1), u32(0), u32(6), {'P', 0, 'C', 0, 0, 0}}));
    EXPECT_EQ(f.rdpdr->server_version_minor(), 13);

    // A capability request naming only a printer set gets the client's whole list.
    out = f.process(cat({{0x72, 0x44, 0x50, 0x53, 1, 0, 0, 0, 2, 0, 8, 0}, u32(1)}));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 60u);
    // The last set has type 4, length 8 and version 2. The request named only type 2, so the reply
    // is not cut down to what the server listed.
    EXPECT_EQ(Vec(out[0].begin() + 52, out[0].end()), (Vec{4, 0, 8, 0, 2, 0, 0, 0}));

    out = f.process(cat({{0x72, 0x44, 0x43, 0x43, 1, 0, 12, 0}, u32(0x2A)}));
    ASSERT_EQ(out.size(), 1u);
    // One device of type 8 with id 1. The short name is padded with zeros to 8 bytes, while the
    // full name follows with its own length: 5, for "Data" and its NUL.
    EXPECT_EQ(out[0], cat({{0x72, 0x44, 0x41, 0x44},
                           u32(1),
                           u32(8),
                           u32(1),
                           {'D', 'a', 't', 'a', 0, 0, 0, 0},
                           u32(5),
                           {'D', 'a', 't', 'a', 0}}));

    // Accepted and rejected replies reach the backend and answer nothing; the user logged on
    // notice answers nothing.
    EXPECT_TRUE(f.process(cat({{0x72, 0x44, 0x72, 0x64}, u32(1), u32(0)})).empty());
    EXPECT_TRUE(f.process(cat({{0x72, 0x44, 0x72, 0x64}, u32(1), u32(0xC0000001)})).empty());
    ASSERT_EQ(f.backend->replies.size(), 2u);
    EXPECT_EQ(f.backend->replies[1].result_code, 0xC0000001u);
    EXPECT_TRUE(f.process({0x72, 0x44, 0x4c, 0x55}).empty());

    // A backend's error is returned unchanged.
    f.backend->refuse_replies = true;
    auto refused = f.rdpdr->process(cat({{0x72, 0x44, 0x72, 0x64}, u32(1), u32(0)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "[test] other (refused)");
}

// Without drives the device list is still sent, as a header and a count of 0. The confirmation is
// also accepted with no server announce before it.
TEST(Rdpdr, NoDrivesAnnounceZeroDevices) {
    Fixture f;
    EXPECT_EQ(f.rdpdr->capabilities().size(), 2u);
    auto out = f.process(cat({{0x72, 0x44, 0x43, 0x43, 1, 0, 12, 0}, u32(1)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Vec{0x72, 0x44, 0x41, 0x44, 0, 0, 0, 0}));
}

TEST(Rdpdr, NonAsciiNamesForOlderServers) {
    struct Case {
        std::uint16_t minor;
        bool renamed;
    };
    // 12 and 13 stand on either side of the limit: at minor 12 a non-ASCII name is replaced, at 13
    // it is kept.
    for (const auto& c : std::vector<Case>{{12, true}, {13, false}}) {
        SCOPED_TRACE(c.minor);
        Fixture f{std::vector<DriveAnnouncement>{{1, "Caf\xC3\xA9"}, {2, "plain"}}};
        (void)f.process(server_announce(c.minor, 1));
        const auto& list = f.rdpdr->devices().entries();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].device_id, 1u);
        // rfind with position 0 tests for a prefix, and comparing with c.renamed checks both
        // directions. The ASCII name below must survive in both cases.
        EXPECT_EQ(list[0].display_name().rfind("Driver-", 0) == 0, c.renamed);
        EXPECT_EQ(list[1].display_name(), "plain");
        // The short name is the drive's own, renamed or not.
        EXPECT_EQ(list[0].preferred_dos_name.text, "Caf");

        // A drive mounted during the session follows the same rule; list and message agree.
        auto msg = f.rdpdr->announce_drive(3, "\xC3\xA9t\xC3\xA9");
        const auto* pdu = msg.pdu().get_if<RdpdrPdu>();
        ASSERT_NE(pdu, nullptr);
        const auto& sent = pdu->get_if<ClientDeviceListAnnounce>()->device_list.at(0);
        EXPECT_EQ(sent, f.rdpdr->devices().entries().back());
        EXPECT_EQ(sent.display_name().rfind("Driver-", 0) == 0, c.renamed);
        // The non-ASCII letters are left out and do not end the short name: the "t" stands after
        // one and is still kept.
        EXPECT_EQ(sent.preferred_dos_name.text, "t");
    }
}

TEST(Rdpdr, RemoveDevice) {
    Fixture f{std::vector<DriveAnnouncement>{{1, "a"}, {2, "b"}}};
    auto msg = f.rdpdr->remove_device(1);
    ASSERT_TRUE(msg);
    auto bytes = core::encode_vec(*msg->pdu().get_if<RdpdrPdu>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, cat({{0x72, 0x44, 0x4d, 0x44}, u32(1), u32(1)}));
    // The first call took the entry out of the list, so the same id is now unknown and yields no
    // message.
    EXPECT_FALSE(f.rdpdr->remove_device(1));
    ASSERT_EQ(f.rdpdr->devices().size(), 1u);
    EXPECT_EQ(f.rdpdr->devices().entries()[0].device_id, 2u);
}

TEST(Rdpdr, DriveRequestsGoToTheBackend) {
    Fixture f{std::vector<DriveAnnouncement>{{1, "a"}}};
    // Major function 3 is a read. Its body is 32 bytes: the length 10, 8 zero bytes of offset and
    // 20 of padding.
    auto out = f.process(io_request(1, 3, 0, cat({u32(10), zeros(8), zeros(20)})));
    ASSERT_EQ(f.backend->drive_requests.size(), 1u);
    const auto* read = f.backend->drive_requests[0].get_if<DeviceReadRequest>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->length, 10u);
    ASSERT_EQ(out.size(), 1u);
    // Bytes 4 to 15 hold the device id, completion id and status. The rest is skipped because the
    // backend answers with a close response.
    EXPECT_EQ(Vec(out[0].begin() + 4, out[0].begin() + 16), cat({u32(1), u32(77), u32(0)}));
}

// Requests whose header decoded but whose record did not are answered STATUS_NOT_SUPPORTED for
// their device and completion id, and the backend never sees them.
TEST(Rdpdr, UndecodableDriveRequestsAreAnsweredNotSupported) {
    struct Case {
        const char* what;
        Vec bytes;
        std::size_t answer_size;
    };
    // An answer is 16 bytes of header and status plus 4 more, 20 in all; the directory control
    // answer has one further byte, 21.
    const std::vector<Case> cases = {
        {"unknown major function", io_request(1, 1, 0, {}), 20},
        {"set volume information", io_request(1, 11, 0, zeros(32)), 20},
        {"query volume class 2", io_request(1, 10, 0, cat({u32(2), u32(0), zeros(24)})), 20},
        {"directory control minor 3", io_request(1, 12, 3, zeros(32)), 21},
        {"short read record", io_request(1, 3, 0, zeros(4)), 20},
        {"set information class 5", io_request(1, 6, 0, cat({u32(5), u32(0), zeros(24)})), 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f{std::vector<DriveAnnouncement>{{1, "a"}}};
        // The helper expects success, so a record that cannot be decoded must not fail process,
        // which would leave the server without an answer.
        auto out = f.process(c.bytes);
        EXPECT_TRUE(f.backend->drive_requests.empty());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), c.answer_size);
        EXPECT_EQ(Vec(out[0].begin(), out[0].begin() + 16),
                  cat({{0x72, 0x44, 0x43, 0x49}, u32(1), u32(77), u32(0xC00000BB)}));
        ASSERT_EQ(f.logs.size(), 1u);
        EXPECT_EQ(f.logs[0].level, core::LogLevel::Warn);
        EXPECT_EQ(f.logs[0].target, "tessel_rdpdr");
    }
}

TEST(Rdpdr, FailuresSendNothing) {
    Fixture f{std::vector<DriveAnnouncement>{{1, "a"}, {1, "b"}}};
    // Device 9 is not in the list. Unlike an undecodable record for a known device, this is an
    // error of process and not an answer.
    auto missing = f.rdpdr->process(io_request(9, 2, 0, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string_alternate(),
              "[tessel_rdpdr::Rdpdr::handle_device_io_request::{{closure}}] decode error, caused "
              "by: [Devices::for_device_type] invalid `device_id`: no device with that ID");
    auto garbage = f.rdpdr->process(Vec{0x72, 0x44, 0x6e});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().context(),
              "<tessel_rdpdr::Rdpdr as tessel_svc::SvcProcessor>::process::{{closure}}");
    // The message ends inside the device id, so there is no completion id to answer with and the
    // call must fail.
    auto short_header = f.rdpdr->process(Vec{0x72, 0x44, 0x52, 0x49, 1});
    ASSERT_FALSE(short_header);
    // Two entries with one id: the first is used.
    (void)f.process(io_request(1, 2, 0, {}));
    // The count of 1 also shows that none of the three failures above reached the backend.
    EXPECT_EQ(f.backend->drive_requests.size(), 1u);
}

TEST(Rdpdr, OtherDeviceTypesAreLoggedAndDropped) {
    Fixture f;
    // Put straight into the list, since with_drives adds only drives. The id is known, so the
    // request is dropped with a log record and, unlike one for an unknown id, process succeeds.
    f.rdpdr->devices().push(DeviceAnnounceHeader{RDPDR_DTYP_PRINT, 4, {"PRN1"}, {}});
    EXPECT_TRUE(f.process(io_request(4, 3, 0, zeros(32))).empty());
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0].message, "received packet for unsupported device type");
}

}  // namespace
}  // namespace tessel::rdpdr
