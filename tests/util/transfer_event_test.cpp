// The exact JSON texts of the transfer progress message and the report of a failed send.
#include "util/transfer/transfer_event.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace tolvarin::util {
namespace {

TEST(TransferEvent, JsonTexts) {
    using E = TransferEvent;
    const std::pair<E, std::string_view> cases[] = {
        {E{E::Started{}}, R"({"event":"Started","data":{"total":null}})"},
        {E{E::Started{0}}, R"({"event":"Started","data":{"total":0}})"},
        {E{E::Started{1234}}, R"({"event":"Started","data":{"total":1234}})"},
        {E{E::Progress{std::numeric_limits<std::uint64_t>::max()}},
         R"({"event":"Progress","data":{"current":18446744073709551615}})"},
        {E{E::Progress{0}}, R"({"event":"Progress","data":{"current":0}})"},
        {E{E::Stopped{}}, R"({"event":"Stopped"})"},
        {E{E::Finished{}}, R"({"event":"Finished"})"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(event.to_json_text(), text);
}

TEST(TransferEvent, SendDeliversInOrderAndReportsAGonePage) {
    // A page's channel is bound by a call; a recording sink stands in for the page here.
    struct Sink : shell::Channel::Sink {
        std::vector<std::string> got;
        bool open = true;
        bool send(std::uint32_t, shell::ChannelMessage m) override {
            if (!open) return false;
            got.push_back(std::get<shell::JsonText>(m).text);
            return true;
        }
    };
    auto sink = std::make_shared<Sink>();
    shell::Channel channel(7, sink);
    EXPECT_TRUE((TransferEvent{TransferEvent::Started{10}}.send(channel)));
    EXPECT_TRUE((TransferEvent{TransferEvent::Progress{10}}.send(channel)));
    EXPECT_TRUE((TransferEvent{TransferEvent::Finished{}}.send(channel)));
    ASSERT_EQ(sink->got.size(), 3U);
    EXPECT_EQ(sink->got[2], R"({"event":"Finished"})");
    sink->open = false;
    EXPECT_FALSE((TransferEvent{TransferEvent::Stopped{}}.send(channel)));
}

}  // namespace
}  // namespace tolvarin::util
