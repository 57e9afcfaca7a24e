// The process-wide data-parallel pool (oneTBB's default arena): RemoteFX tiles and bitmap
// batches are decoded on it, results kept in input order. The caller waits for all items.
#pragma once

#include <tbb/parallel_for.h>

#include <cstddef>
#include <vector>

namespace tolvarin::rdp::parallel {

// `f(i)` for every i below `count`, spread over the pool; result i is f(i). `f` must not throw
// and may run on any pool thread (its per-thread state must be thread_local).
template <class R, class F>
[[nodiscard]] std::vector<R> map_in_order(std::size_t count, const F& f) {
    std::vector<R> out(count);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

}  // namespace tolvarin::rdp::parallel
