// Error-info descriptions, as the public protocol documents word them.
#include "tessel/pdu/rdp/error_info.hpp"

#include <cstdio>
#include <string_view>

namespace tessel::pdu::rdp {

namespace {

struct Entry {
    std::uint32_t code;
    std::string_view text;
};

constexpr Entry PROTOCOL_INDEPENDENT[] = {
    {0x0000, "No error has occurred"},
    {0x0001,
     "The disconnection was initiated by an administrative tool on the server in another session"},
    {0x0002,
     "The disconnection was due to a forced logoff initiated by an administrative tool on the "
     "server in another session"},
    {0x0003, "The idle session limit timer on the server has elapsed"},
    {0x0004, "The active session limit timer on the server has elapsed"},
    {0x0005,
     "Another user connected to the server, forcing the disconnection of the current connection"},
    {0x0006, "The server ran out of available memory resources"},
    {0x0007, "The server denied the connection"},
    {0x0009, "The user cannot connect to the server due to insufficient access privileges"},
    {0x000A,
     "The server does not accept saved user credentials and requires that the user enter their "
     "credentials for each connection"},
    {0x000B,
     "The disconnection was initiated by an administrative tool on the server running in the "
     "user's session"},
    {0x000C, "The disconnection was initiated by the user logging off their session on the server"},
    {0x000D, "The maximum amount of time that a session can be closed on the server has elapsed"},
    {0x000E, "The server failed to obtain an authentication token"},
    {0x000F, "The user session failed to upgrade to use the current security protocol"},
    {0x0010, "The current connection was replaced by another connection"},
    {0x0011, "The session failed to connect to the idle session license server"},
    {0x0012, "The connection was dropped because the client did not send a timely response"},
    {0x0013, "The server failed to create an authenticated channel for the user session"},
    {0x0014, "The server failed to refresh the user session token"},
    {0x0015, "The server failed to create a handle to the user session"},
    {0x0016, "The server encountered a timeout while creating the user session"},
    {0x0017, "The server failed to start the user session"},
    {0x0018,
     "The operating system on the server has been updated and the session must be reconnected"},
    {0x0019, "The server is shutting down"},
    {0x001A, "The server is rebooting"},
};

constexpr Entry LICENSING[] = {
    {0x0100, "An internal error has occurred in the Terminal Services licensing component"},
    {0x0101, "A Remote Desktop License Server could not be found to provide a license"},
    {0x0102, "There are no Client Access Licenses available for the target remote computer"},
    {0x0103, "The remote computer received an invalid licensing message from the client"},
    {0x0104, "The Client Access License stored by the client has been modified"},
    {0x0105, "The Client Access License stored by the client is in an invalid format"},
    {0x0106, "Network problems have caused the licensing protocol to be terminated"},
    {0x0107, "The client prematurely ended the licensing protocol"},
    {0x0108, "A licensing message was incorrectly encrypted"},
    {0x0109, "The Client Access License stored by the client could not be upgraded or renewed"},
    {0x010A, "The remote computer is not licensed to accept remote connections"},
};

constexpr Entry CONNECTION_BROKER[] = {
    {0x0400, "The target endpoint could not be found"},
    {0x0401,
     "The target endpoint to which the client is being redirected is disconnecting from the "
     "Connection Broker"},
    {0x0402, "The target endpoint is not responding"},
    {0x0403,
     "An error occurred while the target endpoint (a virtual machine) was being redirected"},
    {0x0404, "An error occurred while the target endpoint (a virtual machine) was being started"},
    {0x0405, "The target endpoint is already in use"},
    {0x0406,
     "The client was redirected to a target endpoint that does not support the Connection Broker"},
    {0x0407, "The target endpoint could not be started"},
    {0x0408, "The target endpoint does not accept connections at this time"},
    {0x0409, "The virtual machine is not enabled for remote connections"},
    {0x040A, "An error occurred while assigning a session to the user"},
    {0x040B, "The server is in drain mode and does not accept new connections"},
    {0x040C, "The target endpoint (a virtual machine) is being shut down"},
    {0x040D, "The target endpoint is out of memory"},
    {0x040E, "The target endpoint reported an error while starting"},
    {0x040F, "The user session could not be created"},
    {0x0410, "The target endpoint is busy"},
    {0x0411, "A session could not be connected on the target endpoint"},
    {0x0412, "The user session was not found on the target endpoint"},
    {0x0413, "The user is not authorized to connect to the target endpoint"},
    {0x0414, "The connection could not be routed to the target endpoint"},
    {0x0415, "The Connection Broker reported an error while processing the connection"},
};

constexpr Entry RDP_SPECIFIC[] = {
    {0x10C9, "Unknown pduType2 field in a received Share Data Header"},
    {0x10CA, "Unknown pduType field in a received Share Control Header"},
    {0x10CB,
     "An out-of-sequence Slow-Path Data PDU or an out-of-sequence Slow-Path Non-Data PDU has been "
     "received"},
    {0x10CD, "An unknown Control PDU action has been received"},
    {0x10CE, "An unknown Control PDU action was received"},
    {0x10CF, "An unknown Input PDU event was received"},
    {0x10D0, "An unknown Input event was received"},
    {0x10D1, "An invalid Refresh Rect PDU was received"},
    {0x10D2, "The server failed to construct the GCC Conference Create Response user data"},
    {0x10D3,
     "Processing during the Channel Connection phase of the RDP Connection Sequence has failed"},
    {0x10D4, "A Security Exchange PDU was not received by the server"},
    {0x10D5, "The server failed to process the Client Info PDU"},
    {0x10D6, "The server failed to process the Client Info PDU"},
    {0x10D7, "The Client Info PDU was not received"},
    {0x10D8, "The Client Info PDU was not received"},
    {0x10D9, "The server failed to process the Confirm Active PDU"},
    {0x10DA, "Unable to decrypt the data portion of the Confirm Active PDU"},
    {0x10DB, "The lengthSourceDescriptor of the Confirm Active PDU does not match"},
    {0x10DC, "The number of capability sets in the Confirm Active PDU does not match"},
    {0x10DD, "A capability set in the Confirm Active PDU has an invalid length"},
    {0x10DE, "The Font List PDU is malformed"},
    {0x10DF, "The Persistent Key List PDU is malformed"},
    {0x10E0, "The General Capability Set received from the client is too short"},
    {0x10E1, "A Control PDU was too short"},
    {0x10E2, "The Persistent Key List PDU has been received with too many keys"},
    {0x10E3, "The Persistent Key List PDU received from the client has an invalid count"},
    {0x10E4, "A Font List PDU has been received with an incorrect total number of fonts"},
    {0x10E5, "An unknown Share Data Header pduType2 was received"},
    {0x10E6, "An Input PDU was too short"},
    {0x10E7, "The Refresh Rect PDU was too short"},
    {0x10E8, "The Suppress Output PDU was too short"},
    {0x10E9, "The Shutdown Request PDU was too short"},
    {0x10EA, "A Synchronize PDU was too short"},
    {0x10EB, "The Bitmap Capability Set received from the client has an invalid format"},
    {0x10EC, "The Input Capability Set received from the client has an invalid format"},
    {0x10ED, "The Order Capability Set received from the client has an invalid format"},
    {0x10EE, "The Bitmap Cache Capability Set received from the client has an invalid format"},
    {0x10EF, "The Glyph Cache Capability Set received from the client has an invalid format"},
    {0x10F0, "The Brush Capability Set received from the client has an invalid format"},
    {0x10F1,
     "The Offscreen Bitmap Cache Capability Set received from the client has an invalid format"},
    {0x10F2,
     "The Bitmap Cache Host Support Capability Set received from the client has an invalid format"},
    {0x10F3,
     "The Desktop Composition Capability Set received from the client has an invalid format"},
    {0x10F4, "The Window List Capability Set received from the client has an invalid format"},
    {0x10F5, "The Desktop Remoting Capability Set received from the client has an invalid format"},
    {0x10F6,
     "The Multifragment Update Capability Set received from the client has an invalid format"},
    {0x10F7, "The Large Pointer Capability Set received from the client has an invalid format"},
    {0x10F8, "An invalid Virtual Channel PDU was received by the server"},
    {0x10F9, "The Virtual Channel Capability Set received from the client has an invalid format"},
    {0x10FA, "The client sent an invalid request"},
    {0x1111, "The server failed to decompress a compressed PDU"},
    {0x1112, "The client sent a packet that could not be decrypted"},
    {0x1113, "The client sent a packet that failed the data-integrity check"},
    {0x1114, "The received Slow-Path PDU was not encrypted"},
    {0x1116, "The received Fast-Path PDU was not encrypted"},
    {0x1117, "The client sent a Client Random that could not be decrypted"},
    {0x1118, "The client sent a packet that could not be decrypted"},
    {0x1119, "The Client Random sent by the client had an invalid length"},
    {0x111A, "The client sent an unexpected Security Exchange PDU"},
    {0x111B, "Processing of the Fast-Path PDU failed"},
    {0x111C, "The client sent an unexpected Server Redirection acknowledgement"},
    {0x111D, "The server failed to create the auto-reconnect cookie"},
    {0x111E, "The virtual channel was not decrypted"},
    {0x112F, "The client did not acknowledge the Demand Active PDU in time"},
    {0x1130, "The client sent a Capability Set that could not be processed"},
    {0x1191, "The server encountered an error while processing the graphics pipeline"},
    {0x1192, "The server failed to initialize graphics"},
    {0x1193, "A fatal graphics error occurred on the server"},
    {0x1194, "The graphics subsystem failed to reset"},
};

template <std::size_t N>
const Entry* find(const Entry (&table)[N], std::uint32_t code) {
    for (const auto& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

std::string with_code(std::string_view category, std::uint32_t code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return std::string(category) + ": unknown code " + buf;
}

}  // namespace

std::string ErrorInfo::description(std::uint32_t code) {
    struct Range {
        std::uint32_t lo, hi;
        std::string_view category;
    };
    static constexpr Range ranges[] = {
        {0x0000, 0x00FF, "[Protocol independent code]"},
        {0x0100, 0x03FF, "[Protocol independent licensing code]"},
        {0x0400, 0x0FFF, "[Protocol independent code generated by Connection Broker]"},
        {0x1000, 0xFFFF, "[RDP specific code]"},
    };
    for (const auto& r : ranges) {
        if (code < r.lo || code > r.hi) continue;
        const Entry* e = nullptr;
        if (r.lo == 0x0000) e = find(PROTOCOL_INDEPENDENT, code);
        if (r.lo == 0x0100) e = find(LICENSING, code);
        if (r.lo == 0x0400) e = find(CONNECTION_BROKER, code);
        if (r.lo == 0x1000) e = find(RDP_SPECIFIC, code);
        if (e) return std::string(r.category) + ": " + std::string(e->text);
        return with_code(r.category, code);
    }
    return with_code("[Custom code]", code);
}

}  // namespace tessel::pdu::rdp
