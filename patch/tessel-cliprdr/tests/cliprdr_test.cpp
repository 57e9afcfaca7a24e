// The clipboard processor, driven with server messages as bytes and a recording backend.
#include "tessel/cliprdr/cliprdr.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"
#include "tessel/svc/channel_pdu_header.hpp"

namespace tessel::cliprdr {
namespace {

using Vec = std::vector<std::uint8_t>;
using Flags = ClipboardGeneralCapabilityFlags;

struct Calls {
    int request_format_list = 0;
    int channel_ready = 0;
    std::vector<std::uint32_t> agreed;
    std::vector<std::vector<ClipboardFormat>> remote_copies;
    std::vector<ClipboardFormatId> data_requests;
    std::vector<FormatDataResponse> data_responses;
    std::vector<FileContentsRequest> contents_requests;
    std::vector<FileContentsResponse> contents_responses;
    std::vector<std::uint32_t> locks;
    std::vector<std::uint32_t> unlocks;
    std::vector<std::pair<std::vector<FileDescriptor>, std::optional<std::uint32_t>>> file_lists;
    std::vector<FormatListResponse> list_responses;
    std::vector<std::vector<std::uint32_t>> expired;
    std::uint64_t now = 1000;
};

class RecordingBackend final : public ClipboardBackend {
  public:
    explicit RecordingBackend(Calls& calls) : c_(calls) {}
    std::string temp_dir_text() const override { return "/tmp/tolvarin-1000/rdp-clipboard"; }
    void on_channel_ready() override { ++c_.channel_ready; }
    void on_request_format_list() override { ++c_.request_format_list; }
    void on_capabilities_agreed(ClipboardGeneralCapabilityFlags f) override {
        c_.agreed.push_back(f.bits);
    }
    void on_remote_copy(std::span<const ClipboardFormat> f) override {
        c_.remote_copies.emplace_back(f.begin(), f.end());
    }
    void on_data_request(ClipboardFormatId id) override { c_.data_requests.push_back(id); }
    void on_data_response(const FormatDataResponse& r) override { c_.data_responses.push_back(r); }
    void on_contents_request(const FileContentsRequest& r) override {
        c_.contents_requests.push_back(r);
    }
    void on_contents_response(const FileContentsResponse& r) override {
        c_.contents_responses.push_back(r);
    }
    void on_lock_data(std::uint32_t id) override { c_.locks.push_back(id); }
    void on_unlock_data(std::uint32_t id) override { c_.unlocks.push_back(id); }
    void on_remote_file_list(std::span<const FileDescriptor> f,
                             std::optional<std::uint32_t> lock) override {
        c_.file_lists.emplace_back(std::vector<FileDescriptor>(f.begin(), f.end()), lock);
    }
    void on_format_list_response(FormatListResponse r) override { c_.list_responses.push_back(r); }
    void on_outgoing_locks_expired(std::span<const std::uint32_t> ids) override {
        c_.expired.emplace_back(ids.begin(), ids.end());
    }
    std::uint64_t clock_millis() override { return c_.now; }

  private:
    Calls& c_;
};

struct Logged {
    core::LogLevel level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Records what the processor logs while a test runs.
class LogCapture {
  public:
    LogCapture() {
        previous_ = core::set_log_sink([this](const core::LogRecord& r) {
            std::lock_guard lock(mutex_);
            Logged l{r.level, std::string(r.message), {}};
            for (const auto& f : r.fields) l.fields.emplace_back(f.name, f.value);
            records_.push_back(std::move(l));
        });
    }
    ~LogCapture() { core::set_log_sink(previous_); }
    [[nodiscard]] const Logged* find(std::string_view message) const {
        for (const auto& r : records_) {
            if (r.message == message) return &r;
        }
        return nullptr;
    }
    [[nodiscard]] std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& r : records_) n += r.message == message ? 1 : 0;
        return n;
    }

  private:
    core::LogSink previous_;
    std::mutex mutex_;
    std::vector<Logged> records_;
};

Vec bytes_of(const ClipboardPdu& pdu) {
    auto v = core::encode_vec(pdu);
    EXPECT_TRUE(v);
    return v ? *v : Vec{};
}

std::vector<ClipboardPdu> pdus_of(const svc::SvcMessages& messages) {
    std::vector<ClipboardPdu> out;
    for (const auto& m : messages) {
        EXPECT_EQ(m.flags(), svc::CHANNEL_FLAG_SHOW_PROTOCOL);
        const auto* p = m.pdu().get_if<ClipboardPdu>();
        EXPECT_NE(p, nullptr);
        if (p) out.push_back(*p);
    }
    return out;
}

Capabilities server_caps(GeneralCapabilityVersion v, std::uint32_t flags) {
    return Capabilities{{GeneralCapabilitySet{v, {flags}}}};
}

FormatList long_list(std::vector<ClipboardFormat> formats) {
    auto l = FormatList::from_formats(formats, true);
    EXPECT_TRUE(l);
    return *l;
}

FileDescriptor file(std::string name, std::optional<std::uint64_t> size = 10) {
    return FileDescriptor{std::nullopt, std::nullopt, size, std::move(name), std::nullopt};
}

class CliprdrTest : public ::testing::Test {
  protected:
    std::vector<ClipboardPdu> feed(const ClipboardPdu& pdu) {
        auto r = cliprdr.process(bytes_of(pdu));
        EXPECT_TRUE(r) << r.error().to_string_alternate();
        return r ? pdus_of(*r) : std::vector<ClipboardPdu>{};
    }
    // Capabilities with every flag, then the server accepts the first format list.
    void make_ready(std::uint32_t flags = 0x3E) {
        feed(server_caps(GeneralCapabilityVersion::V2, flags));
        feed(FormatListResponse::Ok);
        ASSERT_EQ(cliprdr.state(), ClipboardChannelState::Ready);
    }
    // The server announces a file list and answers the paste with it.
    std::vector<ClipboardPdu> remote_files(std::vector<FileDescriptor> files) {
        auto out = feed(long_list({{49350, "FileGroupDescriptorW"}}));
        auto req = cliprdr.initiate_paste(49350);
        EXPECT_TRUE(req);
        auto body = core::encode_vec(PackedFileList{std::move(files)});
        EXPECT_TRUE(body);
        feed(FormatDataResponse{*body, false});
        return out;
    }

    LogCapture logs;
    Calls calls;
    Cliprdr cliprdr{std::make_unique<RecordingBackend>(calls)};
};

TEST_F(CliprdrTest, MonitorReadyBeforeCapabilitiesKeepsTheClientsOwnSet) {
    EXPECT_TRUE(feed(MonitorReady{}).empty());
    EXPECT_EQ(calls.request_format_list, 1);
    auto out = cliprdr.initiate_copy(std::vector<ClipboardFormat>{{13, std::nullopt}});
    ASSERT_TRUE(out);
    auto pdus = pdus_of(*out);
    ASSERT_EQ(pdus.size(), 3U);
    EXPECT_EQ(*pdus[0].get_if<Capabilities>(), cliprdr_client_capabilities());
    EXPECT_EQ(pdus[1].get_if<ClientTemporaryDirectory>()->path(),
              "/tmp/tolvarin-1000/rdp-clipboard");
    ASSERT_NE(pdus[2].get_if<FormatList>(), nullptr);
    EXPECT_EQ(*pdus[2].get_if<FormatList>()->get_formats(true),
              (std::vector<ClipboardFormat>{{13, std::nullopt}}));
}

TEST_F(CliprdrTest, NegotiationKeepsTheCommonVersionAndFlags) {
    struct Case {
        const char* what;
        Capabilities server;
        GeneralCapabilitySet agreed;
    };
    const std::vector<Case> cases = {
        {"v1 with 0x06",
         server_caps(GeneralCapabilityVersion::V1, 0x06),
         {GeneralCapabilityVersion::V1, {0x06}}},
        {"v2 with everything",
         server_caps(GeneralCapabilityVersion::V2, 0xFFFFFFFF),
         {GeneralCapabilityVersion::V2, {0x1E}}},
        {"unknown version 3",
         server_caps(static_cast<GeneralCapabilityVersion>(3), 0x1E),
         {GeneralCapabilityVersion::V1, {0x1E}}},
        {"no set", Capabilities{}, {GeneralCapabilityVersion::V1, {0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Calls fresh;
        Cliprdr p{std::make_unique<RecordingBackend>(fresh)};
        ASSERT_TRUE(p.process(bytes_of(c.server)));
        EXPECT_EQ(p.capabilities(), Capabilities{{c.agreed}});
        EXPECT_EQ(fresh.agreed, std::vector<std::uint32_t>{c.agreed.flags.bits});
    }
}

TEST_F(CliprdrTest, FirstAcceptedListMakesTheChannelReadyOnce) {
    EXPECT_FALSE(cliprdr.initiate_paste(13));
    feed(FormatListResponse::Ok);
    feed(FormatListResponse::Ok);
    EXPECT_EQ(calls.channel_ready, 1);
    EXPECT_EQ(cliprdr.state(), ClipboardChannelState::Ready);
    EXPECT_EQ(logs.count("Clipboard virtual channel initialized"), 1U);
    EXPECT_EQ(logs.count("Remote accepted format list"), 1U);
    // The notification that the server answered fires on every answer.
    EXPECT_EQ(calls.list_responses.size(), 2U);
    EXPECT_TRUE(cliprdr.start());
    EXPECT_TRUE(logs.find("Attempted to start clipboard static virtual channel in invalid state"));
}

TEST_F(CliprdrTest, OperationsRefusedOutsideReadyNameTheirOperation) {
    struct Case {
        std::string_view context;
        std::expected<svc::SvcMessages, core::PduError> result;
    };
    const std::vector<FileDescriptor> none;
    std::vector<Case> cases;
    cases.push_back({"initiate_paste", cliprdr.initiate_paste(1)});
    cases.push_back({"initiate_file_copy", cliprdr.initiate_file_copy(none)});
    cases.push_back({"submit_format_data", cliprdr.submit_format_data(std::nullopt)});
    cases.push_back({"submit_file_contents", cliprdr.submit_file_contents({})});
    cases.push_back({"request_file_contents", cliprdr.request_file_contents({})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(
            c.result.error().to_string(),
            "[" + std::string(c.context) + "] other (clipboard channel is not in Ready state)");
    }
}

TEST_F(CliprdrTest, MalformedMessageFailsProcessAndChangesNothing) {
    auto r = cliprdr.process(Vec{0x0c, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[<tessel_cliprdr::Cliprdr<_> as tessel_svc::SvcProcessor>::process::{{closure}}] "
              "decode error");
    ASSERT_NE(r.error().source_as<core::DecodeError>(), nullptr);
    EXPECT_EQ(cliprdr.state(), ClipboardChannelState::Initialization);
}

TEST_F(CliprdrTest, ServerFileListInInitializationGetsNoLock) {
    feed(server_caps(GeneralCapabilityVersion::V2, 0x1E));
    auto out = feed(long_list({{49350, "FileGroupDescriptorW"}}));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0], ClipboardPdu{FormatListResponse::Ok});
    EXPECT_TRUE(cliprdr.outgoing_locks().empty());
}

TEST_F(CliprdrTest, ServerFileListInReadyTakesTheAutomaticLock) {
    make_ready();
    auto out = feed(long_list({{13, std::nullopt}, {49350, "FileGroupDescriptorW"}}));
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0], ClipboardPdu{FormatListResponse::Ok});
    EXPECT_EQ(out[1], ClipboardPdu{LockData{{1}}});
    EXPECT_EQ(cliprdr.current_lock_id(), 1U);
    ASSERT_EQ(calls.remote_copies.size(), 1U);
    EXPECT_EQ(calls.remote_copies[0].size(), 2U);

    // The next list releases it first, then takes a new id.
    calls.now = 5000;
    out = feed(long_list({{49350, "FileGroupDescriptorW"}}));
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0], ClipboardPdu{UnlockData{{1}}});
    EXPECT_EQ(out[1], ClipboardPdu{FormatListResponse::Ok});
    EXPECT_EQ(out[2], ClipboardPdu{LockData{{2}}});
    EXPECT_EQ(calls.expired, (std::vector<std::vector<std::uint32_t>>{{1}}));
    EXPECT_EQ(cliprdr.outgoing_locks().size(), 1U);
    const Logged* expiring = logs.find("Expiring locks due to clipboard change");
    ASSERT_TRUE(expiring);
    EXPECT_EQ(expiring->fields[1],
              (std::pair<std::string, std::string>{"inactivity_timeout_secs", "60"}));

    // The download completion releases the lock once; the id is free afterwards and the next
    // list has nothing to release.
    auto unlock = cliprdr.release_outgoing_lock(2);
    EXPECT_EQ(pdus_of(unlock), std::vector<ClipboardPdu>{ClipboardPdu{UnlockData{{2}}}});
    EXPECT_TRUE(cliprdr.release_outgoing_lock(2).empty());
    EXPECT_FALSE(cliprdr.current_lock_id());
    out = feed(long_list({{13, std::nullopt}}));
    EXPECT_EQ(out, std::vector<ClipboardPdu>{ClipboardPdu{FormatListResponse::Ok}});
}

TEST_F(CliprdrTest, ManySuccessiveFileListsHoldAtMostOneLock) {
    make_ready();
    // 150 lists, some downloads completing before the next list: every LockData is followed
    // by exactly one UnlockData before the next LockData.
    std::vector<ClipboardPdu> wire;
    for (int i = 0; i < 150; ++i) {
        auto out = feed(long_list({{49350, "FileGroupDescriptorW"}}));
        wire.insert(wire.end(), out.begin(), out.end());
        EXPECT_LE(cliprdr.outgoing_locks().size(), 1U);
        if (i % 3 == 0 && cliprdr.current_lock_id()) {
            auto done = pdus_of(cliprdr.release_outgoing_lock(*cliprdr.current_lock_id()));
            wire.insert(wire.end(), done.begin(), done.end());
        }
    }
    std::optional<std::uint32_t> held;
    std::size_t locks = 0;
    for (const auto& pdu : wire) {
        if (const auto* l = pdu.get_if<LockData>()) {
            EXPECT_FALSE(held) << "a second lock while " << *held << " is held";
            held = l->id.clip_data_id;
            ++locks;
        } else if (const auto* u = pdu.get_if<UnlockData>()) {
            EXPECT_EQ(held, u->id.clip_data_id);
            held.reset();
        }
    }
    EXPECT_EQ(locks, 150U);
}

TEST_F(CliprdrTest, NoAutomaticLockWithoutCanLock) {
    Calls fresh;
    Cliprdr v1{std::make_unique<RecordingBackend>(fresh)};
    ASSERT_TRUE(v1.process(bytes_of(server_caps(GeneralCapabilityVersion::V1, 0x06))));
    ASSERT_TRUE(v1.process(bytes_of(FormatListResponse::Ok)));
    auto out = v1.process(bytes_of(long_list({{49350, "FileGroupDescriptorW"}})));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 1U);
}

TEST_F(CliprdrTest, MalformedFormatListKeepsTheLock) {
    make_ready();
    feed(long_list({{49350, "FileGroupDescriptorW"}}));
    ASSERT_EQ(cliprdr.current_lock_id(), 1U);
    // An unpaired surrogate in a name: the list fails to read and nothing is released.
    FormatList bad{false, {0x0d, 0, 0, 0, 0x00, 0xD8, 0, 0}};
    auto r = cliprdr.process(bytes_of(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(cliprdr.current_lock_id(), 1U);
    EXPECT_TRUE(calls.expired.empty());
}

TEST_F(CliprdrTest, ClipDataIdWrapsPastTheLargestToOne) {
    make_ready();
    cliprdr.set_next_clip_data_id(4'294'967'295U);
    auto a = feed(long_list({{49350, "FileGroupDescriptorW"}}));
    auto b = feed(long_list({{49350, "FileGroupDescriptorW"}}));
    EXPECT_EQ(a.back(), ClipboardPdu{LockData{{4'294'967'295U}}});
    EXPECT_EQ(b.back(), ClipboardPdu{LockData{{1}}});
}

TEST_F(CliprdrTest, RemoteFileListIsSanitisedAndKeepsIndexes) {
    make_ready();
    remote_files({file("..\\..\\evil.txt"), file("C:\\Windows\\x.dll"), file("\\\\?\\D:\\a\\b.txt"),
                  file("."), file("dir/")});
    ASSERT_EQ(calls.file_lists.size(), 1U);
    const auto& [files, lock] = calls.file_lists[0];
    EXPECT_EQ(lock, 1U);
    struct Want {
        std::string name;
        std::optional<std::string> path;
    };
    const std::vector<Want> want = {{"evil.txt", std::nullopt},
                                    {"x.dll", "Windows"},
                                    {"b.txt", "a"},
                                    {"unnamed_file", std::nullopt},
                                    {"dir", std::nullopt}};
    ASSERT_EQ(files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(files[i].name, want[i].name);
        EXPECT_EQ(files[i].relative_path, want[i].path);
    }
    EXPECT_EQ(logs.count("Sanitized potentially dangerous file path from remote"), 4U);
    EXPECT_EQ(logs.count("Rejecting file with invalid name from remote"), 1U);
    // The list itself does not reach the plain data path.
    EXPECT_TRUE(calls.data_responses.empty());
    ASSERT_TRUE(cliprdr.remote_file_list());
    EXPECT_EQ(cliprdr.remote_file_list()->size(), 5U);
}

TEST_F(CliprdrTest, BrokenRemoteFileListGoesToTheDataPath) {
    make_ready();
    feed(long_list({{49350, "FileGroupDescriptorW"}}));
    ASSERT_TRUE(cliprdr.initiate_paste(49350));
    feed(FormatDataResponse{{0xA1, 0x86, 0x01, 0x00}, false});  // 100,001 items
    EXPECT_TRUE(calls.file_lists.empty());
    ASSERT_EQ(calls.data_responses.size(), 1U);
    EXPECT_TRUE(logs.find("Failed to parse FileGroupDescriptorW from FormatDataResponse"));
}

TEST_F(CliprdrTest, FileContentsRequestsFromTheServerAreCheckedFirst) {
    make_ready();
    auto offer = cliprdr.initiate_file_copy(std::vector<FileDescriptor>{file("a"), file("b")});
    ASSERT_TRUE(offer);
    auto fail = [](std::uint32_t stream) {
        return std::vector<ClipboardPdu>{ClipboardPdu{FileContentsResponse::new_error(stream)}};
    };
    // lindex equal to the count: answered with a failure, the backend never sees it.
    EXPECT_EQ(feed(FileContentsRequest{7, 2, {FileContentsFlags::SIZE}, 0, 8, std::nullopt}),
              fail(7));
    EXPECT_TRUE(calls.contents_requests.empty());
    EXPECT_TRUE(
        feed(FileContentsRequest{8, 1, {FileContentsFlags::SIZE}, 0, 8, std::nullopt}).empty());
    EXPECT_EQ(calls.contents_requests.size(), 1U);

    // The server's file list request is answered from the stored list.
    auto list = feed(FormatDataRequest{LOCAL_FILE_LIST_FORMAT_ID});
    ASSERT_EQ(list.size(), 1U);
    const auto* rsp = list[0].get_if<FormatDataResponse>();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->data.size(), 4U + 2 * 592U);
    EXPECT_TRUE(calls.data_requests.empty());
}

TEST_F(CliprdrTest, LockedSnapshotsServeLaterRequestsAndAreLimitedTo100) {
    make_ready();
    ASSERT_TRUE(cliprdr.initiate_file_copy(std::vector<FileDescriptor>{file("a"), file("b")}));
    feed(LockData{{42}});
    // A new local copy drops the offered list; the snapshot under 42 still answers.
    ASSERT_TRUE(cliprdr.initiate_copy(std::vector<ClipboardFormat>{{13, std::nullopt}}));
    EXPECT_TRUE(feed(FileContentsRequest{1, 1, {FileContentsFlags::SIZE}, 0, 8, 42}).empty());
    EXPECT_EQ(feed(FileContentsRequest{2, 1, {FileContentsFlags::SIZE}, 0, 8, 43}),
              std::vector<ClipboardPdu>{ClipboardPdu{FileContentsResponse::new_error(2)}});

    for (std::uint32_t id = 100; id < 199; ++id) feed(LockData{{id}});
    EXPECT_EQ(cliprdr.locked_file_list_count(), 1U);  // no local list: nothing to snapshot
    ASSERT_TRUE(cliprdr.initiate_file_copy(std::vector<FileDescriptor>{file("a")}));
    for (std::uint32_t id = 1000; id < 1099; ++id) feed(LockData{{id}});
    EXPECT_EQ(cliprdr.locked_file_list_count(), 100U);
    const std::size_t told = calls.locks.size();
    feed(LockData{{5000}});
    EXPECT_EQ(calls.locks.size(), told);
    EXPECT_TRUE(logs.find("Too many locked file lists, rejecting new lock request"));
    // An unlock of an unknown id still reaches the backend.
    feed(UnlockData{{777}});
    EXPECT_EQ(calls.unlocks, std::vector<std::uint32_t>{777});
}

TEST_F(CliprdrTest, FileContentsResponsesAreMatchedAndSanitised) {
    make_ready();
    remote_files({file("a", 100)});
    ASSERT_TRUE(cliprdr.request_file_contents({1, 0, {FileContentsFlags::SIZE}, 0, 8, {}}));
    ASSERT_TRUE(cliprdr.request_file_contents({2, 0, {FileContentsFlags::RANGE}, 0, 50, {}}));
    ASSERT_TRUE(cliprdr.request_file_contents({3, 0, {FileContentsFlags::RANGE}, 0, 50, {}}));

    feed(FileContentsResponse{99, {1, 2}, false});  // never requested: dropped
    EXPECT_TRUE(calls.contents_responses.empty());
    feed(FileContentsResponse{1, {1, 2, 3, 4}, false});  // SIZE answer of 4 bytes
    feed(FileContentsResponse{2, {9, 9}, true});         // failure carrying data
    feed(FileContentsResponse{3, {5, 6}, false});
    ASSERT_EQ(calls.contents_responses.size(), 3U);
    EXPECT_EQ(calls.contents_responses[0], FileContentsResponse::new_error(1));
    EXPECT_EQ(calls.contents_responses[1], FileContentsResponse::new_error(2));
    EXPECT_EQ(calls.contents_responses[2], (FileContentsResponse{3, {5, 6}, false}));
    EXPECT_EQ(cliprdr.pending_file_contents_requests(), 0U);
}

TEST_F(CliprdrTest, RequestFileContentsChecks) {
    make_ready(0x1E);
    // Without a remote list a zero-byte range is let through (with a warning).
    auto blind = cliprdr.request_file_contents({1, 0, {FileContentsFlags::RANGE}, 0, 0, {}});
    EXPECT_TRUE(blind);
    EXPECT_TRUE(logs.find("FileContentsRequest sent without remote file list"));

    remote_files({file("a", 100), file("b", std::nullopt)});
    struct Case {
        const char* what;
        FileContentsRequest request;
        const char* error;  // null: accepted
    };
    const std::uint32_t S = FileContentsFlags::SIZE, R = FileContentsFlags::RANGE;
    const std::vector<Case> cases = {
        {"size and range",
         {1, 0, {S | R}, 0, 8, {}},
         "SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3"},
        {"size of 16", {1, 0, {S}, 0, 16, {}}, "SIZE request must have requested_size=8"},
        {"size at 4", {1, 0, {S}, 4, 8, {}}, "SIZE request must have position=0"},
        {"no flag", {1, 0, {0}, 0, 8, {}}, "exactly one of SIZE or RANGE must be set"},
        {"negative index", {1, -1, {R}, 0, 8, {}}, "file index is negative"},
        {"index past the list",
         {1, 2, {R}, 0, 8, {}},
         "file index out of bounds for remote file list"},
        {"zero range", {1, 0, {R}, 0, 0, {}}, "RANGE request must have requested_size > 0"},
        {"range past the size", {1, 0, {R}, 90, 11, {}}, "RANGE request exceeds file bounds"},
        {"range to the end", {1, 0, {R}, 90, 10, {}}, nullptr},
        {"unsized file, large position",
         {1, 1, {R}, 2'147'483'648ULL, 10, {}},
         "large file position requires CB_HUGE_FILE_SUPPORT_ENABLED capability"},
        {"unsized file, saturating end", {1, 1, {R}, 2'147'483'647ULL, 10, {}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = cliprdr.request_file_contents(c.request);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().to_string();
            auto pdus = pdus_of(*r);
            ASSERT_EQ(pdus.size(), 1U);
            // The current lock is filled in.
            EXPECT_EQ(pdus[0].get_if<FileContentsRequest>()->clip_data_id, 1U);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  std::string("[request_file_contents] other (") + c.error + ")");
    }
}

TEST_F(CliprdrTest, AtMost1000RequestsInFlight) {
    make_ready();
    remote_files({file("a", 1'000'000)});
    for (std::uint32_t s = 0; s < 1000; ++s) {
        ASSERT_TRUE(cliprdr.request_file_contents({s, 0, {FileContentsFlags::RANGE}, 0, 10, {}}));
    }
    auto r = cliprdr.request_file_contents({5000, 0, {FileContentsFlags::RANGE}, 0, 10, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[request_file_contents] other (too many pending file contents requests)");
    // A rejected list answers every pending request with a failure and clears them.
    feed(FormatListResponse::Fail);
    EXPECT_EQ(calls.contents_responses.size(), 1000U);
    EXPECT_EQ(cliprdr.pending_file_contents_requests(), 0U);
    ASSERT_TRUE(cliprdr.request_file_contents({5000, 0, {FileContentsFlags::RANGE}, 0, 10, {}}));
}

TEST_F(CliprdrTest, InitiateFileCopySkipsNamesItCannotSend) {
    make_ready();
    const std::vector<FileDescriptor> files = {
        file(""),
        file(std::string(260, 'n')),
        file(std::string(259, 'n')),
        FileDescriptor{std::nullopt, std::nullopt, 1, "x", "C:\\abs"},
        FileDescriptor{std::nullopt, std::nullopt, 1, "y", "\\\\?\\C:\\abs"},
        FileDescriptor{std::nullopt, std::nullopt, 1, "z", "/abs"},
        FileDescriptor{std::nullopt, std::nullopt, 1, "w", "\\single"},
        file("ok.txt"),
    };
    auto out = cliprdr.initiate_file_copy(files);
    ASSERT_TRUE(out);
    auto pdus = pdus_of(*out);
    ASSERT_EQ(pdus.size(), 1U);
    EXPECT_EQ(*pdus[0].get_if<FormatList>()->get_formats(true),
              (std::vector<ClipboardFormat>{{0xC0FE, "FileGroupDescriptorW"}}));
    ASSERT_TRUE(cliprdr.local_file_list());
    std::vector<std::string> kept;
    for (const auto& f : *cliprdr.local_file_list()) kept.push_back(f.name);
    EXPECT_EQ(kept, (std::vector<std::string>{std::string(259, 'n'), "w", "ok.txt"}));
    const Logged* summary = logs.find("File list validation completed with warnings");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->fields,
              (std::vector<std::pair<std::string, std::string>>{{"total", "8"}, {"valid", "3"}}));
}

TEST_F(CliprdrTest, FileCopyWithoutLongNamesFailsToEncodeButKeepsTheList) {
    make_ready(ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED);
    auto out = cliprdr.initiate_file_copy(std::vector<FileDescriptor>{file("a")});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "[tessel_cliprdr::Cliprdr<_>::initiate_file_copy::{{closure}}] encode error");
    ASSERT_TRUE(cliprdr.local_file_list());
    EXPECT_EQ(cliprdr.local_file_list()->size(), 1U);

    Calls fresh;
    Cliprdr no_streams{std::make_unique<RecordingBackend>(fresh)};
    ASSERT_TRUE(no_streams.process(bytes_of(server_caps(GeneralCapabilityVersion::V2, 0x02))));
    ASSERT_TRUE(no_streams.process(bytes_of(FormatListResponse::Ok)));
    auto refused = no_streams.initiate_file_copy(std::vector<FileDescriptor>{file("a")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "[initiate_file_copy] other (CB_STREAM_FILECLIP_ENABLED not negotiated - server does "
              "not support file transfer)");
}

TEST_F(CliprdrTest, SubmittedAnswersGoOutAsTheyAre) {
    make_ready();
    auto data = cliprdr.submit_format_data(Vec{1, 2});
    ASSERT_TRUE(data);
    EXPECT_EQ(pdus_of(*data).at(0), (ClipboardPdu{FormatDataResponse{{1, 2}, false}}));
    auto none = cliprdr.submit_format_data(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(pdus_of(*none),
              std::vector<ClipboardPdu>{ClipboardPdu{FormatDataResponse::new_error()}});
    auto contents = cliprdr.submit_file_contents(FileContentsResponse::new_size_response(4, 9));
    ASSERT_TRUE(contents);
    EXPECT_EQ(pdus_of(*contents).at(0),
              ClipboardPdu{FileContentsResponse::new_size_response(4, 9)});
}

}  // namespace
}  // namespace tessel::cliprdr
