// Shared pieces of the areas' error types: the source an error keeps when it crosses a layer,
// and the early-return helper that g++ 12 needs in place of std::expected::and_then.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolvarin::core {

// The fixed start of an internal error's display text, which the command boundary shows and
// the lower layers whose errors become internal errors repeat in their own texts.
inline constexpr std::string_view kInternalErrorPrefix = "Unknown error: ";

// The lower-layer error that caused an outer one, kept as the display text it had when it was
// wrapped (the outer error's text may quote it, and logs may name it). Cheap to copy.
class ErrorSource {
  public:
    explicit ErrorSource(std::string text)
        : text_(std::make_shared<const std::string>(std::move(text))) {}
    // Any error with a display text (to_string()).
    template <class E>
        requires requires(const E& e) {
            { e.to_string() } -> std::convertible_to<std::string>;
        }
    explicit ErrorSource(const E& error) : ErrorSource(std::string(error.to_string())) {}

    [[nodiscard]] const std::string& to_string() const { return *text_; }
    friend bool operator==(const ErrorSource& a, const ErrorSource& b) {
        return *a.text_ == *b.text_;
    }

  private:
    std::shared_ptr<const std::string> text_;
};

// The failure of `result` as a value to return early from a function that returns another
// std::expected: `if (!r) return core::fail(r);`, or `core::fail(r, wrap)` to convert the
// error on the way (`wrap(error)` gives the outer error). Call it on a failed result only.
template <class R>
[[nodiscard]] auto fail(R&& result) {
    return std::unexpected(std::forward<R>(result).error());
}
template <class R, class Wrap>
[[nodiscard]] auto fail(R&& result, Wrap&& wrap) {
    return std::unexpected(std::forward<Wrap>(wrap)(std::forward<R>(result).error()));
}

}  // namespace tolvarin::core
