// The agent host's error: a chain of messages, the outermost context first and its causes
// after it, shown as "context: cause: cause". Registry and validation errors are one message;
// I/O and JSON failures get a context over the lower error.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvarin::agent_host {

class ChainError {
  public:
    ChainError() = default;
    explicit ChainError(std::string message) { chain_.push_back(std::move(message)); }

    // `context` over `cause`: the cause's chain is kept below it.
    [[nodiscard]] static ChainError wrap(std::string context, ChainError cause) {
        ChainError e(std::move(context));
        for (auto& m : cause.chain_) e.chain_.push_back(std::move(m));
        return e;
    }
    [[nodiscard]] static ChainError wrap(std::string context, std::string cause) {
        return wrap(std::move(context), ChainError(std::move(cause)));
    }

    // The outermost message alone.
    [[nodiscard]] const std::string& message() const { return chain_.front(); }
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    // Every message, joined with ": ".
    [[nodiscard]] std::string text() const {
        std::string out;
        for (const auto& m : chain_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }

  private:
    std::vector<std::string> chain_;
};

}  // namespace tolvarin::agent_host
