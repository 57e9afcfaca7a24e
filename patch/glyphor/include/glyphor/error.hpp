// The layer's one error: what failed and why. Every fallible call of glyphor returns it; nothing
// in the layer ends the process, so one broken user font cannot take the program down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glyphor {

struct Error {
    enum class Kind : std::uint8_t {
        InvalidArgument,  // a position, key or size out of range; the caller asked wrongly
        UnknownKey,       // an in-memory font key that is not (or no longer) registered
        NotImplemented,   // the stream cannot answer this query (last write time)
        NotFound,         // no such family, font or face
        Unreadable,       // a file that will not open or read, or bytes that are no font
        Library,          // fontconfig or FreeType refused a call; the detail names it
    };
    Kind kind;
    std::string detail;

    // "<detail>", or the kind's name when the detail is empty.
    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::string_view kind_name(Error::Kind kind);

}  // namespace glyphor
