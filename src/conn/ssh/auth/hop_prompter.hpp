// The real host-key prompter of a hop: its questions and notices travel as JSON on the channel
// of ssh_connect, and the answers come back through ssh_reply.
#pragma once

#include <memory>

#include "conn/ssh/auth/prompt.hpp"
#include "conn/ssh/host_key/hop_prompter.hpp"

namespace tolvarin::conn::ssh::key {

// The prompter over a hop's prompt context.
[[nodiscard]] std::shared_ptr<HopPrompter> make_hop_prompter(auth::PromptContext context);

}  // namespace tolvarin::conn::ssh::key
