/*
 * Tells clients about devices and takes entries off the IgnoredDevices setting. sendDeviceInfo
 * looks up which binding and connection hold a device, copies the managed device's fields, builds
 * one message, and either broadcasts it or sends it to one requesting connection. Hub info reaches
 * only new clients either way. unignoreDevice rewrites the setting and then starts a detached
 * rescan thread. g_rescanWanted and g_rescanRunning, guarded by g_rescanLock, fold requests that
 * arrive while a rescan runs into further passes of that same thread. g_rescans counts live rescan
 * threads so shutdown can wait for them.
 */
#include "server/device_announcements.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/thread.h"
#include "server/binding_list.h"
#include "usb/enumeration.h"
#include "usb/managed_device_list.h"
#include "usb/sharing_policy.h"
#include "usb/sysfs_helpers.h"

namespace tavlink {
namespace {

// The serial is a view into the parsed text, so an item must not outlive that text.
struct UnignoreItem {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string_view> serial;
};

// "v/p/s" splits into vendor text v, product text p and serial s. With no slash, only the vendor
// is set and the product stays 0. With one slash there is no serial. A trailing slash gives an
// empty serial, which counts as present.
UnignoreItem unignoreItemOf(std::string_view text) {
    UnignoreItem item;
    std::size_t a = text.find('/');
    item.vendorId = static_cast<std::uint16_t>(hexValue(text.substr(0, a)));
    if (a == std::string_view::npos) return item;
    std::string_view rest = text.substr(a + 1);
    std::size_t b = rest.find('/');
    item.productId = static_cast<std::uint16_t>(hexValue(rest.substr(0, b)));
    if (b != std::string_view::npos) item.serial = rest.substr(b + 1);
    return item;
}

// Raised before the thread is started, so waitForRescans cannot miss a thread that is about to
// start.
std::atomic<int> g_rescans{0};
// One rescan thread at a time: unignore requests that come while it runs are
// served by one more pass of it, not by a thread each.
std::mutex g_rescanLock;
// Set by every request and cleared by the thread before each pass. A request that arrives during a
// pass therefore causes one more pass.
bool g_rescanWanted = false;
// True from the moment a thread is about to be started until it returns under the lock.
bool g_rescanRunning = false;

std::optional<DeviceInfoFields> copyDeviceInfoFields(std::uint32_t address) {
    std::optional<DeviceInfoFields> fields;
    // fields stays none when no managed device has the address and the callback does not run.
    withManagedDevice(address, [&](ManagedDevice& device) { fields = deviceInfoFieldsOf(device); });
    return fields;
}

// The connection holding a bound device: the binding's client id and, when
// that connection is still listed, its fields.
struct BindingHolder {
    std::uint16_t connectionId = 0;
    std::string clientId;
    std::optional<ConnectionSnapshot> connection;
};

// The binding list is locked first and the connection list inside it.
std::optional<BindingHolder> findBindingHolder(std::uint32_t address) {
    return bindingList().withLock([address](auto& bindings) -> std::optional<BindingHolder> {
        for (const Binding& binding : bindings) {
            if (binding.deviceAddress != address) continue;
            BindingHolder holder;
            holder.connectionId = binding.connectionId;
            holder.clientId = binding.clientId;
            // Inside the binding list's lock, so the holder cannot change under us.
            holder.connection = connectionSnapshot(binding.connectionId);
            // A holder whose connection has left is still returned, with its client id but no
            // connection fields.
            return holder;
        }
        return std::nullopt;
    });
}

void broadcast(MessagePtr message, bool hub) {
    if (hub) {
        broadcastToNewClients(*message);
    } else {
        broadcastMessage(*message);
    }
    // The message is freed here whichever way it was sent.
    messageFree(std::move(message));
}

}  // namespace

void announceDeviceInfo(const DeviceInfoFields& fields) {
    broadcast(buildDeviceInfoMessage(fields, nullptr, nullptr), fields.isHub());
}

void sendDeviceInfo(std::uint32_t address, const ReplyTarget* target) {
    DeviceHolder holder;
    bool held = false;
    // Holder fields are filled only for a bound device; the uuid, peer and host are filled only
    // while the holding connection is still listed.
    if (std::optional<BindingHolder> binding = findBindingHolder(address)) {
        held = true;
        holder.clientId = binding->clientId;
        if (binding->connection) {
            holder.uuid.emplace();
            std::copy(std::begin(binding->connection->uuid), std::end(binding->connection->uuid), holder.uuid->begin());
            holder.peerAddress = binding->connection->peerAddress;
            holder.clientHost = binding->connection->clientHost;
        }
    }
    DeviceInfoFields fields = copyDeviceInfoFields(address).value_or(DeviceInfoFields{});
    fields.address = address;
    MessagePtr message = buildDeviceInfoMessage(fields, held ? &holder : nullptr, target ? target->request : nullptr);
    bool hub = fields.isHub();
    if (!target) {
        broadcast(std::move(message), hub);
        return;
    }
    // Hub info for a connection that has gone, or whose client is too old, is freed unsent,
    // without any error.
    if (hub) {
        std::optional<ConnectionSnapshot> connection = connectionSnapshot(target->connectionId);
        if (!connection || !connection->clientVersion.isNewClient()) {
            messageFree(std::move(message));
            return;
        }
    }
    sendToConnection(target->connectionId, std::move(message));
}

std::string ignoredDevicesWithout(std::string_view ignoredDevices, std::string_view text) {
    UnignoreItem wanted = unignoreItemOf(text);
    std::string kept;
    for (std::string_view item : splitItems(ignoredDevices)) {
        UnignoreItem have = unignoreItemOf(item);
        bool sameIds = have.vendorId == wanted.vendorId && have.productId == wanted.productId;
        // Serials must match in presence as well as value. Removing "v/p" therefore keeps "v/p/s",
        // and removing "v/p/s" keeps "v/p".
        bool sameSerial = (!have.serial && !wanted.serial) || (have.serial && wanted.serial && *have.serial == *wanted.serial);
        if (sameIds && sameSerial) continue;
        if (!kept.empty()) kept += ',';
        kept.append(item);
    }
    return kept;
}

void unignoreDevice(std::string_view text) {
    std::optional<std::string> ignored = getConfigString("IgnoredDevices", kDefaultIgnoredDevices);
    // When the setting cannot be read, nothing changes and no rescan starts.
    if (!ignored) return;
    setConfigProperty("IgnoredDevices", ignoredDevicesWithout(*ignored, text));
    {
        std::lock_guard<std::mutex> guard(g_rescanLock);
        g_rescanWanted = true;
        // A thread already exists and will see the flag before it exits, so no second thread is
        // started.
        if (g_rescanRunning) return;
        g_rescanRunning = true;
        g_rescans.fetch_add(1, std::memory_order_acq_rel);
    }
    // If the start fails, the running flag and count are undone, so the next unignore request
    // tries again.
    if (int rc = Thread::detach("rescan", rescanDevicesThread); rc != 0) {
        {
            std::lock_guard<std::mutex> guard(g_rescanLock);
            g_rescanRunning = false;
        }
        g_rescans.fetch_sub(1, std::memory_order_acq_rel);
        logError("Error %d starting the device rescan", rc);
    }
}

void rescanDevicesThread() {
    while (true) {
        {
            std::lock_guard<std::mutex> guard(g_rescanLock);
            // Exiting happens under the same lock that requests take, so a request arriving
            // afterwards sees no running thread and starts a new one.
            if (!g_rescanWanted) {
                g_rescanRunning = false;
                g_rescans.fetch_sub(1, std::memory_order_acq_rel);
                return;
            }
            g_rescanWanted = false;
        }
        enumerateUsbDevices();
    }
}

int rescansRunning() { return g_rescans.load(std::memory_order_acquire); }

// Polls the count every 10 ms.
void waitForRescans() {
    while (rescansRunning() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tavlink
