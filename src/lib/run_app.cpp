#include "lib/run_app.hpp"

#include <cstdlib>

namespace tolvarin::lib {

void run_app(int /*argc*/, char** /*argv*/) { std::exit(0); }

}  // namespace tolvarin::lib
