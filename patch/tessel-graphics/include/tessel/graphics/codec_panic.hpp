// The one exception a codec throws when one of its own invariants fails (a bug, never bad
// input: input errors are returned as values). The codec boundaries of the graphics pipeline
// catch it, log that the frame was dropped, and keep the session. Out-of-bounds access is not
// such an event: decoders read through checked cursors so that it cannot happen.
#pragma once

#include <stdexcept>

namespace tessel::graphics {

class CodecPanic : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void codec_panic(const char* what) {
    throw CodecPanic(what);
}

}  // namespace tessel::graphics
