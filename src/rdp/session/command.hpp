// The session loop's view of the RDP commands' messages. The channel is made by connection
// set-up, which sits below the session, so its definition lives there.
#pragma once

#include "rdp/connection/session_command.hpp"
