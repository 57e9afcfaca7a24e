// The argument forms that need no template (channels, the calling window and the raw body),
// the NUL rule of keyed arguments and the shown argument text.
#include "command/declaration.hpp"

namespace tolvarin::command {

Declaration ordered(Declaration declaration, std::string_view lane, std::vector<ArgShape> keys) {
    declaration.shape.order = {lane, std::move(keys)};
    return declaration;
}

}  // namespace tolvarin::command

namespace tolvarin::command::detail {

void ShownText::field(const Show& show, const std::string& text) {
    if (show.as != ShowAs::Part) {
        flush();
        call_->show_raw(show.name, text);
        return;
    }
    if (!parts_.empty() && group_ != show.name) flush();
    group_ = show.name;
    parts_ += parts_.empty() ? "(" : ", ";
    parts_ += text;
}

void ShownText::flush() {
    if (parts_.empty()) return;
    parts_ += ')';
    call_->show_raw(group_, parts_);
    parts_.clear();
}

std::optional<CommandError> nul_in_argument(const CommandCall& call, std::string_view key,
                                            bool data) {
    if (data) return std::nullopt;
    const auto* json = std::get_if<shell::Json>(&call.invoke().payload);
    if (json == nullptr || !json->is_object()) return std::nullopt;
    auto it = json->find(key);
    if (it == json->end() || !holds_nul(*it)) return std::nullopt;
    return nul_refused(key);
}

std::expected<shell::Channel, CommandFailure> extract(const CommandCall& call,
                                                      const arg::Channel& a) {
    auto v = call.channel(a.key);
    if (!v) return Failed(std::move(v.error()));
    return std::move(*v);
}

std::expected<std::shared_ptr<shell::Window>, CommandFailure> extract(const CommandCall& call,
                                                                      const arg::Window& /*a*/) {
    auto v = call.window();
    if (!v) return Failed(std::move(v.error()));
    return std::move(*v);
}

std::expected<const shell::RawBody*, CommandFailure> extract(const CommandCall& call,
                                                             const arg::Body& /*a*/) {
    auto v = call.raw_body();
    if (!v) return Failed(std::move(v.error()));
    return *v;
}

void add_shape(std::vector<ArgShape>& out, const arg::Channel& a) {
    out.push_back({ArgKind::Channel, a.key});
}

void add_shape(std::vector<ArgShape>& out, const arg::Window& /*a*/) {
    out.push_back({ArgKind::Window, ""});
}

void add_shape(std::vector<ArgShape>& out, const arg::Body& a) {
    out.push_back({ArgKind::Body, ""});
    for (std::string_view header : a.headers) out.push_back({ArgKind::Header, header});
}

}  // namespace tolvarin::command::detail
