// Fuzz entry point: a packed file list decoded, each name sanitised, and the list re-encoded.
#include <cstddef>
#include <cstdint>

#include "tessel/cliprdr/file_list.hpp"
#include "tessel/cliprdr/sanitize.hpp"
#include "tessel/core/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::cliprdr;
    static const bool quiet = [] {
        (void)tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    tessel::core::ReadCursor src{{data, size}};
    auto list = PackedFileList::decode(src);
    if (!list) return 0;
    for (auto& d : list->files) (void)sanitize_remote_descriptor(d);
    std::vector<std::uint8_t> out(list->size());
    tessel::core::WriteCursor dst{out};
    (void)list->encode(dst);  // a sanitised path may make a name too long: an error, not a crash
    return 0;
}
