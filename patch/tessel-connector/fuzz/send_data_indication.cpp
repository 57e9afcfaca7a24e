// Fuzz entry point: one frame into decode_send_data_indication.
#include <cstddef>
#include <cstdint>

#include "tessel/connector/send_data_indication.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tessel::connector::decode_send_data_indication({data, size});
    if (r && r->user_data.size() > size) __builtin_trap();  // the view must stay inside the frame
    return 0;
}
