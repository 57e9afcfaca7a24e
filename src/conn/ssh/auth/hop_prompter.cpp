// HopPrompter over the prompts of ssh_connect.
#include "conn/ssh/auth/hop_prompter.hpp"

#include <type_traits>
#include <variant>

#include "conn/ssh/auth/prompt.hpp"

namespace tolvarin::conn::ssh::key {
namespace {

// Carries one hop's host key traffic over its prompt context. A question goes through send_prompt
// and waits for the reply; notices go through serialize_prompt, which registers no waiter and
// returns at once.
class ContextPrompter final : public HopPrompter {
  public:
    explicit ContextPrompter(auth::PromptContext context) : context_(std::move(context)) {}

    const std::string& prompt_id() const override { return context_.id; }

    boost::asio::awaitable<std::expected<HostKeyAnswer, core::ErrorSource>> ask_host_key(
        HostKeyQuestion question) override {
        auth::AuthPrompt prompt = auth::prompt::HostKeyConfirm{
            context_.id, std::move(question.key_type), std::move(question.fingerprint),
            std::string(config::wire_name(question.status))};
        // Made in its own statement: g++ 12 mishandles temporaries inside an awaited expression.
        auto send = auth::send_prompt(std::move(prompt), context_);
        auto reply = co_await std::move(send);
        // A reply slot that closes unanswered arrives here as an error, whereas a Cancel sent by
        // the user becomes HostKeyAnswer::Cancel below.
        if (!reply) co_return std::unexpected(core::ErrorSource(reply.error()));
        co_return answer_of(*reply);
    }

    std::expected<void, std::string> notify_host_key_rejected(
        const HostKeyRejection& rejection) override {
        return auth::serialize_prompt(
            context_.channel,
            auth::prompt::HostKeyRejected{context_.id, rejection.key_type, rejection.fingerprint,
                                          std::string(config::wire_name(rejection.strict)),
                                          std::string(config::wire_name(rejection.status))});
    }

    std::expected<void, std::string> notify_banner(std::string_view message) override {
        return auth::serialize_prompt(context_.channel,
                                      auth::prompt::Banner{context_.id, std::string(message)});
    }

    void mark_cancelled() override {
        // The flag is optional; without one the call does nothing.
        if (context_.cancelled) context_.cancelled->store(true);
    }

  private:
    // Translates the reply into the host key code's own answer type, keeping a cancel apart from a
    // rejection.
    static HostKeyAnswer answer_of(const auth::AuthResponse& reply) {
        if (const auto* accept = std::get_if<auth::response::HostKeyAccept>(&reply)) {
            switch (accept->action) {
                case auth::HostKeyAction::AcceptOnce:
                    return HostKeyAnswer::AcceptOnce;
                case auth::HostKeyAction::AcceptAlways:
                    return HostKeyAnswer::AcceptAlways;
                case auth::HostKeyAction::Reject:
                    return HostKeyAnswer::Reject;
            }
            // Reached only if action holds a value outside the enumerators; the key is then
            // refused, not accepted.
            return HostKeyAnswer::Reject;
        }
        if (std::holds_alternative<auth::response::Cancel>(reply)) return HostKeyAnswer::Cancel;
        // The reply belongs to another kind of prompt, such as keyboard-interactive responses. It
        // is reported as such and never counts as acceptance.
        return HostKeyAnswer::Unrelated;
    }

    auth::PromptContext context_;
};

}  // namespace

std::shared_ptr<HopPrompter> make_hop_prompter(auth::PromptContext context) {
    return std::make_shared<ContextPrompter>(std::move(context));
}

}  // namespace tolvarin::conn::ssh::key
