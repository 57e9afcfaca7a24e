// The fuzz seed corpora are valid messages: each file decodes (so mutations start from
// meaningful input).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/files.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    return tolvarin::testing::read_bytes(p);
}

const std::filesystem::path kCorpus =
    std::filesystem::path(TOLVARIN_SOURCE_DIR) / "patch/tessel-pdu/fuzz/corpus";

TEST(Corpus, X224FramesDecode) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(kCorpus / "x224_frames")) {
        SCOPED_TRACE(e.path().filename().string());
        const auto bytes = read_file(e.path());
        const bool ok = core::decode<x224::X224<nego::ConnectionConfirm>>(bytes).has_value() ||
                        core::decode<x224::X224<nego::ConnectionRequest>>(bytes).has_value() ||
                        core::decode<x224::X224<mcs::McsMessage>>(bytes).has_value() ||
                        core::decode<x224::X224<mcs::ConnectResponse>>(bytes).has_value();
        EXPECT_TRUE(ok);
        ++n;
    }
    EXPECT_GT(n, 5);
}

TEST(Corpus, ShareControlDecodes) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(kCorpus / "share_control")) {
        SCOPED_TRACE(e.path().filename().string());
        auto r = core::decode<rdp::ShareControlHeader>(read_file(e.path()));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        ++n;
    }
    EXPECT_GT(n, 4);
}

}  // namespace
}  // namespace tessel::pdu
