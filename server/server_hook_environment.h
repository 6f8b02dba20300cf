#pragma once
// What the hooks read from the rest of the server: each layer overrides its
// lookups in ServerHookEnvironment as it comes up.
#include "runtime/event_hooks.h"

namespace tavlink {

class ServerHookEnvironment : public HookEnvironment {
public:
    std::optional<HookClientInfo> clientInfo(std::uint16_t connectionId) override;
    std::optional<HookBindingInfo> bindingInfo(std::uint16_t bindingId) override;
    std::optional<HookDeviceInfo> deviceInfo(std::uint32_t address) override;
    void sendUserText(std::uint16_t connectionId, std::string_view text) override;
    // The bConfigurationValue remap reaches the usbfs engine.
    int syncSetConfig(std::uint32_t address, int configuration) override;
    // "power_cycle_port" switches the device's hub port.
    int switchHubPortPower(std::uint32_t address, bool on) override;
};

// Start-up, once the connection list exists.
void installServerHookEnvironment();

}  // namespace tavlink
