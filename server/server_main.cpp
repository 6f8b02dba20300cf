#include "server/server_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/admission/connection_admission.h"
#include "net/connection/connection_removal.h"
#include "net/connection/connection_timer.h"
#include "net/discovery/dns_service_advertiser.h"
#include "net/discovery/link_prefix_watcher.h"
#include "net/memory/frame_body_budget.h"
#include "net/memory/frame_body_cache.h"
#include "net/memory/memory_ledger.h"
#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "net/services/network_server.h"
#include "runtime/client_id_map.h"
#include "runtime/config_review.h"
#include "runtime/config_store.h"
#include "runtime/driver_autoprobe.h"
#include "runtime/event_hooks.h"
#include "runtime/heap_memory.h"
#include "runtime/host_change_record.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/open_file_limit.h"
#include "runtime/physical_memory.h"
#include "runtime/platform_paths.h"
#include "runtime/server_identity.h"
#include "runtime/server_options.h"
#include "runtime/server_state.h"
#include "runtime/signals.h"
#include "runtime/startup_umask.h"
#include "runtime/thread.h"
#include "runtime/usbfs_limits.h"
#include "server/device_announcements.h"
#include "server/device_manager.h"
#include "server/device_removal.h"
#include "server/farlink_service_setup.h"
#include "server/requests/bind_requests.h"
#include "server/requests/change_nickname.h"
#include "server/requests/management_requests.h"
#include "server/requests/remote_admin.h"
#include "server/requests/request_table.h"
#include "server/server_hook_environment.h"
#include "usb/claimed_hubs.h"
#include "usb/device_control.h"
#include "usb/device_engine.h"
#include "usb/device_hotplug.h"
#include "usb/device_nicknames.h"
#include "usb/device_nodes.h"
#include "usb/enumeration.h"
#include "usb/hub_ports.h"
#include "usb/managed_device_list.h"
#include "usb/transfer_completion.h"
#include "usb/urb_limits.h"
#include "usb/zero_copy.h"

namespace tavlink {
namespace {

void writeStderr(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void writeStdout(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A client's disconnect hook, a change whose hook ran long or a request
// completed on its own thread may still run; none may outlive what the exit
// tears down.
unsigned long long mebibytes(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

// What the budgets were sized from and what they came to, in one line; the
// budgets are made here, before any client.
void logMemorySizing() {
    const SizedMemory& memory = hostMemory();
    if (memory.bytes < kSmallestSizedMemory) {
        logWarning("Memory of %llu MiB (%s) is below the %llu MiB the bounds are sized for: using those of %llu MiB",
                   mebibytes(memory.bytes), describeMemorySource(memory).c_str(), mebibytes(kSmallestSizedMemory),
                   mebibytes(kSmallestSizedMemory));
    }
    const std::size_t kept = frameBodyCache().bound();
    logInfo("Sized for %llu MiB of memory (%s): %llu MiB for requests, %llu MiB for replies, %llu MiB for large "
            "messages (%llu KiB of it kept), %zu connections at most",
            mebibytes(memory.bytes), describeMemorySource(memory).c_str(),
            mebibytes(receiveMemoryBudget().capacity()), mebibytes(replyMemoryBudget().capacity()),
            mebibytes(frameBodyBudget().capacity() + kept), static_cast<unsigned long long>(kept >> 10),
            connectionCap());
}

void finishDetachedWorkers(std::chrono::milliseconds wait) {
    const std::size_t running = waitForDetachedThreads(wait);
    dropWaitingClientHooksAtExit();
    if (running) {
        logWarning("Shutting down with %zu detached workers still running", running);
    }
}

// One run of the daemon. The start-up steps and the end paths follow one
// fixed order; later subsystems slot their steps in here.
class ServerRun {
public:
    int run(int argc, char** argv);

private:
    int startUp(int argc, char** argv);
    void readTlsSettings();
    bool readRunSettings();
    bool switchAutoprobeOff();
    void undoHostChanges(bool devices);
    void shutDown();
    void startUrbWorkers();
    void startAdvertiser();
    void stopWorkers();
    int endReleaseRecords(int status);  // E2
    int endCloseConfig(int status);     // E3
    int endFinal(int status);           // E4

    bool writerStarted_ = false;
    bool urbWorkersStarted_ = false;
    std::unique_ptr<DnsServiceAdvertiser> advertiser_;
    LinkPrefixWatcher linkPrefixes_;
};

void ServerRun::readTlsSettings() {
    ServerState& state = serverState();
    state.sslCert = getConfigString("SSLCert");
    if (!state.sslCert) return;
    logInfo("Using SSL Server certificate at %s", state.sslCert->c_str());
    state.sslCaFile = getConfigString("SSLCAFile");
    if (state.sslCaFile) logInfo("Using SSL CA at %s", state.sslCaFile->c_str());
    state.sslCrlFile = getConfigString("SSLCRLFile");
    if (state.sslCrlFile && !state.sslCaFile) {
        logWarning("SSLCRLFile %s is not used: SSLCAFile is not set, so no client certificate is verified",
                   state.sslCrlFile->c_str());
    } else if (state.sslCrlFile) {
        logInfo("Using SSL CRL's at %s", state.sslCrlFile->c_str());
    }
    state.sslUseClientCerts = getConfigFlag("SSLUseClientCerts");
    if (state.sslUseClientCerts) logInfo("Clients are required to use SSL Client certificates");
}

bool ServerRun::readRunSettings() {
    ServerState& state = serverState();
    if (!readRemoteAdminSettings()) return false;
    state.hideClientInfo = getConfigFlag("HideClientInfo");
    RunSettings& settings = runSettings();
    settings.enableIsoZeroCopy = getConfigFlag("EnableIsoZeroCopy");
    settings.enableBulkIntZeroCopy = getConfigFlag("EnableBulkIntZeroCopy");
    settings.minIsoZeroCopySize = getConfigInt("MinIsoZeroCopySize", 16384);
    settings.minBulkIntZeroCopySize = getConfigInt("MinBulkIntZeroCopySize", 16384);
    return true;
}

bool ServerRun::switchAutoprobeOff() {
    if (getConfigBool("AutoAttachToKernel", kBuildProfile.defaultAutoAttachToKernel) ||
        !kBuildProfile.mayControlAutoprobe) {
        return true;
    }
    int fd = ::open(platform::sysPath("bus/usb/drivers_autoprobe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logError("Error %d opening auto_probe to obtain the current value. Do you have usb support in your kernel?",
                 errno);
        return false;
    }
    char saved;
    ssize_t n = ::read(fd, &saved, 1);
    int readErrno = errno;
    ::close(fd);
    if (n != 1) {
        int e = n < 0 ? readErrno : EIO;
        logError("Error %d reading auto_probe, %s", e, strerror(e));
        return false;
    }
    rememberSavedAutoprobe(saved);
    return setDriversAutoprobe('0') != 0;
}

// What the host change record lists, undone: at start what an earlier run left
// (its devices later, once the ports are claimed), at the stop this run's own.
void ServerRun::undoHostChanges(bool devices) {
    restoreDriversAutoprobe();
    restoreUsbfsMemoryLimit();
    if (devices) handBackRecordedDevices();
    powerOnRecordedPorts();
    removeRecordedNodes();
}

int ServerRun::startUp(int argc, char** argv) {
    rememberStartupUmask();
    limitHeapRetention();
    int parsed = parseOptions(argc, argv);
    logInfo(">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", kProductName, kVersionMajor, kVersionMinor,
            kVersionPatch, kBuildDate, kBuildTime);
    if (parsed != kParseRun) return endFinal(parsed == kParseEndOk ? kExitOk : kExitBadOption);
    const ServerOptions& options = serverOptions();
    if (options.exitAtOnce) return endFinal(kExitOk);

    if (!configStore().loadConfig(options.configPath ? options.configPath->c_str() : nullptr, true)) {
        writeStderr("Failed to load configuration");
        return endFinal(kExitConfig);
    }
    if (!reviewConfiguration(configStore())) return endCloseConfig(kExitConfig);
    if (usbfsNeedsElevation() && geteuid() != 0) {
        writeStderr("Permission denied, did you run with sudo?\n");
        return endCloseConfig(kExitPermission);
    }
    if (int rc = setupSignals(); rc != 0) return endCloseConfig(rc);
    if (options.runAsDaemon) {
        if (int rc = daemonise(); rc != 0) return endCloseConfig(rc);
    }
    raiseOpenFileLimit();
    logMemorySizing();

    ServerState& state = serverState();
    state.runState = RunState::Starting;
    readTlsSettings();
    initHardwareId();
    if (state.hardwareId.empty()) {
        logError("Failed to load serial number");
        writeStderr("Failed to load serial number");
        state.runState = RunState::Failed;
        return endCloseConfig(kExitInit);
    }
    if (!readRunSettings()) {
        writeStderr("Failed to load configuration");
        state.runState = RunState::Failed;
        return endCloseConfig(kExitConfig);
    }
    fillHandlerTable();
    loadDeviceNicknames();
    loadClientIdMap();

    installFarlinkServiceMaker();
    createNetworkServices(state.sslCert.has_value());
    serviceCreatedEach();
    installServerHookEnvironment();
    runSettings().pingTimeout = clampPingTimeout(getConfigInt("PingTimeout", 9));
    runSettings().traceMsgs = getConfigFlag("TraceMsgs");
    state.runState = RunState::Initialised;

    // Before anything else touches USB.
    openHostChangeRecord(stateDirectory());
    undoHostChanges(false);
    if (!switchAutoprobeOff()) {
        state.runState = RunState::Failed;
        return endReleaseRecords(kExitStartFailed);
    }
    deviceManager().start();
    setPassToKernel(passDeviceToKernel);
    if (int rc = startBindUnbindProcessing(); rc != 0) {
        logError("Error %d starting the bind request thread, %s", rc, strerror(rc));
    }
    chooseUrbLimitsFromKernel();
    raiseUsbfsMemoryLimit();
    runSettings().controlTimeout = getConfigInt("ControlTimeout", 3);
    setControlTimeoutSeconds(runSettings().controlTimeout);
    startUrbWorkers();

    if (!serviceInitEach(&boundPortWord())) {
        serviceCleanupEach();
        logError("Error starting server");
        stopBindUnbindProcessing();
        deviceManager().stopDeviceManager();
        stopWorkers();
        state.runState = RunState::Failed;
        return endReleaseRecords(kExitStartFailed);
    }
    // Before the first client: its source depends on the links the server is on.
    linkPrefixes_.start();
    serviceStartEach();

    state.useAvahi = getConfigBool("UseAVAHI", "1");
    if (state.useAvahi) startAdvertiser();
    runSettings().udevMode = getConfigFlag("UdevMode");
    // Events that come during the enumeration wait in the queue; the worker
    // skips devices the enumeration already took.
    startHotplugMonitor(runSettings().udevMode);
    // A device an earlier run held goes back unless its port is claimed now: the claims come first.
    claimHubPortsBeforeHandBack();
    handBackRecordedDevices();
    enumerateUsbDevices();
    startHotplugWorker();

    state.runState = RunState::Running;
    configStore().startWriter();
    writerStarted_ = true;
    return -1;
}

// The part of the stop's bound that is left for one wait on work clients
// started, never more than that wait's own bound.
std::chrono::milliseconds waitWithin(std::chrono::steady_clock::time_point stopBegan, std::chrono::milliseconds own) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stopBegan + kStopWaitsForWork - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), own);
}

void ServerRun::shutDown() {
    const auto stopBegan = std::chrono::steady_clock::now();
    // From here no way in admits a connection, so the disconnects below end
    // however fast clients come back; the services themselves stop later.
    closeConnectionAdmission();
    stopHotplugMonitor();
    // A rescan started by an unignore may still be adding devices.
    closeDeviceAdditions();
    waitForRescans();
    releaseClaimedHubs();
    removeCreatedNodes();
    stopHotplugWorker();
    advertiser_.reset();
    stopRemoteExecs();
    // Use and stop-using requests still queued are dropped, not carried out.
    stopBindUnbindProcessing();
    disconnectAllClients("server shutdown");
    serviceStopEach(true);
    linkPrefixes_.stop();
    // A link whose set-up was under way when admission closed may have been
    // listed after the first pass: it goes the same way.
    disconnectAllClients("server shutdown");
    // A hub request under way still reads the device and port lists.
    stopHubWorkers(waitWithin(stopBegan, kHubWorkerStopWait));
    deviceManager().stopDeviceManager();
    waitForConnectionWatchers();
    // After every device has been unmanaged: unmanaging can still hand completions to the fail worker.
    stopWorkers();
    undoHostChanges(true);
    removeHostChangeRecord();
    finishServerRenames(waitWithin(stopBegan, kServerRenameShutdownWait));
    finishNicknameChanges(waitWithin(stopBegan, kNicknameChangeShutdownWait));
    finishDetachedWorkers(waitWithin(stopBegan, kDetachedWorkerShutdownWait));
    serverState().runState = RunState::Stopped;
}

int ServerRun::run(int argc, char** argv) {
    int status = startUp(argc, argv);
    if (status >= 0) return status;
    absorbStartupStopSignals();
    if (!serverOptions().runAsDaemon) {
        writeStdout("Tavrel USB Server is running...press CTRL-C to stop\n");
        waitForStopSignal();
        writeStdout("Stopping...\n");
    } else {
        waitForStopSignal();
    }
    if (serverState().runState != RunState::Running) return endReleaseRecords(kExitOk);
    shutDown();
    return endReleaseRecords(kExitOk);
}

void ServerRun::startUrbWorkers() {
    if (int rc = startFailWorker(); rc != 0) logError("Error %d starting the URB fail worker, %s", rc, strerror(rc));
    if (int rc = startZeroCopySweeper(); rc != 0) {
        logError("Error %d starting the zero-copy sweeper, %s", rc, strerror(rc));
    }
    urbWorkersStarted_ = true;
}

void ServerRun::startAdvertiser() {
    const ServerState& state = serverState();
    bool tls = state.sslCert.has_value();
    advertiser_ = std::make_unique<DnsServiceAdvertiser>(
        DnsServiceSettings{dnsServiceName(tls), tls, state.hardwareId, boundPortWord()});
    if (int rc = advertiser_->start(); rc != 0) {
        logError("Error %d starting the DNS-SD advertiser, %s", rc, strerror(rc));
    }
}

void ServerRun::stopWorkers() {
    if (!urbWorkersStarted_) return;
    urbWorkersStarted_ = false;
    shutdownAllDeviceEngines();
    stopUrbWorkers();
}

int ServerRun::endReleaseRecords(int status) {
    advertiser_.reset();
    stopBindUnbindProcessing();
    deviceManager().stopDeviceManager();
    stopWorkers();
    if (status == kExitStartFailed) {
        undoHostChanges(true);
        removeHostChangeRecord();
    }
    clientIdMap().clear();
    destroyNetworkServices();
    ServerState& state = serverState();
    state.sslCert.reset();
    state.sslCaFile.reset();
    state.sslCrlFile.reset();
    replaceRemoteAdminPassword(std::nullopt);
    state.hardwareId.clear();
    return endCloseConfig(status);
}

int ServerRun::endCloseConfig(int status) {
    if (writerStarted_) {
        configStore().stopWriterAndFlush();
    } else {
        configStore().writePending();
    }
    return endFinal(status);
}

int ServerRun::endFinal(int status) {
    setHookEnvironment(nullptr);
    logInfo(">>> Shutdown <<<");
    closeLog();
    return status;
}

}  // namespace

int serverMain(int argc, char** argv) {
    int status = ServerRun().run(argc, argv);
    // A worker past shutdown's wait would race the statics' destructors: the
    // process ends without them (the log is closed, the configuration written).
    if (detachedThreadsRunning() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace tavlink
