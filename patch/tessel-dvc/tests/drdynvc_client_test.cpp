#include "tessel/dvc/drdynvc_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::dvc {
namespace {

using Vec = std::vector<std::uint8_t>;

struct Raw {
    Vec bytes;
    [[nodiscard]] std::size_t size() const { return bytes.size(); }
    [[nodiscard]] std::string_view name() const { return "Raw"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const {
        return dst.try_write_slice("Raw", bytes);
    }
};

// Records what it sees; answers every message with its length as one byte and starts by
// sending a greeting.
class Recorder final : public DvcProcessor {
  public:
    explicit Recorder(std::string name, std::vector<std::string>* log)
        : name_(std::move(name)), log_(log) {}
    std::string_view channel_name() const override { return name_; }
    std::expected<DvcMessages, core::PduError> start(std::uint32_t id) override {
        log_->push_back(name_ + " start " + std::to_string(id));
        DvcMessages out;
        out.emplace_back(Raw{{0x68, 0x69}});
        return out;
    }
    std::expected<DvcMessages, core::PduError> process(std::uint32_t id,
                                                       core::Bytes payload) override {
        log_->push_back(name_ + " data " + std::to_string(id) + " " +
                        std::to_string(payload.size()));
        received.emplace_back(payload.begin(), payload.end());
        DvcMessages out;
        out.emplace_back(Raw{{static_cast<std::uint8_t>(payload.size())}});
        return out;
    }
    void close(std::uint32_t id) override {
        log_->push_back(name_ + " close " + std::to_string(id));
    }
    std::vector<Vec> received;

  private:
    std::string name_;
    std::vector<std::string>* log_;
};

class Graphics final : public DvcProcessor {
  public:
    std::string_view channel_name() const override { return "Microsoft::Windows::RDS::Graphics"; }
    std::expected<DvcMessages, core::PduError> start(std::uint32_t) override {
        return DvcMessages{};
    }
    // A message starting with 0xFF fails, as a processor's decompression failure would.
    std::expected<DvcMessages, core::PduError> process(std::uint32_t, core::Bytes data) override {
        ++messages;
        if (!data.empty() && data[0] == 0xFF)
            return std::unexpected(core::PduError::other("test", "refused"));
        return DvcMessages{};
    }
    int messages = 0;
};

Vec bytes_of(const svc::SvcMessage& m) {
    Vec out(m.pdu().size());
    core::WriteCursor w{out};
    EXPECT_TRUE(m.pdu().encode(w));
    EXPECT_EQ(w.pos(), out.size()) << m.pdu().name();  // size() is exact
    return out;
}

std::vector<Vec> all_bytes(const svc::SvcMessages& ms) {
    std::vector<Vec> out;
    for (const auto& m : ms) out.push_back(bytes_of(m));
    return out;
}

class DrdynvcClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client_ = std::make_unique<DrdynvcClient>(10'000);
        client_->attach(std::make_unique<Recorder>("ECHO", &log_));
        client_->attach(std::make_unique<Graphics>());
    }
    std::vector<Vec> feed(const Vec& pdu) {
        auto r = client_->process(pdu);
        EXPECT_TRUE(r) << r.error().to_string_alternate();
        return r ? all_bytes(*r) : std::vector<Vec>{};
    }
    std::string error_of(const Vec& pdu) {
        auto r = client_->process(pdu);
        EXPECT_FALSE(r);
        return r ? std::string{} : r.error().to_string_alternate();
    }
    void open_echo() {
        feed({0x50, 0x00, 0x02, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04});
        feed({0x10, 0x03, 'E', 'C', 'H', 'O', 0x00});
        log_.clear();
    }
    std::vector<std::string> log_;
    std::unique_ptr<DrdynvcClient> client_;
};

TEST_F(DrdynvcClientTest, AnswersCapabilitiesWithAtMostVersionTwo) {
    struct Case {
        Vec request;
        Vec response;
    };
    const std::vector<Case> cases = {
        {{0x50, 0x00, 0x01, 0x00}, {0x50, 0x00, 0x01, 0x00}},
        {{0x50, 0x00, 0x02, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04},
         {0x50, 0x00, 0x02, 0x00}},
        {{0x50, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {0x50, 0x00, 0x02, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed(c.request), std::vector<Vec>{c.response});
    EXPECT_EQ(client_->version(), 2);
}

TEST_F(DrdynvcClientTest, OpensRegisteredChannelsAndRefusesOthers) {
    EXPECT_EQ(feed({0x10, 0x03, 'E', 'C', 'H', 'O', 0x00}),
              (std::vector<Vec>{{0x10, 0x03, 0, 0, 0, 0}, {0x30, 0x03, 0x68, 0x69}}));
    EXPECT_EQ(client_->channel_id_of<Recorder>(), 3u);
    EXPECT_TRUE(client_->is_open(3));
    EXPECT_EQ(client_->processor_by_channel_id(3), client_->get<Recorder>());
    EXPECT_FALSE(client_->channel_id_of<Graphics>());
    // Unknown name; a two-byte channel ID.
    EXPECT_EQ(feed({0x11, 0x34, 0x12, 'N', 'O', 'P', 'E', 0x00}),
              (std::vector<Vec>{{0x11, 0x34, 0x12, 0x01, 0x00, 0x00, 0xC0}}));
    EXPECT_EQ(log_, (std::vector<std::string>{"ECHO start 3"}));
}

TEST_F(DrdynvcClientTest, ReassemblesDataFirstAndData) {
    open_echo();
    // DataFirst: total 5 in one byte (Sp 0), then two Data PDUs.
    EXPECT_TRUE(feed({0x20, 0x03, 0x05, 1, 2}).empty());
    EXPECT_TRUE(feed({0x30, 0x03, 3, 4}).empty());
    EXPECT_EQ(feed({0x30, 0x03, 5}), (std::vector<Vec>{{0x30, 0x03, 0x05}}));
    // A lone Data PDU is a whole message.
    EXPECT_EQ(feed({0x30, 0x03, 9, 9}), (std::vector<Vec>{{0x30, 0x03, 0x02}}));
    EXPECT_EQ(client_->get<Recorder>()->received, (std::vector<Vec>{{1, 2, 3, 4, 5}, {9, 9}}));
}

TEST_F(DrdynvcClientTest, AFailingProcessorCostsOneMessageAndKeepsItsChannel) {
    feed({0x50, 0x00, 0x02, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04});
    const std::string name = "Microsoft::Windows::RDS::Graphics";
    Vec create = {0x10, 0x05};
    create.insert(create.end(), name.begin(), name.end());
    create.push_back(0);
    feed(create);
    EXPECT_TRUE(feed({0x30, 0x05, 0xFF, 1}).empty());
    EXPECT_TRUE(client_->is_open(5));
    EXPECT_TRUE(feed({0x30, 0x05, 0x01}).empty());
    EXPECT_EQ(client_->get<Graphics>()->messages, 2);
}

TEST_F(DrdynvcClientTest, CloseTellsTheProcessorAndIsAnswered) {
    open_echo();
    EXPECT_EQ(feed({0x40, 0x03}), (std::vector<Vec>{{0x40, 0x03}}));
    EXPECT_EQ(log_, (std::vector<std::string>{"ECHO close 3"}));
    EXPECT_FALSE(client_->channel_id_of<Recorder>());
    EXPECT_TRUE(feed({0x40, 0x03}).empty());  // a second close: nothing more
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(DrdynvcClientTest, RefusesWhatItCannotTake) {
    const std::string C = "[tessel_dvc::DrdynvcClient::process] ";
    open_echo();
    EXPECT_EQ(error_of({0x30, 0x09, 1}), C + "other (data for a dynamic channel that is not open)");
    // Total length 20,000 (Sp 1) is above the cap of 10,000: refused before storing.
    EXPECT_EQ(error_of({0x24, 0x03, 0x20, 0x4E, 1}),
              C + "other (dynamic channel message exceeds the maximum size)");
    EXPECT_EQ(error_of({0x20, 0x03, 0x01, 1, 2}),
              C + "other (DataFirst longer than its total length)");
    EXPECT_TRUE(feed({0x20, 0x03, 0x03, 1}).empty());
    EXPECT_EQ(error_of({0x30, 0x03, 2, 3, 4}),
              C + "other (Data beyond the total length of its DataFirst)");
    EXPECT_EQ(error_of({0x70, 0x03, 0x20}),
              C + "other (compressed dynamic channel data is not supported)");
    EXPECT_TRUE(feed({0x80, 0x00, 0x00}).empty());  // soft sync: ignored
    const std::string D = C +
                          "decode error, caused by: [<tessel_dvc::pdu::DrdynvcServerPdu as "
                          "tessel_core::decode::Decode<'_>>::decode] ";
    EXPECT_EQ(error_of({}),
              D + "not enough bytes provided to decode: received 0 bytes, expected 1 bytes");
    EXPECT_EQ(error_of({0x13, 0x03}), D + "invalid `cbId`: invalid field size code");
    EXPECT_EQ(error_of({0x10, 0x03, 'A'}), D + "invalid `ChannelName`: not NUL-terminated");
    EXPECT_EQ(error_of({0xF0}), D + "invalid message type (15)");
    EXPECT_EQ(error_of({0x12, 0x03}),
              D + "not enough bytes provided to decode: received 1 bytes, expected 4 bytes");
}

TEST(EncodeDvcMessages, SplitsLongMessagesIntoPdusOfAtMost1600Bytes) {
    Vec message(4000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    DvcMessages msgs;
    msgs.emplace_back(Raw{message});
    msgs.emplace_back(Raw{{7}});
    auto out = encode_dvc_messages(3, std::move(msgs));
    ASSERT_TRUE(out) << out.error().to_string();
    const auto pdus = all_bytes(*out);
    ASSERT_EQ(pdus.size(), 4u);
    // DataFirst with a two-byte length (Sp 1), then Data, Data, and the short message.
    EXPECT_EQ(Vec(pdus[0].begin(), pdus[0].begin() + 4), (Vec{0x24, 0x03, 0xA0, 0x0F}));
    EXPECT_EQ(pdus[0].size(), 1600u);
    EXPECT_EQ(pdus[1].size(), 1600u);
    EXPECT_EQ(pdus[2].size(), 2u + (4000 - 1596 - 1598));
    EXPECT_EQ(pdus[3], (Vec{0x30, 0x03, 0x07}));

    // Fed back through a client (as if it were the server's), they give the message again.
    std::vector<std::string> log;
    DrdynvcClient client;
    client.attach(std::make_unique<Recorder>("ECHO", &log));
    ASSERT_TRUE(client.process(Vec{0x10, 0x03, 'E', 'C', 'H', 'O', 0x00}));
    for (const auto& p : pdus) ASSERT_TRUE(client.process(p));
    EXPECT_EQ(client.get<Recorder>()->received, (std::vector<Vec>{message, {7}}));
}

TEST(EncodeDvcMessages, TheOnePduLimitIsExact) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pdu_sizes;
    };
    // Channel 3: a Data header is 2 bytes, a DataFirst header with a two-byte length 4.
    const std::vector<Case> cases = {
        {1598, {1600}},
        {1599, {1600, 2 + 3}},
        {1596 + 1598, {1600, 1600}},
        {1596 + 1598 + 1, {1600, 1600, 3}},
    };
    for (const auto& c : cases) {
        DvcMessages msgs;
        msgs.emplace_back(Raw{Vec(c.length, 0x5A)});
        auto out = encode_dvc_messages(3, std::move(msgs));
        ASSERT_TRUE(out);
        std::vector<std::size_t> sizes;
        for (const auto& m : *out) sizes.push_back(m.pdu().size());
        EXPECT_EQ(sizes, c.pdu_sizes) << c.length;
    }
}

TEST(EncodeDvcMessages, ChannelIdFieldGrowsWithTheId) {
    DvcMessages msgs;
    msgs.emplace_back(Raw{{1}});
    msgs.emplace_back(Raw{{2}});
    auto small = encode_dvc_messages(0x12345678, std::move(msgs));
    ASSERT_TRUE(small);
    EXPECT_EQ(all_bytes(*small)[0], (Vec{0x32, 0x78, 0x56, 0x34, 0x12, 1}));
}

}  // namespace
}  // namespace tessel::dvc
