/*
 * Reads the usbfs record layouts and request numbers straight from the Linux usbdevfs headers, in
 * a plain C unit whose only input is those headers. usbfsKernelAbi returns every record size,
 * every member offset and the pointer size by value. usbfsKernelRequestNames and
 * usbfsKernelRequests are two parallel arrays of kUsbfsKernelRequestCount entries, matched by
 * index. Callers look a request up by its name and use the number at the same index.
 */
#include "tests/usb/usbfs_kernel_abi.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

/* Shorthand for offsetof that writes the struct keyword out, which a C unit needs for these tags. */
#define FIELD(type, member) offsetof(struct type, member)

struct UsbfsKernelAbi usbfsKernelAbi(void) {
    /* The initializer is positional, so each value lands in the UsbfsKernelAbi member declared at
       the same place. If a member is added or reordered there, this list must change in step, or
       every later value shifts silently into the wrong field. */
    struct UsbfsKernelAbi abi = {
        sizeof(struct usbdevfs_urb), FIELD(usbdevfs_urb, type), FIELD(usbdevfs_urb, endpoint),
        FIELD(usbdevfs_urb, status), FIELD(usbdevfs_urb, flags), FIELD(usbdevfs_urb, buffer),
        FIELD(usbdevfs_urb, buffer_length), FIELD(usbdevfs_urb, actual_length), FIELD(usbdevfs_urb, start_frame),
        FIELD(usbdevfs_urb, number_of_packets), FIELD(usbdevfs_urb, stream_id), FIELD(usbdevfs_urb, error_count),
        FIELD(usbdevfs_urb, signr), FIELD(usbdevfs_urb, usercontext), FIELD(usbdevfs_urb, iso_frame_desc),
        sizeof(struct usbdevfs_iso_packet_desc), FIELD(usbdevfs_iso_packet_desc, length),
        FIELD(usbdevfs_iso_packet_desc, actual_length), FIELD(usbdevfs_iso_packet_desc, status),
        sizeof(struct usbdevfs_ctrltransfer), FIELD(usbdevfs_ctrltransfer, bRequestType),
        FIELD(usbdevfs_ctrltransfer, bRequest), FIELD(usbdevfs_ctrltransfer, wValue),
        FIELD(usbdevfs_ctrltransfer, wIndex), FIELD(usbdevfs_ctrltransfer, wLength),
        FIELD(usbdevfs_ctrltransfer, timeout), FIELD(usbdevfs_ctrltransfer, data),
        sizeof(struct usbdevfs_ioctl), FIELD(usbdevfs_ioctl, ifno), FIELD(usbdevfs_ioctl, ioctl_code),
        FIELD(usbdevfs_ioctl, data),
        sizeof(struct usbdevfs_getdriver), FIELD(usbdevfs_getdriver, interface), FIELD(usbdevfs_getdriver, driver),
        sizeof(struct usbdevfs_disconnect_claim), FIELD(usbdevfs_disconnect_claim, interface),
        FIELD(usbdevfs_disconnect_claim, flags), FIELD(usbdevfs_disconnect_claim, driver),
        sizeof(struct usbdevfs_setinterface), FIELD(usbdevfs_setinterface, interface),
        FIELD(usbdevfs_setinterface, altsetting),
        sizeof(struct usbdevfs_streams), FIELD(usbdevfs_streams, num_streams), FIELD(usbdevfs_streams, num_eps),
        FIELD(usbdevfs_streams, eps),
        sizeof(void*),
    };
    return abi;
}

/* Entry i names the request that usbfsKernelRequests writes at index i. The tests find numbers by
   these strings and print them when a comparison fails. */
const char* const usbfsKernelRequestNames[kUsbfsKernelRequestCount] = {
    "CONTROL",          "SETINTERFACE",  "SETCONFIGURATION", "GETDRIVER",    "SUBMITURB",
    "DISCARDURB",       "REAPURBNDELAY", "RELEASEINTERFACE", "IOCTL",        "RESET",
    "CLEAR_HALT",       "DISCONNECT",    "CONNECT",          "CLAIM_PORT",   "RELEASE_PORT",
    "GET_CAPABILITIES", "DISCONNECT_CLAIM", "ALLOC_STREAMS", "FREE_STREAMS", "RESETEP",
};

void usbfsKernelRequests(unsigned long (*requests)[kUsbfsKernelRequestCount]) {
    /* Kept in the same order as usbfsKernelRequestNames. The macros expand through linux/ioctl.h,
       so each value carries the argument size of the data model this unit is compiled for. */
    const unsigned long values[kUsbfsKernelRequestCount] = {
        USBDEVFS_CONTROL,          USBDEVFS_SETINTERFACE,     USBDEVFS_SETCONFIGURATION, USBDEVFS_GETDRIVER,
        USBDEVFS_SUBMITURB,        USBDEVFS_DISCARDURB,       USBDEVFS_REAPURBNDELAY,    USBDEVFS_RELEASEINTERFACE,
        USBDEVFS_IOCTL,            USBDEVFS_RESET,            USBDEVFS_CLEAR_HALT,       USBDEVFS_DISCONNECT,
        USBDEVFS_CONNECT,          USBDEVFS_CLAIM_PORT,       USBDEVFS_RELEASE_PORT,     USBDEVFS_GET_CAPABILITIES,
        USBDEVFS_DISCONNECT_CLAIM, USBDEVFS_ALLOC_STREAMS,    USBDEVFS_FREE_STREAMS,     USBDEVFS_RESETEP,
    };
    /* Writes through a pointer to a fixed-size array, so the caller's buffer must have exactly
       kUsbfsKernelRequestCount entries; the type rejects any other length. */
    for (int i = 0; i < kUsbfsKernelRequestCount; ++i) (*requests)[i] = values[i];
}
