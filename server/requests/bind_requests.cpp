#include "server/requests/bind_requests.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/connection_manager.h"
#include "net/message_types.h"
#include "runtime/blocking_queue.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/thread.h"
#include "server/binding_list.h"
#include "server/client_authorization.h"
#include "server/device_manager.h"

namespace tavlink {
namespace {

using BindQueue = BlockingQueue<std::optional<BindQueueEntry>>;

struct BindProcessing {
    std::mutex lock;  // around start and stop
    BindQueue queue;
    Thread thread;
};

BindProcessing& processing() {
    static BindProcessing instance;
    return instance;
}

void carryOut(const BindQueueEntry& entry) {
    // A device that has a Binding by now is not offered again: the request is dropped.
    if (entry.use && isDeviceBound(entry.deviceAddress)) return;
    auto job = std::make_shared<DeviceManagerJob>();
    job->type = entry.use ? kJobBindDevice : kJobReleaseDevice;
    job->connectionId = entry.connectionId;
    job->deviceAddress = entry.deviceAddress;
    deviceManager().postDeviceManagerJob(job);
}

void bindUnbindProcessingThread() {
    BindQueue& queue = processing().queue;
    while (std::optional<BindQueueEntry> entry = queue.pop()) {
        LogSourceScope source(entry->connectionId);
        carryOut(*entry);
    }
}

void queueBindRequest(std::uint16_t connectionId, const ProtocolMessage& message, bool use) {
    processing().queue.push(BindQueueEntry{connectionId, message.deviceAddress(), use});
}

}  // namespace

void handleUseDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    queueBindRequest(connectionId, message, true);
}

void handleStopUsingDevice(std::uint16_t connectionId, const ProtocolMessage& message) {
    queueBindRequest(connectionId, message, false);
}

void handleSetDevicePassword(std::uint16_t connectionId, const ProtocolMessage& message) {
    const std::uint32_t address = message.deviceAddress();
    const std::uint32_t length = message.payloadLength();
    if (length > kDevicePasswordMax) {
        logError("Password for device %s is too long, max %d chars", std::to_string(address).c_str(),
                 static_cast<int>(kDevicePasswordMax));
    } else {
        const char* text = reinterpret_cast<const char*>(message.payload());
        std::string password(text, ::strnlen(text, length));
        if (!isAcceptableDevicePassword(password)) {
            // It would reach the authorisation command; the text itself is never logged.
            logError("Password for device %s holds control characters, not stored", std::to_string(address).c_str());
        } else {
            withConnection(connectionId, [&](Connection& connection) {
                if (!connection.devicePasswords) return;
                connection.devicePasswords->withLock([&](auto& items) {
                    std::erase_if(items, [address](const DevicePassword& p) { return p.deviceAddress == address; });
                    items.push_back(DevicePassword{address, std::move(password)});
                });
            });
        }
    }
    auto reply = ProtocolMessage::create(kMsgDevicePasswordStored, 0);
    reply->setDeviceAddress(address);
    sendToConnection(connectionId, std::move(reply));
}

int startBindUnbindProcessing() {
    BindProcessing& p = processing();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.thread.joinable()) return 0;
    return p.thread.start("bindUnbind", bindUnbindProcessingThread);
}

void stopBindUnbindProcessing() {
    BindProcessing& p = processing();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.thread.joinable()) return;
    p.queue.pushStop();
    p.thread.join();
}

void registerBindRequestHandlers(HandlerTable& table) {
    table.set(kMsgUseDevice, handleUseDevice);
    table.set(kMsgStopUsingDevice, handleStopUsingDevice);
    table.set(kMsgSetDevicePassword, handleSetDevicePassword);
}

}  // namespace tavlink
