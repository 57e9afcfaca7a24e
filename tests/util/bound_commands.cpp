// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "support/command_app.hpp"
#include "util/log/log_command.hpp"
#include "util/proxy/proxy_commands.hpp"
#include "util/secret/secret_commands.hpp"
#include "util/store/store_commands.hpp"
#include "util/system/system_commands.hpp"
#include "util/window/window_commands.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::declare_log_command(r);
    util::declare_window_commands(r);
    util::store::declare_commands(r);
    util::secret::declare_commands(r);
    util::proxy::declare_commands(r);
    util::system::declare_commands(r);
    util::zip::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
