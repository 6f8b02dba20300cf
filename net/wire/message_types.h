#pragma once
// Message types of the client protocol. C: client to server, S: server to client.
#include <cstdint>

namespace tavlink {

enum MessageType : std::uint8_t {
    kMsgHello = 0,                  // C
    kMsgServerInfo = 1,             // S
    kMsgEcho = 2,                   // C
    kMsgDeviceUnbound = 7,          // S
    kMsgListDevices = 9,            // C
    kMsgEmptyRequest = 10,          // C
    kMsgEmptyReply = 11,            // S
    kMsgPing = 12,                  // S
    kMsgControlTransfer = 13,       // C
    kMsgControlTransferResult = 14, // S
    kMsgKeepAlive = 15,             // C
    kMsgDeviceInfo = 16,            // S
    kMsgEchoReply = 17,             // S
    kMsgBulkTransfer = 18,          // C
    kMsgBulkTransferResult = 19,    // S
    kMsgGetPortStatus = 20,         // C
    kMsgPortStatusResult = 21,      // S
    kMsgResetDevice = 22,           // C
    kMsgResetResult = 23,           // S
    kMsgUserText = 24,              // S
    kMsgUseDevice = 25,             // C
    kMsgClearHalt = 26,             // C
    kMsgClearHaltResult = 27,       // S
    kMsgResetEndpoint = 28,         // C
    kMsgResetEndpointResult = 29,   // S
    kMsgAbortEndpoint = 30,         // C
    kMsgAbortEndpointResult = 31,   // S
    kMsgClearEndpointResult = 32,   // S
    kMsgZeroStatusRequest = 33,     // C
    kMsgZeroStatusReply = 34,       // S
    kMsgStopUsingDevice = 35,       // C
    kMsgIsoTransfer = 36,           // C
    kMsgIsoTransferResult = 37,     // S
    kMsgBindResult = 39,            // S
    kMsgRenameServer = 40,          // C
    kMsgServerAnnouncement = 41,    // S
    kMsgChangeNickname = 42,        // C
    kMsgForward = 45,               // C to C
    kMsgCustomEvent = 47,           // C
    kMsgSetPortPower = 48,          // C
    kMsgPortPowerResult = 49,       // S
    kMsgClearEndpoint = 50,         // C
    kMsgResetRestoreDevice = 51,    // C
    kMsgGetAdminScript = 54,        // C
    kMsgAdminScript = 55,           // S
    kMsgRemoteExec = 56,            // C
    kMsgRemoteExecOutput = 57,      // S
    kMsgHubControl = 59,            // C
    kMsgHubControlResult = 60,      // S
    kMsgIgnoreDevice = 61,          // C
    kMsgAddReverseClient = 62,      // C
    kMsgRemoveReverseClient = 63,   // C
    kMsgGetReverseClients = 64,     // C
    kMsgReverseClients = 65,        // S
    kMsgSetDevicePassword = 66,     // C
    kMsgDevicePasswordStored = 67,  // S
    kMsgIgnoredRequest = 68,        // C
    kMsgSetAdminPassword = 69,      // C
    kMsgAllocStreams = 70,          // C
    kMsgAllocStreamsResult = 71,    // S
    kMsgFreeStreams = 72,           // C
    kMsgFreeStreamsResult = 73,     // S
    kMsgBulkStreamTransfer = 74,    // C
    kMsgFarlinkEnable = 75,         // C
    kMsgIsoCompactResult = 76,      // S
    kMsgIsoTransferCompact = 77,    // C
    kMsgGetIgnoredDevices = 78,     // C
    kMsgIgnoredDevices = 79,        // S
    kMsgUnignoreDevice = 80,        // C
    kMsgGetBoundSeconds = 81,       // C
    kMsgBoundSeconds = 82,          // S
    kMsgClaimPort = 83,             // C
    kMsgReleasePort = 84,           // C
    kMsgGetIdleSeconds = 85,        // C
    kMsgIdleSeconds = 86,           // S
    kMsgAutoprobeOff = 87,          // C
    kMsgAutoprobeOn = 88,           // C
};

}  // namespace tavlink
