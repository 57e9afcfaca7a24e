// The parts of the shell interface that both implementations share.
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace tolvarin::shell {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string too_deep_body_text(std::string_view command) {
    return fmt::format("invalid args for command `{}`: {}", command, core::json_too_deep_text());
}

void Headers::set(std::string name, std::string value) {
    for (auto& [n, v] : entries_) {
        if (iequals(n, name)) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : entries_) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::finish(bool ok, std::string text) const {
    if (!state_) return;
    if (state_->answered.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(text));
}

void Responder::resolve(const OrderedJson& value) const {
    finish(true, value.dump());
}
void Responder::reject(const OrderedJson& value) const {
    finish(false, value.dump());
}
void Responder::resolve_text(std::string json_text) const {
    finish(true, std::move(json_text));
}
void Responder::reject_text(std::string json_text) const {
    finish(false, std::move(json_text));
}
bool Responder::answered() const {
    return state_ && state_->answered.load();
}

bool Channel::send(const OrderedJson& message) const {
    return send_text(message.dump());
}

bool Channel::send_text(std::string json_text) const {
    return sink_ && sink_->send(id_, JsonText{std::move(json_text)});
}

bool Channel::send_bytes(std::span<const std::byte> bytes) const {
    return sink_ && sink_->send(id_, std::vector<std::byte>(bytes.begin(), bytes.end()));
}

bool Channel::send_bytes(std::vector<std::byte> bytes) const {
    return sink_ && sink_->send(id_, std::move(bytes));
}

Channel::PageWatch Channel::on_page_gone(std::function<void()> gone) const {
    auto watch = std::make_shared<std::function<void()>>(std::move(gone));
    if (sink_) sink_->watch_page(id_, watch);
    return watch;
}

}  // namespace tolvarin::shell
