// The local side of the clipboard mirror.
#include "rdp/clipboard/local_clipboard.hpp"
