// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "file/vek/vek_upload.hpp"
#include "support/command_app.hpp"
#include "util/secret/secret_commands.hpp"
#include "util/store/store_commands.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::store::declare_commands(r);
    util::secret::declare_commands(r);
    util::vek::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
