// The protocol libraries' records (connector, session, channels) in the application's log.
#pragma once

namespace tolvarin::rdp {

// Points the protocol libraries' process-wide record sink at the application's logger, once
// per process: their targets follow "tolvarin_desktop_lib::rdp::", their fields stay fields,
// and the logger's escaping applies to all of it (server names and paths among them). Without this
// their warnings went to standard error unescaped and never reached the log.
void route_protocol_records();

}  // namespace tolvarin::rdp
