#include "net/connection/connection_creation.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "net/admission/connection_admission.h"
#include "net/connection/connection_hooks.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_owner.h"
#include "net/connection/connection_threads.h"
#include "net/connection/connection_timer.h"
#include "net/connection/id_counter.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/server_identity.h"
#include "runtime/text_helpers.h"

namespace tavlink {

namespace {

std::string peerText(const sockaddr_storage& address) {
    auto text = addressToText(address);
    if (!text) return {};
    if (text->size() > 255) text->resize(255);
    return *text;
}

bool sameAddress(const sockaddr* entry, const sockaddr_storage& local) {
    if (!entry) return false;
    const void* want = nullptr;
    std::size_t size = 0;
    int family = local.ss_family;
    if (family == AF_INET) {
        want = &reinterpret_cast<const sockaddr_in&>(local).sin_addr;
        size = 4;
    } else if (family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            family = AF_INET;
            want = six.s6_addr + 12;
            size = 4;
        } else {
            want = six.s6_addr;
            size = 16;
        }
    } else {
        return false;
    }
    if (entry->sa_family != family) return false;
    const void* have = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry)->sin_addr)
                           : static_cast<const void*>(reinterpret_cast<const sockaddr_in6*>(entry)->sin6_addr.s6_addr);
    return std::memcmp(have, want, size) == 0;
}

std::string findInterfaceName(Transport& transport) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (transport.localAddress(&local, &length) != 0) {
        int e = errno;
        logWarning("Error %d running getsockname to find interface, %s", e, strerror(e));
        return {};
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        int e = errno;
        logWarning("Error %d running getifaddrs to find interface, %s", e, strerror(e));
        return {};
    }
    std::string name;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_name && sameAddress(entry->ifa_addr, local)) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (name.size() > 255) name.resize(255);
    return name;
}

bool connectionExists(std::uint16_t id) {
    return withConnection(id, [](Connection&) {});
}

// Lives in the record; reads only what is safe without the connection-list
// lock, since the limits ask under their own.
class ConnectionSlotHolder final : public SlotHolder {
public:
    ConnectionSlotHolder(Connection& connection, Transport& link) : connection_(connection), link_(link) {}
    void close() override { link_.interrupt(); }
    bool bytesWaiting() override {
        return connection_.bytesInHand.load(std::memory_order_acquire) || link_.bytesWaiting();
    }
    // Queued requests do not count: only a device or long-lived work.
    bool busy() override {
        return connection_.workInFlight->load(std::memory_order_acquire) != 0 ||
               connectionHoldsDevice(connection_.id) ||
               connectionAnswersPending(ConnectionRef{connection_.id, connection_.serial});
    }

private:
    Connection& connection_;
    Transport& link_;
};

class Intake final : public ConnectionIntake {
public:
    int takeConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peer,
                       ConnectionSlot slot) override {
        return createConnection(std::move(transport), peer, std::move(slot));
    }
};

}  // namespace

int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress) {
    std::optional<ConnectionSlot> slot = reserveConnectionSlot(peerAddress);
    if (!slot) {
        transport->shutdown();
        transport->close();
        return 0;
    }
    return createConnection(std::move(transport), peerAddress, std::move(*slot));
}

int startConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot) {
    if (prepareLink(*transport)) return createConnection(std::move(transport), peerAddress, std::move(slot));
    transport->shutdown();
    transport->close();
    return 0;
}

int createConnection(std::unique_ptr<Transport> transport, const sockaddr_storage& peerAddress, ConnectionSlot slot) {
    // A link set up across the stop's beginning: the stop's second pass
    // removes one that got past this before the services stopped.
    if (!connectionAdmissionOpen()) {
        transport->shutdown();
        transport->close();
        return 0;
    }
    auto connection = std::make_unique<Connection>();
    connection->slot = std::move(slot);
    const std::uint16_t id = takeId(connectionExists);
    connection->id = id;
    connection->serial = takeConnectionSerial();
    // A newcomer may take the slot's place: the link is then cut and the
    // connection removed as usual. The removal takes the holder off before
    // it closes the link.
    connection->slotHolder = std::make_unique<ConnectionSlotHolder>(*connection, *transport);
    connection->slot.setHolder(connection->slotHolder.get());
    readKernelUuid(connection->uuid);
    connection->peerAddress = peerAddress;
    connection->interfaceName = findInterfaceName(*transport);
    connection->transport = std::move(transport);
    connection->writesNow = connection->transport->canWriteNow();
    connection->compressionLimit = getConfigInt("CompressionLimit", 384);
    connection->replyMemory = std::make_shared<ReplyMemory>(replyMemoryBudget());
    connection->forwardMemory = std::make_shared<ReplyMemory>(replyMemoryBudget());
    connection->txQueue = std::make_unique<MessageQueue>();
    connection->rxQueue = std::make_unique<MessageQueue>();
    connection->devicePasswords = std::make_unique<BlockingQueue<DevicePassword>>();
    connection->markActive();
    connection->createdAt = connection->lastActivity.load(std::memory_order_relaxed);
    const int pingInterval = pingIntervalSetting();

    const std::string peer = peerText(peerAddress);
    connection->logSource = LogSource::peer(peerAddress);
    std::string description = connection->transport->describe();
    if (description.size() > 1023) description.resize(1023);
    {
        LogSourceScope from(connection->logSource);
        logInfo("%s connected as connection %u %s", peer.c_str(), id, description.c_str());
    }
    startConnectHook(peer, id, connection->logSource);

    // The threads find their record by id, so it is listed first; they are
    // started under the lock so the removal never sees half-started handles.
    int failure = 0;
    std::uint64_t serial = 0;
    connectionList().withLock([&](auto& items) {
        Connection& record = listConnectionLocked(items, std::move(connection));
        serial = record.serial;
        failure = startConnectionThreads(record);
    });
    if (failure == 0) {
        connectionTimer().add(id, serial, pingInterval);
        return 1;
    }
    {
        // A flood that runs the host out of threads would otherwise write a line per attempt.
        LogSourceScope from(LogSource::peer(peerAddress));
        logError("Error %d starting the threads of connection %u, %s", failure, id, strerror(failure));
    }
    // Not left listed for ever: the threads that did start are ended with it.
    disconnectClientSync(id, "thread start failed");
    return 0;
}

ConnectionIntake& connectionIntake() {
    static Intake intake;
    return intake;
}

}  // namespace tavlink
