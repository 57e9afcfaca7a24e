/*
 * Parses JSON text into a StrictJson tree that keeps repeated members in order and floats in their
 * source spelling. parse_strict_json() hands nlohmann's events to a Builder, which holds the
 * containers still being read on a stack; a finished value goes into the top frame or, with none
 * open, becomes the root. A callback that returns false stops the parse and leaves its reason in
 * error_, which result() gives back as the error.
 */
#include "core/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace tolvarin::core {
namespace {

// Builds the tree from nlohmann's SAX events, which report every member, duplicates included.
class Builder {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return add(StrictJson::make_null()); }
    bool boolean(bool v) { return add(StrictJson::make_boolean(v)); }
    // nlohmann reports negative integers here and the others through number_unsigned, so -5
    // becomes Integer and 5 Unsigned.
    bool number_integer(number_integer_t v) { return add(StrictJson::make_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(StrictJson::make_unsigned(v)); }
    // An integer too large for 64 bits arrives here as well, rounded to a double; `text` still has
    // all its digits.
    bool number_float(number_float_t v, const string_t& text) {
        return add(StrictJson::make_float(v, text));
    }
    bool string(string_t& v) { return add(StrictJson::make_string(std::move(v))); }
    bool binary(binary_t& /*unused*/) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t /*unused*/) { return open(true); }
    bool key(string_t& k) {
        // A key event comes only inside an open object, so the stack is not empty. The key waits
        // in the frame until its value is complete.
        stack_.back().pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*unused*/) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    std::expected<StrictJson, std::string> result() {
        // The error is checked before done_ because both can be set: in `1 2` the root is finished
        // when the second token fails.
        if (!error_.empty()) return std::unexpected(error_);
        if (!done_) return std::unexpected(std::string("incomplete JSON document"));
        return std::move(root_);
    }

  private:
    // Only one of the two lists is filled, depending on `object`. Each frame has its own pending
    // key, so a nested object does not overwrite the key its parent is waiting on.
    struct Frame {
        bool object = false;
        std::string pending_key;
        std::vector<StrictJson> items;
        std::vector<StrictJson::Member> members;
    };

    bool open(bool object) {
        // A refused level pushes no frame; the parse ends here, so no close() has to match it.
        if (!depth_.enter()) {
            error_ = json_too_deep_text();
            return false;
        }
        stack_.push_back(Frame{object, {}, {}, {}});
        return true;
    }

    bool close() {
        depth_.leave();
        // The frame is popped before add(), so that the container lands in its parent: in
        // {"a":[1]} the closing array finds the object's frame on top and is stored under "a".
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return add(frame.object ? StrictJson::make_object(std::move(frame.members))
                                : StrictJson::make_array(std::move(frame.items)));
    }

    bool add(StrictJson value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            done_ = true;
            return true;
        }
        Frame& top = stack_.back();
        if (top.object) {
            top.members.emplace_back(std::move(top.pending_key), std::move(value));
            top.pending_key.clear();
        } else {
            top.items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> stack_;
    JsonDepth depth_;
    StrictJson root_;
    bool done_ = false;
    std::string error_;
};

}  // namespace

StrictJson StrictJson::make_boolean(bool v) {
    StrictJson j;
    j.kind_ = Kind::Boolean;
    j.boolean_ = v;
    return j;
}
StrictJson StrictJson::make_integer(std::int64_t v) {
    StrictJson j;
    j.kind_ = Kind::Integer;
    j.integer_ = v;
    return j;
}
StrictJson StrictJson::make_unsigned(std::uint64_t v) {
    StrictJson j;
    j.kind_ = Kind::Unsigned;
    j.unsigned_ = v;
    return j;
}
StrictJson StrictJson::make_float(double v, std::string text) {
    StrictJson j;
    j.kind_ = Kind::Float;
    j.float_ = v;
    j.text_ = std::move(text);
    return j;
}
StrictJson StrictJson::make_string(std::string v) {
    StrictJson j;
    j.kind_ = Kind::String;
    j.text_ = std::move(v);
    return j;
}
StrictJson StrictJson::make_array(std::vector<StrictJson> items) {
    StrictJson j;
    j.kind_ = Kind::Array;
    j.items_ = std::move(items);
    return j;
}
StrictJson StrictJson::make_object(std::vector<Member> members) {
    StrictJson j;
    j.kind_ = Kind::Object;
    j.members_ = std::move(members);
    return j;
}

// Scans to the end so that the last duplicate wins: {"a":1,"a":2} gives 2 for "a". Null means the
// key is absent or this is not an object. The pointer refers into this node's own members.
const StrictJson* StrictJson::find_last(std::string_view key) const {
    const StrictJson* found = nullptr;
    for (const auto& [k, v] : members_) {
        if (k == key) found = &v;
    }
    return found;
}

std::string StrictJson::describe() const {
    switch (kind_) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return fmt::format("boolean `{}`", boolean_);
        case Kind::Integer:
            return fmt::format("integer `{}`", integer_);
        case Kind::Unsigned:
            return fmt::format("integer `{}`", unsigned_);
        case Kind::Float:
            // Uses the kept source text, so 1e2 is shown as `1e2`, not as 100.
            return fmt::format("floating point `{}`", text_);
        case Kind::String:
            // Going through dump() adds the quotes and escapes, so a line break in the text shows
            // as \n.
            return fmt::format("string {}", nlohmann::json(text_).dump());
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

std::expected<StrictJson, std::string> parse_strict_json(std::string_view text) {
    Builder builder;
    // The returned flag is not needed, as the builder records failures itself. `true` rejects
    // anything but whitespace after the document, and `false` makes comments an error.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json, true, false);
    return builder.result();
}

}  // namespace tolvarin::core
