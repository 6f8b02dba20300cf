/*
 * Gives each hook test a fresh configuration loaded from a file in a temp directory, a log
 * redirected to a file there, and a recording HookEnvironment installed as the global hook
 * environment. FakeHookEnvironment answers lookups from maps the test fills and records every
 * outgoing action in vectors under one mutex. HookTest installs the log stream and environment in
 * SetUp and detaches them in TearDown before the fixture's members are destroyed.
 */
#pragma once
// Shared set-up of the hook tests: a real configuration store on a temp file,
// the log captured in a file, and a stand-in for the network and USB layers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/config_store.h"
#include "runtime/event_hooks.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"
#include "tests/support/temp_dir.h"

namespace tavlink::test {

class FakeHookEnvironment : public HookEnvironment {
public:
    // Returns a copy of the map entry, or nullopt for any id the test did not add; the two lookups
    // below work the same way.
    std::optional<HookClientInfo> clientInfo(std::uint16_t id) override {
        std::lock_guard<std::mutex> guard(lock);
        auto it = clients.find(id);
        if (it == clients.end()) return std::nullopt;
        return it->second;
    }
    std::optional<HookBindingInfo> bindingInfo(std::uint16_t id) override {
        std::lock_guard<std::mutex> guard(lock);
        auto it = bindings.find(id);
        if (it == bindings.end()) return std::nullopt;
        return it->second;
    }
    std::optional<HookDeviceInfo> deviceInfo(std::uint32_t address) override {
        std::lock_guard<std::mutex> guard(lock);
        auto it = devices.find(address);
        if (it == devices.end()) return std::nullopt;
        return it->second;
    }
    void sendUserText(std::uint16_t id, std::string_view text) override {
        std::lock_guard<std::mutex> guard(lock);
        userTexts.emplace_back(id, std::string(text));
    }
    // The call is recorded under the lock, but the lock is released before onSetConfig runs, so a
    // callback that locks the fake itself does not deadlock.
    int syncSetConfig(std::uint32_t address, int configuration) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            setConfigs.emplace_back(address, configuration);
        }
        return onSetConfig ? onSetConfig(address, configuration) : setConfigResult;
    }
    // The result follows the requested direction, so a test can fail only the off or only the on
    // step.
    int switchHubPortPower(std::uint32_t address, bool on) override {
        std::lock_guard<std::mutex> guard(lock);
        powerSwitches.emplace_back(address, on);
        return on ? powerOnResult : powerOffResult;
    }
    // Counts each request and returns 0 as the wait length.
    unsigned powerCycleSeconds() override {
        std::lock_guard<std::mutex> guard(lock);
        ++powerCycleWaits;
        return 0;
    }

    // Taken by every override before it reads or changes the maps, vectors or powerCycleWaits.
    std::mutex lock;
    std::map<std::uint16_t, HookClientInfo> clients;
    std::map<std::uint16_t, HookBindingInfo> bindings;
    std::map<std::uint32_t, HookDeviceInfo> devices;
    std::vector<std::pair<std::uint16_t, std::string>> userTexts;
    std::vector<std::pair<std::uint32_t, int>> setConfigs;
    std::vector<std::pair<std::uint32_t, bool>> powerSwitches;
    // When set, replaces setConfigResult as the result, for example to fail only one address.
    std::function<int(std::uint32_t, int)> onSetConfig;
    int setConfigResult = 0;
    int powerOffResult = 0;
    int powerOnResult = 0;
    int powerCycleWaits = 0;
};

class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(configStore().loadConfig(dir.file("config.ini").c_str(), false), 1);
        logPath = dir.file("log.txt");
        // The "e" mode flag opens the file close-on-exec, so children started during a test do not
        // hold the log file.
        logFile = std::fopen(logPath.c_str(), "we");
        ASSERT_NE(logFile, nullptr);
        setLogStream(logFile);
        setHookEnvironment(&env);
    }
    // The global pointer is cleared before env is destroyed with the fixture, and the stream is
    // detached before its FILE is closed, so no later log call writes to a closed stream.
    void TearDown() override {
        setHookEnvironment(nullptr);
        setHookShellForTesting("");
        setLogStream(nullptr);
        std::fclose(logFile);
    }
    // Rereads the whole file on each call; logged() matches its text anywhere, even across a line
    // break.
    std::string log() const { return readFile(logPath); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // An ASSERT in a void helper only returns from the helper, so callers keep running after a
    // refused key.
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(setConfigProperty(key, value)); }
    // Every "@DIR@" in a template becomes the test directory.
    std::string inDir(const std::string& text) const { return replaceAll(text, "@DIR@", dir.path()); }

    TempDir dir;
    std::string logPath;
    FILE* logFile = nullptr;
    FakeHookEnvironment env;
};

}  // namespace tavlink::test
