// The one JSON reader for text that enters the process (call bodies, the store file, peers'
// answers): nlohmann's reader with a limit on nesting. nlohmann reads any depth, but copying,
// comparing and dumping the tree recurse, so a body of a few hundred kilobytes of "[[[[" would
// end the process with a stack overflow in the first copy.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvarin::core {

// Arrays and objects nested deeper than this are refused. The SSH request models refuse past
// the same depth, and no document the program reads or writes comes near it.
inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonReadError {
    enum class Kind {
        Syntax,   // not one JSON document: the text is nlohmann's own message
        TooDeep,  // nested deeper than kJsonMaxDepth: the text says so
    };
    Kind kind = Kind::Syntax;
    std::string text;
};

// "JSON nested deeper than 128 levels"
[[nodiscard]] std::string json_too_deep_text();

// Counts the nesting of a SAX reader: call enter() at every start of an array or an object
// and leave() at its end; enter() answers false once the limit is passed.
class JsonDepth {
  public:
    [[nodiscard]] bool enter() { return ++depth_ <= kJsonMaxDepth; }
    void leave() { --depth_; }

  private:
    std::size_t depth_ = 0;
};

// Reads one JSON document (a value, surrounded by nothing but white space). Reading stops at
// the first level past the limit, so a hostile text costs no more than its length.
[[nodiscard]] std::expected<nlohmann::json, JsonReadError> parse_json(std::string_view text);

}  // namespace tolvarin::core
