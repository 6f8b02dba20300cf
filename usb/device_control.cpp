/*
 * Runs synchronous endpoint, reset, configuration and capture requests on a device's usbfs
 * descriptor, which is looked up by address through a pinned engine. Reset and set-configuration
 * first raise an event hook, which may handle the request or refuse it. Around the kernel request
 * they release the held interfaces and then claim them again. Capture detaches the kernel drivers,
 * resets the device through the engine's op thread and records whether zero-copy mapping is
 * possible.
 */
#include "usb/device_control.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "usb/device_engine.h"
#include "usb/enumeration.h"

namespace tavlink {
namespace {

// Interfaces 0 to 7 are released and reclaimed around a reset or configuration change, and
// interfaces 0 to 15 are checked for kernel drivers on capture.
constexpr unsigned kHeldInterfaces = 8;
constexpr unsigned kCaptureInterfaces = 16;

// The hook result as the operations read it: 1 done by the hook, 2 refused.
int raiseDeviceEvent(const char* event, std::uint32_t address, bool withProduct) {
    // If no engine is listed for the address, the hook receives an empty identity.
    DeviceIdentity identity;
    if (EnginePin engine = pinEngine(address)) identity = engine->identity();
    return runDeviceEventHook(event, identity.vendorId, identity.productId,
                              withProduct ? &identity.product : nullptr, &identity.sysfsPath, address,
                              &identity.descriptors, HookPairs{});
}

UsbfsHandle usbfsOf(std::uint32_t address) {
    // The pin ends when the function returns, but the returned handle still keeps the descriptor
    // alive for the caller.
    EnginePin engine = pinEngine(address);
    return engine ? engine->usbfs() : nullptr;
}

// Before the device's drivers or configuration change: what it had is listed for a start after a crash.
void recordChangeOf(std::uint32_t address) {
    if (EnginePin engine = pinEngine(address)) {
        const DeviceIdentity& identity = engine->identity();
        recordDeviceChange(identity.sysfsPath, identity.vendorId, identity.productId);
    }
}

void releaseInterfaces(UsbfsFile& usbfs) {
    // This stops at the first interface that fails. If only interfaces 0 and 1 are held, it
    // releases both and stops at 2, so an interface past a gap is left untouched.
    for (unsigned i = 0; i < kHeldInterfaces; ++i) {
        unsigned interface = i;
        if (usbfs.ioctl(USBDEVFS_RELEASEINTERFACE, &interface) != 0) break;
    }
}

void claimInterfaces(UsbfsFile& usbfs) {
    for (unsigned i = 0; i < kHeldInterfaces; ++i) {
        // DISCONNECT_CLAIM detaches any kernel driver from the interface and claims it for usbfs.
        // Like the release loop, it stops at the first failure.
        usbdevfs_disconnect_claim claim{};
        claim.interface = i;
        if (usbfs.ioctl(USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) break;
    }
}

// Only while the handle is still the device's: one given up meanwhile (the
// device going back to the kernel's drivers, or away) takes no interface.
void claimInterfacesOnCurrent(std::uint32_t address, const UsbfsHandle& usbfs) {
    // Comparing handles tells whether the descriptor was replaced or taken while the kernel
    // request ran.
    if (usbfsOf(address) == usbfs) claimInterfaces(*usbfs);
}

// The request, and once more after a second when the kernel finds the device busy.
template <typename Request, typename LogBusy>
int retryOnceWhenBusy(Request&& request, LogBusy&& logBusy) {
    int rc = request();
    // Only EBUSY earns the single retry after one second; any other error is returned at once.
    if (rc != 0 && errno == EBUSY) {
        logBusy();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rc = request();
    }
    return rc;
}

}  // namespace

void logUrbDiscardError(std::uint32_t address, const void* urb, const char* reason) {
    // errno is saved first because the engine lookup may overwrite it, and it is restored for the
    // overload that reads it. ENODEV means the device is gone, so that case is not logged.
    const int error = errno;
    if (error == ENODEV) return;
    std::string sysfsPath;
    if (EnginePin engine = pinEngine(address)) sysfsPath = engine->identity().sysfsPath;
    errno = error;
    logUrbDiscardError(sysfsPath, urb, reason);
}

void logUrbDiscardError(const std::string& sysfsPath, const void* urb, const char* reason) {
    const int error = errno;
    if (error == ENODEV) return;
    logWarning("Error %d discarding urb %p for device %s, %s (%s)", error, urb, sysfsPath.c_str(), reason,
               strerror(error));
}

int abortEndpoint(std::uint32_t address, std::uint32_t endpoint) {
    std::vector<usbdevfs_urb*> urbs;
    // The endpoint's URBs are copied once. The handle is looked up again for each URB so that
    // discarding stops once the descriptor has been given up.
    if (EnginePin engine = pinEngine(address)) urbs = engine->inFlightOn(static_cast<std::uint8_t>(endpoint));
    for (usbdevfs_urb* urb : urbs) {
        UsbfsHandle usbfs = usbfsOf(address);
        if (!usbfs) continue;
        if (usbfs->ioctl(USBDEVFS_DISCARDURB, urb) != 0) logUrbDiscardError(address, urb, "abort endpoint");
    }
    return 0;
}

static bool hasInFlightOn(std::uint32_t address, std::uint8_t endpoint) {
    EnginePin engine = pinEngine(address);
    return engine && !engine->inFlightOn(endpoint).empty();
}

int clearHalt(std::uint32_t address, std::uint32_t endpoint) {
    UsbfsHandle usbfs = usbfsOf(address);
    // -19 is -ENODEV.
    if (!usbfs) return -19;
    // URBs still pending on the endpoint are discarded before the halt is cleared.
    if (hasInFlightOn(address, static_cast<std::uint8_t>(endpoint))) abortEndpoint(address, endpoint);
    unsigned value = endpoint;
    return usbfs->ioctl(USBDEVFS_CLEAR_HALT, &value);
}

int clearHaltWithHook(std::uint32_t address, std::uint8_t endpoint) {
    // The hook's result decides first: 1 when the hook did the work, -1 when it refused, otherwise
    // the usbfs request runs.
    int hook = raiseDeviceEvent("onClearHalt", address, false);
    if (hook == kHookTookOver) return 1;
    if (hook == kHookFailed) return -1;
    return clearHalt(address, endpoint);
}

int resetEndpoint(std::uint32_t address, std::uint8_t endpoint) {
    int hook = raiseDeviceEvent("onResetEp", address, false);
    if (hook == kHookTookOver) return 1;
    if (hook == kHookFailed) return -1;
    UsbfsHandle usbfs = usbfsOf(address);
    if (!usbfs) return -19;
    if (hasInFlightOn(address, endpoint)) abortEndpoint(address, endpoint);
    unsigned value = endpoint;
    return usbfs->ioctl(USBDEVFS_RESETEP, &value);
}

int resetDevice(std::uint32_t address) {
    int hook = raiseDeviceEvent("onReset", address, true);
    if (hook == kHookTookOver) return 1;
    if (hook == kHookFailed) return -1;
    UsbfsHandle usbfs = usbfsOf(address);
    if (!usbfs) return -19;
    // The interfaces are released before the reset. Afterwards they are claimed again only if the
    // handle is still the device's.
    releaseInterfaces(*usbfs);
    int rc = retryOnceWhenBusy([&usbfs] { return usbfs->ioctl(USBDEVFS_RESET, nullptr); },
                               [address] {
                                   logInfo("Resetting device %u but it was busy, trying again in 1 sec", address);
                               });
    claimInterfacesOnCurrent(address, usbfs);
    return rc;
}

int syncSetConfig(std::uint32_t address, std::int32_t configuration) {
    int hook = raiseDeviceEvent("onSetConfiguration", address, false);
    if (hook == kHookTookOver) return 1;
    if (hook == kHookFailed) return -1;
    UsbfsHandle usbfs = usbfsOf(address);
    if (!usbfs) return -19;
    // The device's identity is recorded before its configuration changes, so a start after a crash
    // can find what it had.
    recordChangeOf(address);
    releaseInterfaces(*usbfs);
    int value = configuration;
    int rc = retryOnceWhenBusy([&usbfs, &value] { return usbfs->ioctl(USBDEVFS_SETCONFIGURATION, &value); },
                               [configuration, address] {
                                   logInfo("Setting configuration %d for device %u but it was busy, trying again in 1 sec",
                                           configuration, address);
                               });
    claimInterfacesOnCurrent(address, usbfs);
    if (EnginePin engine = pinEngine(address)) {
        // The low byte is stored whether or not the request succeeded, so configuration -1 is
        // stored as 0xff.
        engine->setConfigurationValue(static_cast<std::uint8_t>(configuration & 0xff));
    }
    return rc;
}

int captureDevice(std::uint32_t address, std::uint16_t connectionId) {
    // The device's identity is recorded before its drivers change, so a start after a crash can
    // find what it had.
    recordChangeOf(address);
    if (UsbfsHandle usbfs = usbfsOf(address)) {
        for (unsigned i = 0; i < kCaptureInterfaces; ++i) {
            usbdevfs_getdriver driver{};
            driver.interface = i;
            // GETDRIVER fails for an interface with no driver bound, and that interface is
            // skipped.
            if (usbfs->ioctl(USBDEVFS_GETDRIVER, &driver) != 0) continue;
            driver.driver[sizeof(driver.driver) - 1] = '\0';
            // An interface already held through usbfs is left alone. Any other driver is detached
            // with USBDEVFS_DISCONNECT, and the result of that request is ignored.
            if (std::strstr(driver.driver, "usbfs")) continue;
            usbdevfs_ioctl command{};
            command.ifno = static_cast<int>(i);
            command.ioctl_code = USBDEVFS_DISCONNECT;
            usbfs->ioctl(USBDEVFS_IOCTL, &command);
        }
    }
    auto reset = std::make_unique<DeviceOp>();
    reset->deviceAddress = address;
    reset->kind = kOpResetDevice;
    // The reset runs as a queued op on the engine's op thread, and the caller blocks until it
    // completes.
    int result = runDeviceOpSync(std::move(reset));
    if (result < 0) {
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        if (EnginePin engine = pinEngine(address)) {
            vendorId = engine->identity().vendorId;
            productId = engine->identity().productId;
        }
        logError("Error %d resetting device 0x%04x/0x%04x for capture", result, vendorId, productId);
        char text[512];
        // result is a negative errno, so strerror takes its negation.
        std::snprintf(text, sizeof(text), "Error \"%s\" (%d) trying to use this device.", strerror(-result), result);
        hookEnvironment().sendUserText(connectionId, text);
        return -1;
    }
    // Zero copy is probed only when either zero-copy option is exactly "1". It is allowed only if
    // the device's descriptor reports the mmap capability.
    if (getConfigString("EnableIsoZeroCopy").value_or("") == "1" ||
        getConfigString("EnableBulkIntZeroCopy").value_or("") == "1") {
        if (EnginePin engine = pinEngine(address)) {
            UsbfsHandle usbfs = engine->usbfs();
            std::uint32_t capabilities = 0;
            bool mappable = usbfs && usbfs->ioctl(USBDEVFS_GET_CAPABILITIES, &capabilities) == 0 &&
                            (capabilities & USBDEVFS_CAP_MMAP);
            engine->setZeroCopyOk(mappable);
        }
    }
    return 1;
}

}  // namespace tavlink
