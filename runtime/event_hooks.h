#pragma once
// Shell commands an administrator attaches to server events through
// configuration keys. Device events, script hooks with the shared exit
// protocol, and the client connect/disconnect hooks on detached threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/hook_placeholders.h"
#include "runtime/hook_process.h"
#include "runtime/log_throttle.h"

namespace tavlink {

// runHookCommand / runDeviceEventHook results.
enum HookResult : int {
    kHookNone = 0,       // no command applies: go on with the default action
    kHookTookOver = 1,   // the command was carried out: skip the default action
    kHookFailed = 2,     // the action fails
    kHookContinue = 3,   // ran, and the text holds "#continue": go on
};

// Script-hook verdicts.
enum HookVerdict : int { kHookRefuse = 0, kHookAllow = 1 };

// What the hooks need to know about a connection, copied out under the connection-list lock.
struct HookClientInfo {
    std::string clientId;
    std::string hostname;
    std::optional<std::string> ipText;  // addressToText of the peer address
};

struct HookBindingInfo {
    std::uint32_t deviceAddress = 0;
    std::uint16_t connectionId = 0;
};

struct HookDeviceInfo {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::string devicePath;
    std::string nickname;
};

// Filled in by the network and USB layers as they come up; every lookup takes
// its list's lock only for the copy. Defaults answer "not found"/failure.
class HookEnvironment {
public:
    virtual ~HookEnvironment() = default;
    virtual std::optional<HookClientInfo> clientInfo(std::uint16_t /*connectionId*/) { return std::nullopt; }
    virtual std::optional<HookBindingInfo> bindingInfo(std::uint16_t /*bindingId*/) { return std::nullopt; }
    virtual std::optional<HookDeviceInfo> deviceInfo(std::uint32_t /*address*/) { return std::nullopt; }
    // Sends the user text (type 24) to one connection.
    virtual void sendUserText(std::uint16_t /*connectionId*/, std::string_view /*text*/) {}
    // USB layer: 0 or a negative error.
    virtual int syncSetConfig(std::uint32_t /*address*/, int /*configuration*/) { return -19; }
    virtual int switchHubPortPower(std::uint32_t /*address*/, bool /*on*/) { return -19; }
    // Seconds "power_cycle_port" leaves the port off (tests shorten it).
    virtual unsigned powerCycleSeconds() { return 5; }
};

// Not owned; nullptr restores the defaults.
void setHookEnvironment(HookEnvironment* environment);
HookEnvironment& hookEnvironment();

struct ClientConnectHookJob {
    std::string peerAddress;  // numeric text
    std::uint16_t connectionId = 0;
    std::string command;
    LogSource source;  // the lines of its run count against it
};

struct ClientDisconnectHookJob {
    std::uint16_t connectionId = 0;
    std::optional<std::string> reason;
    std::string command;
    std::optional<std::string> clientId;
    std::optional<std::string> clientAddress;
    LogSource source;  // the lines of its run count against it
};

// The hook bodies; startClient*Hook queue them for the client hook workers
// (kClientHookWorkers at once, kMaxQueuedClientHooks waiting; past that a
// hook is dropped, and counted in a line at most once a minute).
void onClientConnectThread(std::unique_ptr<ClientConnectHookJob> job);
void onClientDisconnectThread(std::unique_ptr<ClientDisconnectHookJob> job);
void startClientConnectHook(std::unique_ptr<ClientConnectHookJob> job);
void startClientDisconnectHook(std::unique_ptr<ClientDisconnectHookJob> job);
// Client hooks running or waiting.
std::size_t clientHooksPending();
// At the stop, once the wait for the workers is over: the hooks still waiting
// are dropped and counted in one line.
void dropWaitingClientHooksAtExit();

// Placeholders of every runner: a value from a client or a device is quoted for
// the shell by the token it stands for, $PASSWORD$ reaches the command through
// the environment (hook_placeholders.h); the shell is /bin/sh -c, waited for on
// the calling thread.

// Device events: key lookup by event with vendor/product suffixes, built-in defaults, vendor, bare key.
struct DeviceEventCommand {
    std::string command;
    std::string key;  // the key it was found under
};
std::optional<DeviceEventCommand> deviceEventCommand(std::string_view event, std::uint16_t vendorId,
                                                    std::uint16_t productId, const std::string* product);
// "power_cycle_port" and configuration remaps: carried out by the server on the device itself.
bool isServerHookCommand(std::string_view command);
int runDeviceEventHook(std::string_view event, std::uint16_t vendorId, std::uint16_t productId,
                       const std::string* product, const std::string* devicePath, std::uint32_t address,
                       const std::vector<std::uint8_t>* descriptors, const HookPairs& pairs,
                       int* exitStatus = nullptr);
int runHookCommand(std::string_view command, std::string_view keyText, const std::string* devicePath,
                   std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                   const std::vector<std::uint8_t>* descriptors, const HookPairs& pairs, int* exitStatus = nullptr);

int runOnDeviceKick(std::string_view command, std::uint16_t bindingId, std::uint16_t kickerConnectionId);
int runOnDeviceIgnore(std::string_view command, std::uint16_t requester, std::uint16_t vendorId,
                      std::uint16_t productId, const std::string* serial);
int runOnDeviceUnignore(std::string_view command, std::uint16_t requester, std::string_view text);
int runClientHook(std::string_view hookName, std::string_view command, std::uint16_t requester);

// Expands the placeholders and runs the result with the shell, for the hooks
// that decode the status themselves. A command that cannot be expanded safely
// comes back as not started with EINVAL.
ShellResult runHookShell(std::string_view command, const HookPairs& pairs);

// False, with the failure logged, when the hook's shell did not start, died of
// a signal or did not exit; `ranAs` names the command in the last text.
bool hookShellExited(const ShellResult& run, const char* hook, const char* ranAs);

// Upper status byte and signal number, as the "unhandled signal %d:%d" texts print them.
inline int statusUpperByte(int status) { return (status >> 8) & 0xff; }
inline int statusSignal(int status) { return status & 0x7f; }

}  // namespace tavlink
