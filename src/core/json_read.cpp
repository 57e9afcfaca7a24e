#include "core/json_read.hpp"

#include <fmt/format.h>

namespace tolvarin::core {
namespace {

using Json = nlohmann::json;

// nlohmann's own tree builder, with the depth checked before each array or object opens.
class LimitedBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit LimitedBuilder(Json& root) : inner_(root, /*allow_exceptions=*/false) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t& v) { return inner_.binary(v); }
    bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
    bool key(string_t& k) { return inner_.key(k); }
    bool end_object() {
        depth_.leave();
        return inner_.end_object();
    }
    bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
    bool end_array() {
        depth_.leave();
        return inner_.end_array();
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        syntax_ = ex.what();
        return false;
    }

    [[nodiscard]] bool too_deep() const { return too_deep_; }
    [[nodiscard]] const std::string& syntax_error() const { return syntax_; }

  private:
    bool open() {
        if (depth_.enter()) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> inner_;
    JsonDepth depth_;
    bool too_deep_ = false;
    std::string syntax_;
};

}  // namespace

std::string json_too_deep_text() {
    return fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth);
}

std::expected<nlohmann::json, JsonReadError> parse_json(std::string_view text) {
    Json root;
    LimitedBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (builder.too_deep()) {
        return std::unexpected(JsonReadError{JsonReadError::Kind::TooDeep, json_too_deep_text()});
    }
    if (!ok) {
        std::string message = builder.syntax_error();
        if (message.empty()) message = "incomplete JSON document";
        return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, std::move(message)});
    }
    return root;
}

}  // namespace tolvarin::core
