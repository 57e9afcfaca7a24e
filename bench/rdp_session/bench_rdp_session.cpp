// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Client work per frame on one core, without the socket and the web view: the output handler
// cutting and encoding a full-screen 1920 x 1080 update, a decode job's 510 RemoteFX tiles of
// 64 x 64 (one 1080p frame) numbered, encoded and sent, and one pointer move through the input
// step. The page channel counts bytes only, so the figures are the session's own share of a
// frame; bench_ipc measures the push into the web view.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rdp/session/frame.hpp"
#include "rdp/session/input.hpp"
#include "rdp/session/output_handler.hpp"

namespace {

using namespace tolvarin::rdp;
using namespace tolvarin::rdp::session;
namespace so = tessel::session::stage_output;

struct CountingSink final : tolvarin::shell::Channel::Sink {
    std::uint64_t bytes = 0;
    bool send(std::uint32_t, tolvarin::shell::ChannelMessage m) override {
        bytes += std::get<std::vector<std::byte>>(m).size();
        return true;
    }
};

struct Bench {
    explicit Bench(std::uint16_t w, std::uint16_t h)
        : queue(make_write_queue(io.get_executor())),
          sink(std::make_shared<CountingSink>()),
          frame_ch(1, sink),
          pointer_ch(2, std::make_shared<CountingSink>()) {
        tessel::connector::Config config;
        config.desktop_size = {w, h};
        tessel::connector::ConnectionResult r{
            .io_channel_id = 1003,
            .user_channel_id = 1007,
            .share_id = 1,
            .static_channels = {},
            .desktop_size = {w, h},
            .enable_server_pointer = true,
            .pointer_software_rendering = false,
            .connection_activation =
                tessel::connector::ConnectionActivationSequence{std::move(config), 1003, 1007},
            .compression_type = {},
        };
        state = std::move(*make_session_state(nullptr, "bench", std::move(r), make_frame_counters(),
                                              io.get_executor()));
        auto data = state->decoded_image->data_mut();
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    }
    SessionView view() { return SessionView{*state, queue.first, frame_ch, pointer_ch}; }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
        io.restart();
        io.run();
        return done.get();
    }
    void drop_writes() {
        auto& st = *queue.second.state();
        std::lock_guard lock(st.mutex);
        st.items.clear();
    }

    boost::asio::io_context io;
    std::pair<WriteQueueSender, WriteQueueReceiver> queue;
    std::shared_ptr<CountingSink> sink;
    tolvarin::shell::Channel frame_ch;
    tolvarin::shell::Channel pointer_ch;
    std::unique_ptr<SessionState> state;
};

void BM_OutputHandlerFullScreen1080p(benchmark::State& s) {
    Bench b(1920, 1080);
    for (auto _ : s) {
        std::vector<StageOutput> outputs;
        outputs.emplace_back(so::GraphicsUpdate{{0, 0, 1919, 1079}});
        auto r = b.run(output_handler(b.view(), std::move(outputs)));
        benchmark::DoNotOptimize(r);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(b.sink->bytes));
    s.counters["ms_per_frame"] =
        benchmark::Counter(static_cast<double>(s.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OutputHandlerFullScreen1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeBatch1080pTiles(benchmark::State& s) {
    Bench b(1920, 1080);
    for (auto _ : s) {
        s.PauseTiming();
        DecodeOutput out;
        out.tiles.reserve(510);
        for (std::uint16_t ty = 0; ty < 17; ++ty)
            for (std::uint16_t tx = 0; tx < 30; ++tx) {
                DecodedTile t;
                t.pixels = pixel_pool::take(SMALL_TILE_BYTES);
                t.x = static_cast<std::uint16_t>(tx * 64);
                t.y = static_cast<std::uint16_t>(ty * 64);
                t.width = 64;
                t.height = 64;
                out.tiles.push_back(std::move(t));
            }
        s.ResumeTiming();
        auto r = deliver_decode_result(b.view(), DecodeResult(std::move(out)),
                                       BatchSource::DecodeLoopBranch);
        benchmark::DoNotOptimize(r);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(b.sink->bytes));
}
BENCHMARK(BM_DecodeBatch1080pTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InputPointerMove(benchmark::State& s) {
    Bench b(1920, 1080);
    std::uint16_t x = 0;
    for (auto _ : s) {
        std::vector<InputOperation> ops{tessel::input::MouseMove{++x, 5}};
        auto r = b.run(process_input(b.view(), std::move(ops)));
        benchmark::DoNotOptimize(r);
        b.drop_writes();
    }
}
BENCHMARK(BM_InputPointerMove)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
