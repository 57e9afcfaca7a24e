/*
 * Sends prompts to the page as tagged JSON and matches the replies to the coroutines that wait for
 * them. send_prompt registers a one-shot sender under the prompt's id, sends the JSON and
 * suspends; deliver_reply takes that sender by id and passes the reply through it, which resumes
 * the coroutine. The waiters map is what the two sides share, so one id can have only one open
 * question. Notices use serialize_prompt alone and leave the map untouched.
 */
#include "conn/ssh/auth/prompt.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

namespace tolvarin::conn::ssh::auth {
namespace {

using shell::OrderedJson;

// Gives the form {"type": "Banner", "data": {"id": ..., "message": ...}}.
OrderedJson tagged(std::string_view type, OrderedJson data) {
    OrderedJson j;
    j["type"] = type;
    j["data"] = std::move(data);
    return j;
}

// Removes the waiter when the wait ends for any reason: the receiving end is closed first, so
// a reply racing with the end finds the peer closed instead of a value nobody reads.
class PendingReplyGuard {
  public:
    // Keeps a reference to the receiver, which must outlive the guard; in send_prompt it does,
    // being declared earlier and so destroyed later.
    PendingReplyGuard(std::shared_ptr<Waiters> waiters, std::string id,
                      core::OneShot<AuthResponse>::Receiver& receiver)
        : waiters_(std::move(waiters)), id_(std::move(id)), receiver_(receiver) {}
    PendingReplyGuard(const PendingReplyGuard&) = delete;
    PendingReplyGuard& operator=(const PendingReplyGuard&) = delete;
    ~PendingReplyGuard() {
        receiver_.close();
        waiters_->erase(id_);
    }

  private:
    std::shared_ptr<Waiters> waiters_;
    std::string id_;
    core::OneShot<AuthResponse>::Receiver& receiver_;
};

}  // namespace

// For example, connection "c1" and hop 2 give "c1.hop2", so each hop's questions wait under their
// own id.
std::string jump_hop_prompt_id(std::string_view connection_id, std::size_t hop) {
    return fmt::format("{}.hop{}", connection_id, hop);
}

OrderedJson prompt_json(const AuthPrompt& p) {
    return std::visit(
        [](const auto& v) -> OrderedJson {
            using T = std::decay_t<decltype(v)>;
            OrderedJson d;
            d["id"] = v.id;
            if constexpr (std::is_same_v<T, prompt::HostKeyConfirm>) {
                d["keyType"] = v.key_type;
                d["fingerprint"] = v.fingerprint;
                d["hostKeyStatus"] = v.host_key_status;
                return tagged("HostKeyConfirm", std::move(d));
            } else if constexpr (std::is_same_v<T, prompt::HostKeyRejected>) {
                d["keyType"] = v.key_type;
                d["fingerprint"] = v.fingerprint;
                OrderedJson reason;
                reason["strictHostKeyChecking"] = v.strict_host_key_checking;
                reason["hostKeyStatus"] = v.host_key_status;
                d["reason"] = std::move(reason);
                return tagged("HostKeyRejected", std::move(d));
            } else if constexpr (std::is_same_v<T, prompt::Banner>) {
                d["message"] = v.message;
                return tagged("Banner", std::move(d));
            } else if constexpr (std::is_same_v<T, prompt::KeyboardInteractive>) {
                d["name"] = v.name;
                d["instructions"] = v.instructions;
                OrderedJson prompts = OrderedJson::array();
                for (const auto& q : v.prompts) {
                    OrderedJson item;
                    item["text"] = q.text;
                    item["echo"] = q.echo;
                    prompts.push_back(std::move(item));
                }
                d["prompts"] = std::move(prompts);
                // A missing label is written as null, so the key is present either way.
                d["label"] = v.label ? OrderedJson(*v.label) : OrderedJson(nullptr);
                return tagged("KeyboardInteractive", std::move(d));
            } else {
                // AuthMethodRequired is the alternative left for this branch; a new prompt type
                // without remaining_methods would fail to compile here.
                d["remainingMethods"] = v.remaining_methods;
                return tagged("AuthMethodRequired", std::move(d));
            }
        },
        p);
}

std::expected<void, std::string> serialize_prompt(const shell::Channel& channel,
                                                  const AuthPrompt& p) {
    if (!channel.send(prompt_json(p))) {
        return std::unexpected(std::string("the channel's web view is gone"));
    }
    return {};
}

boost::asio::awaitable<std::expected<AuthResponse, AuthError>> send_prompt(AuthPrompt p,
                                                                           PromptContext context) {
    auto [sender, receiver] =
        core::OneShot<AuthResponse>::make(co_await boost::asio::this_coro::executor);
    // Registered before the prompt is sent, so that even an immediate reply finds its waiter.
    if (auto inserted = context.waiters->insert(context.id, std::move(sender)); !inserted) {
        co_return std::unexpected(AuthError::waiters(inserted.error()));
    }
    // Created only after the insert succeeded. Were it made earlier, a refused duplicate id would
    // erase the waiter of the question already open under it.
    PendingReplyGuard guard(context.waiters, context.id, receiver);
    if (auto sent = serialize_prompt(context.channel, p); !sent) {
        co_return std::unexpected(AuthError::make(
            AuthError::Kind::Internal, fmt::format("send auth request: {}", sent.error())));
    }
    auto answer = co_await receiver.receive();
    // The sender went away without a value, which counts as a cancel by the user.
    if (!answer) co_return std::unexpected(AuthError::cancelled());
    co_return std::move(*answer);
}

std::expected<void, AuthError> deliver_reply(Waiters& waiters, std::string_view id,
                                             AuthResponse response) {
    auto sender = waiters.take(id);
    if (!sender) return std::unexpected(AuthError::waiters(sender.error()));
    // A true result here means that the reply was not taken, because the waiting side had already
    // closed its receiver.
    if (sender->send(std::move(response))) {
        return std::unexpected(
            AuthError::make(AuthError::Kind::Internal, "peer closed: the value is None"));
    }
    return {};
}

}  // namespace tolvarin::conn::ssh::auth
