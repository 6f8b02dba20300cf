/*
 * Runs the configured shell commands for device and client events. A device event's command is
 * found by key: event.vendor.product, then a built-in default, then event.vendor, then the bare
 * event. Its $NAME$ placeholders are filled, and two commands the server carries out itself, a
 * write to bConfigurationValue and power_cycle_port, are caught before any shell starts. Script
 * hooks turn their exit code into allow or refuse. Client connect and disconnect hooks pass
 * through a bounded queue to a few detached workers, and everything outside the process is reached
 * through the HookEnvironment set with setHookEnvironment, or a default one.
 */
#include "runtime/event_hooks.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/config_store.h"
#include "runtime/limits.h"
#include "runtime/log_throttle.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"

namespace tavlink {
namespace {

// Passed to sendUserText for the requesting client when a script hook exits with 2.
constexpr const char* kInsufficientPermissions = "INSUFFICIENT_PERMISSIONS_MSG";
// snprintf cuts longer keys at 31 characters; "onUnbind.1234.abcd" takes 18.
constexpr std::size_t kMaxEventKey = 31;

// Null until setHookEnvironment runs; hookEnvironment then falls back to a default instance.
std::atomic<HookEnvironment*> g_environment{nullptr};

// Four lower-case hex digits, zero-padded: 0x1a gives "001a".
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);
    return text;
}

std::string decimal(unsigned value) { return std::to_string(value); }

// The event is copied so that %s gets a terminated string. With the vendor-only format, the
// product argument is passed but not printed.
std::string eventKey(const char* format, std::string_view event, std::uint16_t vendorId, std::uint16_t productId) {
    char key[kMaxEventKey + 1];
    std::string eventText(event);
    std::snprintf(key, sizeof(key), format, eventText.c_str(), vendorId, productId);
    return key;
}

// Words are split on spaces and tabs only, with no quoting; empty or blank text gives no words.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Addresses whose bConfigurationValue remap is running: syncSetConfig raises
// onSetConfiguration again, and a remap configured there must not start over.
class RemapGuard {
public:
    // entered_ is false when the address is already listed, meaning a remap for it is further up
    // the stack. Such a guard neither adds the address nor removes it on destruction.
    explicit RemapGuard(std::uint32_t address) : address_(address) {
        std::lock_guard<std::mutex> guard(lock());
        auto& list = active();
        entered_ = std::find(list.begin(), list.end(), address) == list.end();
        if (entered_) list.push_back(address);
    }
    ~RemapGuard() {
        if (!entered_) return;
        std::lock_guard<std::mutex> guard(lock());
        auto& list = active();
        list.erase(std::find(list.begin(), list.end(), address_));
    }
    RemapGuard(const RemapGuard&) = delete;
    RemapGuard& operator=(const RemapGuard&) = delete;
    bool entered() const { return entered_; }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::uint32_t>& active() {
        static std::vector<std::uint32_t> list;
        return list;
    }
    std::uint32_t address_;
    bool entered_ = false;
};

// Matches when the text's last path part is exactly bConfigurationValue, as in "echo 2 >
// /sys/x/bConfigurationValue"; any text after the name, even a space, stops the match.
bool isConfigurationRemap(std::string_view text) {
    std::size_t slash = text.rfind('/');
    return slash != std::string_view::npos && text.substr(slash) == "/bConfigurationValue";
}

// Carries out an echo or cat into bConfigurationValue itself through syncSetConfig instead of a
// shell. A second word naming bNumConfigurations takes byte 17 of the device descriptor, which
// needs at least 18 bytes. Otherwise one leading quote is dropped and a leading integer is read,
// so "'2'" gives 2.
int remapSetConfig(const std::string& text, std::uint32_t address, const std::vector<std::uint8_t>* descriptors) {
    std::vector<std::string_view> words = splitWords(text);
    std::string first = words.empty() ? std::string() : std::string(words[0]);
    if (first != "echo" && first != "cat") {
        logError("Failed to remap set config parse (cat/echo '%s')", first.c_str());
        return kHookFailed;
    }
    int value = 0;
    bool parsed = false;
    if (words.size() >= 2) {
        std::string_view second = words[1];
        if (second.find("bNumConfigurations") != std::string_view::npos) {
            if (descriptors && descriptors->size() >= 18) {
                value = (*descriptors)[17];
                parsed = true;
            }
        } else {
            if (!second.empty() && (second.front() == '\'' || second.front() == '"')) second.remove_prefix(1);
            // Text that holds no number must not turn into 0, "unconfigure".
            if (auto number = parseLeadingInteger(second)) {
                value = saturateToInt(number->value);
                parsed = true;
            }
        }
    }
    if (!parsed) {
        logError("Failed to remap set config parse (%s)", text.c_str());
        return kHookFailed;
    }
    // A nested call for the same address, raised from inside syncSetConfig, returns kHookNone here
    // instead of starting the remap again.
    RemapGuard guard(address);
    if (!guard.entered()) return kHookNone;
    // A parsed 0 is passed on as -1, and a non-zero rc is reported by its magnitude as an errno
    // value.
    int rc = hookEnvironment().syncSetConfig(address, value == 0 ? -1 : value);
    if (rc != 0) {
        int error = rc < 0 ? -rc : rc;
        logError("Call to syncSetConfig %d Failed with err %d (%s)", value, error, strerror(error));
        return kHookFailed;
    }
    logInfo("Successfully remapped and executed \"%s\"", text.c_str());
    return kHookTookOver;
}

// A port that could not be switched off (or on again) is a failed action, not a done one.
int powerCycleParentPort(std::uint32_t address) {
    // Sleeps powerCycleSeconds on the calling thread between switching the port off and on. When
    // switching off fails, power is not switched on again here.
    HookEnvironment& environment = hookEnvironment();
    if (environment.switchHubPortPower(address, false) != 0) return kHookFailed;
    std::this_thread::sleep_for(std::chrono::seconds(environment.powerCycleSeconds()));
    return environment.switchHubPortPower(address, true) == 0 ? kHookTookOver : kHookFailed;
}

// Built-in commands for a few vendor and product pairs, used only when the exact
// event.vendor.product key is not configured. The product-name tests ignore case and are false
// without a product name.
std::optional<std::string> builtInDefault(std::string_view event, std::uint16_t vendorId, std::uint16_t productId,
                                          const std::string* product) {
    auto productHolds = [&](std::string_view word) { return product && strCaseFind(*product, word).has_value(); };
    if (event == "onReset") {
        if (vendorId == 0x046d && (productHolds("wheel") || productHolds("driving"))) return "";
        if (vendorId == 0x044f && productHolds("wheel")) return "";
        if (vendorId == 0x9886 && productId == 0x0001) return "";
    } else if (event == "onUnbind") {
        if (vendorId == 0x088e) return "power_cycle_port";
        if (vendorId == 0x1677 && productId == 0x0054) return "power_cycle_port";
        if (vendorId == 0x110a && productId == 0x0407) return "power_cycle_port";
    }
    return std::nullopt;
}

// Message texts of a script hook: the hook's name as its messages print it.
struct ScriptHookNames {
    std::string hook;    // "Error %d starting %s, %s", signal and unknown-value texts
    std::string script;  // "Error %d running %s script, %s"
};

}  // namespace

// True only for a shell that started and exited normally. A start failure and a signal are logged
// under the hook name, and any other end under ranAs.
bool hookShellExited(const ShellResult& run, const char* hook, const char* ranAs) {
    if (!run.started) {
        logError("Error %d starting %s, %s", run.error, hook, strerror(run.error));
        return false;
    }
    if (WIFSIGNALED(run.status)) {
        logError("Error %d unhandled signal %d:%d running %s, %s", run.error, statusUpperByte(run.status),
                 statusSignal(run.status), hook, strerror(run.error));
        return false;
    }
    if (!WIFEXITED(run.status)) {
        logError("Error %d running %s, %s", run.error, ranAs, strerror(run.error));
        return false;
    }
    return true;
}

namespace {

// Exit 1 allows and exit 0 refuses. Exit 2 refuses and, when a requester is given, sends that
// client kInsufficientPermissions; without one it is logged as unknown. Every other code and every
// abnormal end refuse.
int decodeScriptHook(const ShellResult& run, const ScriptHookNames& names, std::optional<std::uint16_t> userTextTo) {
    const char* hook = names.hook.c_str();
    if (!hookShellExited(run, hook, (names.script + " script").c_str())) return kHookRefuse;
    int code = WEXITSTATUS(run.status);
    if (code == 1) return kHookAllow;
    if (code == 0) return kHookRefuse;
    if (code == 2 && userTextTo) {
        hookEnvironment().sendUserText(*userTextTo, kInsufficientPermissions);
        return kHookRefuse;
    }
    logError("Unknown return value %d from %s", code, hook);
    return kHookRefuse;
}

// Each pair is added even when the client is unknown, with no value, so the placeholder is always
// listed.
void addClientPairs(HookPairs& pairs, const std::optional<HookClientInfo>& client, bool withHostname) {
    pairs.emplace_back("$CLIENT_ID$", client ? std::optional<std::string>(client->clientId) : std::nullopt);
    pairs.emplace_back("$CLIENT_IP$", client ? client->ipText : std::nullopt);
    if (withHostname)
        pairs.emplace_back("$CLIENT_HOSTNAME$", client ? std::optional<std::string>(client->hostname) : std::nullopt);
}

// The client hooks only log; their texts name the command as it ran.
void runClientEventHook(const char* name, const std::string& command, const HookPairs& pairs) {
    if (isEmptyCommand(command)) return;
    std::optional<ExpandedCommand> expanded = expandPlaceholders(command, pairs);
    ShellResult run;
    std::string text = expanded ? expanded->text : command;
    if (expanded) run = runShellCommand(expanded->text, expanded->environment);
    else run.error = EINVAL;
    if (!run.started) {
        logError("Error %d starting \"%s\", %s", run.error, text.c_str(), strerror(run.error));
        return;
    }
    logInfo("%s '%s'", name, text.c_str());
    if (!WIFEXITED(run.status)) logError("Error %d running \"%s\", %s", run.error, text.c_str(), strerror(run.error));
}

}  // namespace

// The release store pairs with the acquire in hookEnvironment, so a thread that sees the pointer
// also sees the object set up. Nothing here owns the object.
void setHookEnvironment(HookEnvironment* environment) { g_environment.store(environment, std::memory_order_release); }

HookEnvironment& hookEnvironment() {
    static HookEnvironment defaults;
    HookEnvironment* environment = g_environment.load(std::memory_order_acquire);
    return environment ? *environment : defaults;
}

// A command whose placeholders cannot be expanded is not run; the result carries EINVAL as its
// error.
ShellResult runHookShell(std::string_view command, const HookPairs& pairs) {
    std::optional<ExpandedCommand> expanded = expandPlaceholders(command, pairs);
    if (!expanded) {
        ShellResult refused;
        refused.error = EINVAL;
        return refused;
    }
    return runShellCommand(expanded->text, expanded->environment);
}

int runHookCommand(std::string_view command, std::string_view keyText, const std::string* devicePath,
                   std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                   const std::vector<std::uint8_t>* descriptors, const HookPairs& pairs, int* exitStatus) {
    // The device pairs go first, then the caller's, with nameless pairs skipped; reserve covers
    // the four added here.
    HookPairs all;
    all.reserve(pairs.size() + 4);
    all.emplace_back("$DEVPATH$", devicePath ? std::optional<std::string>(*devicePath) : std::nullopt);
    all.emplace_back("$ADDRESS$", decimal(address));
    all.emplace_back("$VENDOR_ID$", hex4(vendorId));
    all.emplace_back("$PRODUCT_ID$", hex4(productId));
    for (const auto& pair : pairs)
        if (!pair.first.empty()) all.push_back(pair);

    std::string key(keyText);
    // The log text is the command as configured with only $DEVPATH$ filled in, so other
    // placeholder values do not appear in the log.
    std::string shown = devicePath ? replaceAll(command, "$DEVPATH$", *devicePath) : std::string(command);
    std::optional<ExpandedCommand> expanded = expandPlaceholders(command, all);
    if (!expanded) {
        logError("Error %d executing hook \"%s\" for %s", EINVAL, shown.c_str(), key.c_str());
        return kHookFailed;
    }
    // The two server-run commands are recognised on the expanded text and never reach a shell.
    if (isConfigurationRemap(expanded->text)) return remapSetConfig(expanded->text, address, descriptors);
    if (equalsIgnoreCase(expanded->text, "power_cycle_port")) return powerCycleParentPort(address);

    ShellResult run = runShellCommand(expanded->text, expanded->environment);
    if (!run.started) {
        logError("Error %d executing hook \"%s\" for %s", run.error, shown.c_str(), key.c_str());
        return kHookFailed;
    }
    // "#continue" anywhere in the command returns kHookContinue instead of kHookTookOver, and
    // exitStatus is left untouched.
    if (shown.find("#continue") != std::string::npos) {
        logInfo("Executed \"%s\" for %s, continuing", shown.c_str(), key.c_str());
        return kHookContinue;
    }
    logInfo("Executed \"%s\" for %s", shown.c_str(), key.c_str());
    // A hook ended by a signal reports -1 as its exit status.
    if (exitStatus) {
        if (WIFEXITED(run.status)) {
            *exitStatus = WEXITSTATUS(run.status);
        } else {
            logError("Error %d (%s) unhandled signal %d:%d running hook", run.error, strerror(run.error),
                     statusUpperByte(run.status), statusSignal(run.status));
            *exitStatus = -1;
        }
    }
    return kHookTookOver;
}

std::optional<DeviceEventCommand> deviceEventCommand(std::string_view event, std::uint16_t vendorId,
                                                    std::uint16_t productId, const std::string* product) {
    // For event onUnbind, vendor 0x1234 and product 0x00ab, the lookup tries "onUnbind.1234.00ab",
    // then a built-in default for that pair, then "onUnbind.1234", then "onUnbind". A built-in
    // default, even an empty one, stops the search before the vendor and bare keys.
    std::string fullKey = eventKey("%s.%04x.%04x", event, vendorId, productId);
    if (auto command = getConfigRaw(fullKey)) return DeviceEventCommand{*command, fullKey};
    if (auto fallback = builtInDefault(event, vendorId, productId, product)) {
        auto command = getConfigRaw(fullKey);
        return DeviceEventCommand{command ? *command : *fallback, fullKey};
    }
    std::string vendorKey = eventKey("%s.%04x", event, vendorId, productId);
    if (auto command = getConfigRaw(vendorKey)) return DeviceEventCommand{*command, vendorKey};
    std::string bareKey(event);
    if (auto command = getConfigRaw(bareKey)) return DeviceEventCommand{*command, bareKey};
    return std::nullopt;
}

// Makes the same two tests as runHookCommand, on text that has not been expanded.
bool isServerHookCommand(std::string_view command) {
    return isConfigurationRemap(command) || equalsIgnoreCase(command, "power_cycle_port");
}

int runDeviceEventHook(std::string_view event, std::uint16_t vendorId, std::uint16_t productId,
                       const std::string* product, const std::string* devicePath, std::uint32_t address,
                       const std::vector<std::uint8_t>* descriptors, const HookPairs& pairs, int* exitStatus) {
    std::optional<DeviceEventCommand> found = deviceEventCommand(event, vendorId, productId, product);
    // With no configured or built-in command, nothing runs and the result is kHookNone.
    if (!found) return kHookNone;
    return runHookCommand(found->command, found->key, devicePath, address, vendorId, productId, descriptors, pairs,
                          exitStatus);
}

int runOnDeviceKick(std::string_view command, std::uint16_t bindingId, std::uint16_t kickerConnectionId) {
    HookEnvironment& environment = hookEnvironment();
    // An unknown binding leaves the device and its holder unknown, so their placeholders are
    // listed without values.
    std::optional<HookBindingInfo> binding = environment.bindingInfo(bindingId);
    std::optional<HookDeviceInfo> device =
        binding ? environment.deviceInfo(binding->deviceAddress) : std::optional<HookDeviceInfo>();
    std::optional<HookClientInfo> kicker = environment.clientInfo(kickerConnectionId);
    std::optional<HookClientInfo> holder =
        binding ? environment.clientInfo(binding->connectionId) : std::optional<HookClientInfo>();
    auto fromDevice = [&](auto field) { return device ? std::optional<std::string>(field(*device)) : std::nullopt; };

    HookPairs pairs;
    pairs.emplace_back("$VENDOR_ID$", fromDevice([](const HookDeviceInfo& d) { return hex4(d.vendorId); }));
    pairs.emplace_back("$PRODUCT_ID$", fromDevice([](const HookDeviceInfo& d) { return hex4(d.productId); }));
    pairs.emplace_back("$KICKER_ID$", kicker ? std::optional<std::string>(kicker->clientId) : std::nullopt);
    pairs.emplace_back("$KICKER_IP$", kicker ? kicker->ipText : std::nullopt);
    addClientPairs(pairs, holder, false);
    pairs.emplace_back("$PRODUCT_SERIAL$", fromDevice([](const HookDeviceInfo& d) { return d.serial; }));
    pairs.emplace_back("$DEVPATH$", fromDevice([](const HookDeviceInfo& d) { return d.devicePath; }));
    pairs.emplace_back("$NICKNAME$", fromDevice([](const HookDeviceInfo& d) { return d.nickname; }));
    // The kicker is the client told when the script exits with 2.
    return decodeScriptHook(runHookShell(command, pairs), {"OnDeviceKick", "onDeviceKick"}, kickerConnectionId);
}

int runOnDeviceIgnore(std::string_view command, std::uint16_t requester, std::uint16_t vendorId,
                      std::uint16_t productId, const std::string* serial) {
    HookPairs pairs;
    pairs.emplace_back("$VENDOR_ID$", hex4(vendorId));
    pairs.emplace_back("$PRODUCT_ID$", hex4(productId));
    // $SERIAL$ is listed only when a serial is given.
    if (serial) pairs.emplace_back("$SERIAL$", *serial);
    addClientPairs(pairs, hookEnvironment().clientInfo(requester), true);
    return decodeScriptHook(runHookShell(command, pairs), {"OnDeviceIgnore", "onDeviceIgnore"}, requester);
}

int runOnDeviceUnignore(std::string_view command, std::uint16_t requester, std::string_view text) {
    HookPairs pairs;
    addClientPairs(pairs, hookEnvironment().clientInfo(requester), true);
    pairs.emplace_back("$UNIGNORE$", std::string(text));
    return decodeScriptHook(runHookShell(command, pairs), {"OnDeviceUnignore", "onDeviceUnignore"}, requester);
}

int runClientHook(std::string_view hookName, std::string_view command, std::uint16_t requester) {
    HookPairs pairs;
    addClientPairs(pairs, hookEnvironment().clientInfo(requester), false);
    std::string name(hookName);
    // No requester is passed, so exit code 2 here refuses without a message to any client.
    return decodeScriptHook(runHookShell(command, pairs), {name, name}, std::nullopt);
}

void onClientConnectThread(std::unique_ptr<ClientConnectHookJob> job) {
    if (!job) return;
    HookPairs pairs;
    // $ADDRESS$ and $CLIENT_IP$ take the same peer text, and $ID$ and $CONNECTION_ID$ the same
    // number.
    pairs.emplace_back("$ADDRESS$", job->peerAddress);
    pairs.emplace_back("$CLIENT_IP$", job->peerAddress);
    pairs.emplace_back("$ID$", decimal(job->connectionId));
    pairs.emplace_back("$CONNECTION_ID$", decimal(job->connectionId));
    runClientEventHook("onClientConnect", job->command, pairs);
}

void onClientDisconnectThread(std::unique_ptr<ClientDisconnectHookJob> job) {
    if (!job) return;
    HookPairs pairs;
    pairs.emplace_back("$REASON$", job->reason);
    pairs.emplace_back("$CLIENT_IP$", job->clientAddress);
    pairs.emplace_back("$CLIENT_ID$", job->clientId);
    pairs.emplace_back("$ID$", decimal(job->connectionId));
    pairs.emplace_back("$CONNECTION_ID$", decimal(job->connectionId));
    runClientEventHook("onClientDisconnect", job->command, pairs);
}

namespace {

// A connect or disconnect hook waiting for a worker; its lines count against
// the client's address.
struct ClientHook {
    // The start functions below set exactly one of connect and disconnect.
    std::unique_ptr<ClientConnectHookJob> connect;
    std::unique_ptr<ClientDisconnectHookJob> disconnect;
    LogSource source;
};

// The client hooks run on a few workers, in the order the events came, so a
// client that connects and leaves in a loop costs at most that many shells
// at once. Workers start when hooks wait and end when none does. Shared with
// the workers: one may outlive the process's statics at exit.
class ClientHookWorkers : public std::enable_shared_from_this<ClientHookWorkers> {
public:
    void push(ClientHook hook);
    // Counts hooks waiting plus hooks running now.
    std::size_t pending() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size() + running_;
    }

    // Those not begun yet, which no worker will now run.
    std::size_t dropWaiting() {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::size_t waiting = queue_.size();
        queue_.clear();
        return waiting;
    }

private:
    void work();
    void startWorkerOrDrop();

    mutable std::mutex mutex_;
    std::deque<ClientHook> queue_;
    // Workers started or being started; raised before the start so that concurrent pushes do not
    // exceed kClientHookWorkers.
    std::size_t workers_ = 0;
    // Hooks taken off the queue and still running.
    std::size_t running_ = 0;
    // Throttle for the full-queue warning; a non-zero result of occurred is the count that the
    // warning prints.
    LogThrottle dropped_{LogThrottle::oncePer(kRefusalLogPeriod, 1)};
};

// Held through a shared_ptr so that each worker's own copy keeps the object alive after the static
// is destroyed at exit.
std::shared_ptr<ClientHookWorkers>& clientHookWorkers() {
    static auto workers = std::make_shared<ClientHookWorkers>();
    return workers;
}

void ClientHookWorkers::push(ClientHook hook) {
    bool queued = false, startWorker = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With kMaxQueuedClientHooks already waiting, the new hook is dropped and only counted for
        // the warning.
        if (queue_.size() < kMaxQueuedClientHooks) {
            queue_.push_back(std::move(hook));
            queued = true;
            startWorker = workers_ < kClientHookWorkers;
            if (startWorker) ++workers_;
        }
    }
    // Started outside mutex_, since startWorkerOrDrop takes the lock itself and may sleep between
    // tries.
    if (startWorker) startWorkerOrDrop();
    if (queued) return;
    if (unsigned count = dropped_.occurred(LogSource{})) {
        logWarning("Dropped %u client connect or disconnect hook(s): %zu are waiting to run already", count,
                   kMaxQueuedClientHooks);
    }
}

// A start that fails while another worker runs leaves the hook to that one.
// When none runs, the start is tried again; when it never succeeds, the
// waiting hooks are dropped rather than left for a worker that may never come.
void ClientHookWorkers::startWorkerOrDrop() {
    // Not on behalf of the client that happened to start it: each hook says whose it is.
    LogSourceScope nobody{LogSource{}};
    // Each worker holds its own reference to the object.
    auto self = shared_from_this();
    int rc = 0;
    for (unsigned attempt = 1;; ++attempt) {
        rc = Thread::detach("clientHook", [self] { self->work(); });
        if (rc == 0) return;
        logError("Error %d starting a client hook worker, %s", rc, strerror(rc));
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Another worker still counted will drain the queue, and an empty queue needs none;
            // either way this start gives back its count.
            if (workers_ > 1 || queue_.empty()) {
                --workers_;
                return;
            }
            // After kClientHookWorkerStarts failed tries with no other worker, the waiting hooks
            // are dropped.
            if (attempt == kClientHookWorkerStarts) {
                --workers_;
                logError("Dropped %zu client connect or disconnect hook(s): no worker could be started",
                         queue_.size());
                queue_.clear();
                return;
            }
        }
        // Still counted as starting, so no other push gives up on the hooks meanwhile.
        std::this_thread::sleep_for(kClientHookWorkerRetry);
    }
}

// The loop's queue check and the final decrement of workers_ both happen under mutex_. A push is
// therefore either seen by this loop or sees workers_ lowered and starts a new worker.
void ClientHookWorkers::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
        ClientHook hook = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        {
            // The hook's log lines are attributed to the client it was queued for.
            LogSourceScope source(hook.source);
            if (hook.connect) onClientConnectThread(std::move(hook.connect));
            if (hook.disconnect) onClientDisconnectThread(std::move(hook.disconnect));
        }
        lock.lock();
        --running_;
    }
    --workers_;
}

}  // namespace

void startClientConnectHook(std::unique_ptr<ClientConnectHookJob> job) {
    // Empty commands are never queued, and the source is copied before job is moved into the queue
    // entry.
    if (!job || isEmptyCommand(job->command)) return;
    const LogSource source = job->source;
    clientHookWorkers()->push(ClientHook{std::move(job), nullptr, source});
}

void startClientDisconnectHook(std::unique_ptr<ClientDisconnectHookJob> job) {
    if (!job || isEmptyCommand(job->command)) return;
    const LogSource source = job->source;
    clientHookWorkers()->push(ClientHook{nullptr, std::move(job), source});
}

std::size_t clientHooksPending() { return clientHookWorkers()->pending(); }

// Only waiting hooks are dropped; hooks already running go on.
void dropWaitingClientHooksAtExit() {
    if (std::size_t dropped = clientHookWorkers()->dropWaiting()) {
        logWarning("Dropped %zu client connect or disconnect hook(s): the server stopped before they ran", dropped);
    }
}

}  // namespace tavlink
