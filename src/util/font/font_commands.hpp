// font_list and font_get.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::font {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::font
