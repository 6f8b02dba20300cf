#pragma once
// The usbfs interface as the target architecture's kernel headers define it.
// Filled by a C unit compiled against those headers alone, apart from the
// daemon's own build, so the layout tests compare two independent readings.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct UsbfsKernelAbi {
    size_t urbSize, urbType, urbEndpoint, urbStatus, urbFlags, urbBuffer, urbBufferLength, urbActualLength,
        urbStartFrame, urbNumberOfPackets, urbStreamId, urbErrorCount, urbSignr, urbUsercontext, urbIsoFrameDesc;
    size_t isoPacketSize, isoPacketLength, isoPacketActualLength, isoPacketStatus;
    size_t ctrlSize, ctrlRequestType, ctrlRequest, ctrlValue, ctrlIndex, ctrlLength, ctrlTimeout, ctrlData;
    size_t ioctlSize, ioctlIfno, ioctlCode, ioctlData;
    size_t getdriverSize, getdriverInterface, getdriverDriver;
    size_t claimSize, claimInterface, claimFlags, claimDriver;
    size_t setinterfaceSize, setinterfaceInterface, setinterfaceAltsetting;
    size_t streamsSize, streamsNumStreams, streamsNumEps, streamsEps;
    size_t pointerSize;
};

// Request numbers, in the order of usbfsKernelRequestNames.
enum { kUsbfsKernelRequestCount = 20 };
extern const char* const usbfsKernelRequestNames[kUsbfsKernelRequestCount];

struct UsbfsKernelAbi usbfsKernelAbi(void);
void usbfsKernelRequests(unsigned long (*requests)[kUsbfsKernelRequestCount]);

#ifdef __cplusplus
}
#endif
