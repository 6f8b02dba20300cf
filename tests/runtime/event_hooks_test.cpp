/*
 * These tests drive the hook runners from runtime/event_hooks.h through fixtures built on
 * HookTest. The runners cover device-event commands looked up by config key, configuration remaps
 * and power cycles that bypass the shell, the kick, ignore, unignore and client script hooks, and
 * client connect and disconnect hooks run on worker threads. Each test writes config keys with
 * set() and can swap the shell with setHookShellForTesting. It then checks the returned code
 * together with what the fake env recorded (power switches, syncSetConfig calls, texts sent to
 * users), the log, and files the commands wrote into the fixture directory.
 */
#include "runtime/event_hooks.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "runtime/limits.h"
#include "runtime/thread.h"
#include "tests/runtime/hook_fixture.h"

namespace tavlink::test {
namespace {

// Device address passed to every device-event run; the expectations compare env.powerSwitches and
// env.setConfigs entries against it, so the runner must forward it unchanged.
constexpr std::uint32_t kAddress = 1234;

// Fixture that fixes the address and device path so each case varies only the event, the IDs and
// the optional product text.
class DeviceEventTest : public HookTest {
protected:
    // devicePath is passed by pointer, so a test that reassigns it before calling (as the
    // bConfigurationValue shell test does) changes what $DEVPATH$ becomes.
    int raise(const std::string& event, std::uint16_t vendor, std::uint16_t product, const std::string* productText,
              int* exitStatus = nullptr, const std::vector<std::uint8_t>* descriptors = nullptr,
              const HookPairs& pairs = {}) {
        return runDeviceEventHook(event, vendor, product, productText, &devicePath, kAddress, descriptors, pairs,
                                  exitStatus);
    }
    // Yields "" when the command wrote nothing, which is what rows expecting no command run
    // compare against.
    std::string marker() const { return fileExists(dir.file("ran")) ? readFile(dir.file("ran")) : ""; }
    std::string devicePath = "/sys/devices/usb1/1-2";
};

// One lookup case: the keys written to the config, what raise must return, what the winning
// command wrote and whether a power cycle was expected.
struct LookupRow {
    const char* name;
    const char* event;
    std::uint16_t vendor;
    std::uint16_t product;
    const char* productText;  // nullptr: none
    std::vector<std::pair<const char*, const char*>> keys;
    // Expected return of raise: 1 in these rows when a key or a built-in default applied, 0 when
    // nothing matched.
    int result;
    const char* ran;    // what the command wrote, "" for none
    bool powerCycled;
};

// Lookup order is event.vendor.product, then event.vendor, then the bare event, compared without
// case; the IDs appear in the keys as four-digit lower-case hex, so vendor 0x1234 and product
// 0xabcd give "onEnumeration.1234.abcd". For onReset and onUnbind, built-in defaults keyed on
// vendor, product and product-text words outrank the vendor and bare keys but lose to the full
// key. A default writes no marker, and for onUnbind it power-cycles the port. Example: vendor
// 0x046d with text "USB Receiver" lacks the word, so the vendor key "B" runs.
const LookupRow kLookupRows[] = {
    {"vendor and product key first", "onEnumeration", 0x1234, 0xabcd, nullptr,
     {{"onEnumeration", "C"}, {"onEnumeration.1234", "B"}, {"onEnumeration.1234.abcd", "A"}}, 1, "A", false},
    {"then the vendor key", "onEnumeration", 0x1234, 0xabcd, nullptr,
     {{"onEnumeration", "C"}, {"onEnumeration.1234", "B"}}, 1, "B", false},
    {"then the bare key", "onEnumeration", 0x1234, 0xabcd, nullptr, {{"onEnumeration", "C"}}, 1, "C", false},
    {"nothing applies", "onEnumeration", 0x1234, 0xabcd, nullptr, {{"onEnumeration.1235", "B"}}, 0, "", false},
    {"keys ignore case", "onEnumeration", 0x1234, 0xabcd, nullptr, {{"ONENUMERATION.1234.ABCD", "A"}}, 1, "A", false},
    {"wheel default beats shorter keys", "onReset", 0x046d, 0xc24f, "G29 Driving Force Racing Wheel",
     {{"onReset", "C"}, {"onReset.046d", "B"}}, 1, "", false},
    {"driving default", "onReset", 0x046d, 0xc294, "Driving Force EX", {{"onReset", "C"}}, 1, "", false},
    {"full key beats the default", "onReset", 0x046d, 0xc24f, "Racing WHEEL", {{"onReset.046d.c24f", "A"}}, 1, "A",
     false},
    {"default needs the word", "onReset", 0x046d, 0xc52b, "USB Receiver", {{"onReset.046d", "B"}}, 1, "B", false},
    {"default needs a product text", "onReset", 0x046d, 0xc24f, nullptr, {{"onReset", "C"}}, 1, "C", false},
    {"second wheel vendor", "onReset", 0x044f, 0xb66e, "Racing wheel", {{"onReset", "C"}}, 1, "", false},
    {"second vendor knows no driving", "onReset", 0x044f, 0xb66e, "Driving pad", {{"onReset", "C"}}, 1, "C", false},
    {"device default", "onReset", 0x9886, 0x0001, nullptr, {{"onReset", "C"}}, 1, "", false},
    {"defaults belong to their event", "onResetEp", 0x9886, 0x0001, nullptr, {{"onResetEp", "C"}}, 1, "C", false},
    {"power cycle vendor", "onUnbind", 0x088e, 0x5555, nullptr, {{"onUnbind", "C"}, {"onUnbind.088e", "B"}}, 1, "",
     true},
    {"power cycle device", "onUnbind", 0x1677, 0x0054, nullptr, {{"onUnbind", "C"}}, 1, "", true},
    {"power cycle second device", "onUnbind", 0x110a, 0x0407, nullptr, {}, 1, "", true},
    {"other product of that vendor", "onUnbind", 0x110a, 0x0408, nullptr, {{"onUnbind", "C"}}, 1, "C", false},
    {"full key replaces the power cycle", "onUnbind", 0x088e, 0x5555, nullptr, {{"onUnbind.088e.5555", "A"}}, 1, "A",
     false},
};

// Each row reloads the config so keys from the previous row do not linger and change which key
// wins.
TEST_F(DeviceEventTest, KeyLookupOrderAndBuiltInDefaults) {
    for (const LookupRow& row : kLookupRows) {
        SCOPED_TRACE(row.name);
        // loadConfig must report 1 here or the keys set below would land in a stale store.
        ASSERT_EQ(configStore().loadConfig(dir.file("config.ini").c_str(), false), 1);
        // Each key's command writes its own mark into the ran file, so the marker tells which key
        // ran; inDir's @DIR@ ends up as the fixture directory that marker() reads.
        for (const auto& [key, mark] : row.keys) set(key, inDir(std::string("printf ") + mark + " > @DIR@/ran"));
        // Removed first so a mark from an earlier row is not mistaken for this row's run.
        std::remove(dir.file("ran").c_str());
        env.powerSwitches.clear();
        // A null productText is passed as a null pointer rather than an empty string, because the
        // "default needs a product text" row depends on that difference.
        std::string productText = row.productText ? row.productText : "";
        EXPECT_EQ(raise(row.event, row.vendor, row.product, row.productText ? &productText : nullptr), row.result);
        EXPECT_EQ(marker(), row.ran);
        // A power cycle shows as the port switched off and then on for the same address.
        std::vector<std::pair<std::uint32_t, bool>> cycle = {{kAddress, false}, {kAddress, true}};
        EXPECT_EQ(env.powerSwitches, row.powerCycled ? cycle : decltype(cycle){});
    }
    // A built-in default is logged as an empty command under the full vendor.product key.
    EXPECT_TRUE(logged("Executed \"\" for onReset.046d.c24f"));
}

// Placeholders are replaced in the command before it runs: the IDs as four-digit lower-case hex
// (0x0a5c gives "0a5c") and the address in decimal.
TEST_F(DeviceEventTest, CommonPlaceholdersAndPairs) {
    set("onEnumeration",
        inDir("printf '%s|%s|%s|%s|%s|%s' $DEVPATH$ $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $NICKNAME$ \"$SERIAL$\" "
              "> @DIR@/ran"));
    // The pair with an empty token is ignored. "my 'pad'" reaches printf as a single argument
    // despite the space and quotes, so substituted values are quoted for the shell. A replacement
    // value such as "$X$" is not expanded again.
    EXPECT_EQ(raise("onEnumeration", 0x0a5c, 0x21e8, nullptr, nullptr, nullptr,
                    {{"$NICKNAME$", "my 'pad'"}, {"", "skipped"}, {"$SERIAL$", std::nullopt}, {"$SERIAL$", "$X$"}}),
              kHookTookOver);
    // A pair without a value is skipped; the next one of that token applies.
    EXPECT_EQ(marker(), "/sys/devices/usb1/1-2|1234|0a5c|21e8|my 'pad'|$X$");
    // The logged command has $DEVPATH$ replaced but still shows $ADDRESS$ and $VENDOR_ID$ as
    // written.
    EXPECT_TRUE(logged("Executed \"printf '%s|%s|%s|%s|%s|%s' /sys/devices/usb1/1-2 $ADDRESS$ $VENDOR_ID$"));
}

// Any normal exit takes the action over and reports its code through the status pointer. A kill by
// signal also takes over, with status -1 and an error line. A trailing "#continue" returns
// kHookContinue and leaves the status alone. A missing shell fails with error 2 whatever the
// command, also leaving the status untouched.
TEST_F(DeviceEventTest, ExitStatusProtocol) {
    struct Row {
        const char* command;
        bool shellMissing;
        int result;
        int status;
        const char* logText;
    } rows[] = {
        {"exit 0", false, kHookTookOver, 0, "Executed \"exit 0\" for onReset"},
        {"exit 4", false, kHookTookOver, 4, "Executed \"exit 4\" for onReset"},
        {"kill -KILL $$", false, kHookTookOver, -1, "unhandled signal 0:9 running hook"},
        {"exit 5 #continue", false, kHookContinue, 99, "Executed \"exit 5 #continue\" for onReset, continuing"},
        {"exit 0", true, kHookFailed, 99, "Error 2 executing hook \"exit 0\" for onReset"},
        {"exit 1 #continue", true, kHookFailed, 99, "Error 2 executing hook \"exit 1 #continue\" for onReset"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        set("onReset", row.command);
        // Every row sets the shell, and "" returns to the default one, so a missing shell from one
        // row never carries into the next.
        setHookShellForTesting(row.shellMissing ? dir.file("missing-sh") : "");
        // Preset to 99 so rows can show that the runner left the status unwritten.
        int status = 99;
        EXPECT_EQ(raise("onReset", 0x1111, 0x2222, nullptr, &status), row.result);
        EXPECT_EQ(status, row.status);
        EXPECT_TRUE(logged(row.logText)) << log();
    }
}

// "#continue" only changes the result: the command itself still runs before the caller goes on.
TEST_F(DeviceEventTest, ContinueRunsTheCommandAndGoesOn) {
    set("onClearHalt", inDir("printf ran > @DIR@/ran #continue"));
    EXPECT_EQ(raise("onClearHalt", 1, 2, nullptr), kHookContinue);
    EXPECT_EQ(marker(), "ran");
}

// A command that writes into $DEVPATH$/bConfigurationValue is not run by the shell; it becomes a
// syncSetConfig call. Echoed values may be quoted or tab-separated, echo 0 becomes -1, and cat of
// bNumConfigurations takes the count from the descriptors. A negative result from the call is
// logged as its errno text, e.g. -5 becomes "err 5 (Input/output error)". A verb other than
// lower-case echo or cat is reported by name, while a non-numeric value is reported with the whole
// substituted command.
TEST_F(DeviceEventTest, ConfigurationRemapParsing) {
    struct Row {
        const char* command;
        int setConfigResult;
        int result;
        std::vector<int> configured;  // values handed to syncSetConfig
        const char* logText;
    } rows[] = {
        {"echo 2 > $DEVPATH$/bConfigurationValue", 0, kHookTookOver, {2},
         "Successfully remapped and executed \"echo 2 > /sys/devices/usb1/1-2/bConfigurationValue\""},
        {"echo '3' >$DEVPATH$/bConfigurationValue", 0, kHookTookOver, {3}, "Successfully remapped"},
        {"echo\t\"0\"\t> $DEVPATH$/bConfigurationValue", 0, kHookTookOver, {-1}, "Successfully remapped"},
        {"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue", 0, kHookTookOver, {4},
         "Successfully remapped"},
        {"echo 2 > $DEVPATH$/bConfigurationValue", -5, kHookFailed, {2},
         "Call to syncSetConfig 2 Failed with err 5 (Input/output error)"},
        {"echo 0 > $DEVPATH$/bConfigurationValue", -16, kHookFailed, {-1},
         "Call to syncSetConfig 0 Failed with err 16 (Device or resource busy)"},
        {"printf 2 > $DEVPATH$/bConfigurationValue", 0, kHookFailed, {},
         "Failed to remap set config parse (cat/echo 'printf')"},
        {"ECHO 2 > $DEVPATH$/bConfigurationValue", 0, kHookFailed, {},
         "Failed to remap set config parse (cat/echo 'ECHO')"},
        {"echo two > $DEVPATH$/bConfigurationValue", 0, kHookFailed, {},
         "Failed to remap set config parse (echo two > /sys/devices/usb1/1-2/bConfigurationValue)"},
    };
    // An 18-byte USB device descriptor: byte 0 is its length and byte 1 its type, and byte 17
    // (bNumConfigurations) is what the cat form reads, so that row expects 4.
    std::vector<std::uint8_t> descriptors(18, 0);
    descriptors[0] = 18;
    descriptors[1] = 1;
    descriptors[17] = 4;  // bNumConfigurations
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        set("onSetConfiguration", row.command);
        env.setConfigs.clear();
        // What the fake syncSetConfig returns; a negative value makes the remap fail and is logged
        // as an errno.
        env.setConfigResult = row.setConfigResult;
        EXPECT_EQ(raise("onSetConfiguration", 1, 2, nullptr, nullptr, &descriptors), row.result);
        std::vector<std::pair<std::uint32_t, int>> expected;
        for (int value : row.configured) expected.emplace_back(kAddress, value);
        EXPECT_EQ(env.setConfigs, expected);
        EXPECT_TRUE(logged(row.logText)) << log();
    }
}

// The remap also applies on onReset; with no descriptors the configuration count cannot be read,
// so the hook fails without calling syncSetConfig.
TEST_F(DeviceEventTest, RemapWithoutDescriptorsCannotReadTheirCount) {
    set("onReset", "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue");
    EXPECT_EQ(raise("onReset", 1, 2, nullptr), kHookFailed);
    EXPECT_TRUE(env.setConfigs.empty());
}

TEST_F(DeviceEventTest, TextNotEndingInTheConfigurationFileRunsTheShell) {
    // Points $DEVPATH$ at the fixture directory so the shell's echo writes a real file that can be
    // read back.
    devicePath = dir.path();
    set("onSetConfiguration", "echo 1 > $DEVPATH$/bConfigurationValue ");
    // The trailing space means the text no longer ends in the configuration file name, so no remap
    // happens and the shell runs the echo.
    EXPECT_EQ(raise("onSetConfiguration", 1, 2, nullptr), kHookTookOver);
    EXPECT_TRUE(env.setConfigs.empty());
    EXPECT_EQ(readFile(dir.file("bConfigurationValue")), "1\n");
}

// The fake syncSetConfig raises onSetConfiguration for the same address, as a configuration change
// would. The nested run must return kHookNone instead of remapping again, and the depth cap
// returns -40 so that a recursion ends instead of looping.
TEST_F(DeviceEventTest, RemapOnSetConfigurationDoesNotRecurse) {
    set("onSetConfiguration", "echo 2 > $DEVPATH$/bConfigurationValue");
    int nestedResult = -100;
    int depth = 0;
    env.onSetConfig = [&](std::uint32_t address, int) {
        // As the USB layer does: the configuration change raises its own event first.
        if (++depth > 3) return -40;
        // The nested call passes no descriptors and no exit status pointer.
        nestedResult = runDeviceEventHook("onSetConfiguration", 1, 2, nullptr, &devicePath, address, nullptr, {});
        return 0;
    };
    EXPECT_EQ(raise("onSetConfiguration", 1, 2, nullptr), kHookTookOver);
    // A depth of 1 means the nested event did not reach syncSetConfig a second time.
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(nestedResult, kHookNone);
    // Another device is remapped normally meanwhile.
    EXPECT_EQ(env.setConfigs.size(), 1u);
}

// The power_cycle_port keyword is matched without case and handled without a shell: the port goes
// off, the runner waits once, and the port comes back on, with no "Executed" line.
TEST_F(DeviceEventTest, PowerCycleKeywordInAnyCase) {
    set("onReset", "Power_Cycle_PORT");
    EXPECT_EQ(raise("onReset", 1, 2, nullptr), kHookTookOver);
    std::vector<std::pair<std::uint32_t, bool>> cycle = {{kAddress, false}, {kAddress, true}};
    EXPECT_EQ(env.powerSwitches, cycle);
    EXPECT_EQ(env.powerCycleWaits, 1);
    EXPECT_FALSE(logged("Executed"));
}

// When switching off fails, no switch-on is tried and no wait happens. When switching on fails,
// both switches are recorded, and either failure returns kHookFailed.
TEST_F(DeviceEventTest, PowerCycleThatCannotSwitchFails) {
    set("onReset", "power_cycle_port");
    env.powerOffResult = -19;
    EXPECT_EQ(raise("onReset", 1, 2, nullptr), kHookFailed);
    std::vector<std::pair<std::uint32_t, bool>> offOnly = {{kAddress, false}};
    EXPECT_EQ(env.powerSwitches, offOnly);
    EXPECT_EQ(env.powerCycleWaits, 0);

    // Switch results are reset so the second half fails only on the power-on step.
    env.powerSwitches.clear();
    env.powerOffResult = 0;
    env.powerOnResult = -1;
    EXPECT_EQ(raise("onReset", 1, 2, nullptr), kHookFailed);
    EXPECT_EQ(env.powerSwitches.size(), 2u);
}

// Fixture whose fake env holds two clients, a binding of kAddress to the holder, and a device
// record; kick placeholders are resolved through the binding ID into these maps.
class ScriptHookTest : public HookTest {
protected:
    void SetUp() override {
        HookTest::SetUp();
        env.clients[kKicker] = HookClientInfo{"kicker", "kicker-host", std::string("192.0.2.7")};
        env.clients[kHolder] = HookClientInfo{"holder", "holder-host", std::string("192.0.2.8")};
        env.bindings[kBinding] = HookBindingInfo{kAddress, kHolder};
        env.devices[kAddress] = HookDeviceInfo{0x046d, 0xc24f, "SN 1", "/sys/devices/usb1/1-2", "wheel"};
    }
    static constexpr std::uint16_t kKicker = 3;
    static constexpr std::uint16_t kHolder = 4;
    static constexpr std::uint16_t kBinding = 9;
};

// Kick verdicts: exit 1 allows. Exit 0 and 2 refuse, and 2 also sends INSUFFICIENT_PERMISSIONS_MSG
// to the kicker. Any other code, a signal or a missing shell refuses with an error line naming
// OnDeviceKick.
TEST_F(ScriptHookTest, ExitProtocolOfTheKick) {
    struct Row {
        const char* command;
        bool shellMissing;
        int verdict;
        bool userText;
        const char* logText;  // nullptr: nothing at error level
    } rows[] = {
        {"exit 0", false, kHookRefuse, false, nullptr},
        {"exit 1", false, kHookAllow, false, nullptr},
        {"exit 2", false, kHookRefuse, true, nullptr},
        {"exit 3", false, kHookRefuse, false, "Unknown return value 3 from OnDeviceKick"},
        {"exit 7", false, kHookRefuse, false, "Unknown return value 7 from OnDeviceKick"},
        {"exit 255", false, kHookRefuse, false, "Unknown return value 255 from OnDeviceKick"},
        {"kill -KILL $$", false, kHookRefuse, false, "unhandled signal 0:9 running OnDeviceKick, "},
        {"exit 1", true, kHookRefuse, false, "Error 2 starting OnDeviceKick, No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + std::string(row.shellMissing ? " without a shell" : ""));
        // The log length before the run, so each row checks only the lines it added.
        std::size_t mark = log().size();
        env.userTexts.clear();
        setHookShellForTesting(row.shellMissing ? dir.file("missing-sh") : "");
        EXPECT_EQ(runOnDeviceKick(row.command, kBinding, kKicker), row.verdict);
        std::vector<std::pair<std::uint16_t, std::string>> sent;
        if (row.userText) sent.emplace_back(kKicker, "INSUFFICIENT_PERMISSIONS_MSG");
        EXPECT_EQ(env.userTexts, sent);
        std::string rowLog = log().substr(mark);
        // A row with no expected text requires that it logged nothing at error level.
        if (row.logText) EXPECT_NE(rowLog.find(row.logText), std::string::npos) << rowLog;
        else EXPECT_EQ(rowLog.find("LOG_ERR"), std::string::npos) << rowLog;
    }
}

// The three runners share the exit protocol but each names itself in its log lines. Ignore and
// unignore send the user text on exit 2, while the client hook sends none and logs 2 as an unknown
// return value.
TEST_F(ScriptHookTest, EachRunnerNamesItselfAndOnlyDeviceRunnersSendTheText) {
    struct Row {
        const char* runner;
        std::function<int(const char*)> run;
        const char* unknown;   // logged for exit 2 when the runner sends no text, else for exit 9
        const char* starting;  // logged without a shell
        bool sendsText;
    } rows[] = {
        {"ignore", [&](const char* c) { return runOnDeviceIgnore(c, kKicker, 1, 2, nullptr); },
         "Unknown return value 9 from OnDeviceIgnore", "Error 2 starting OnDeviceIgnore, No such file or directory",
         true},
        {"unignore", [&](const char* c) { return runOnDeviceUnignore(c, kKicker, "1:2"); },
         "Unknown return value 9 from OnDeviceUnignore",
         "Error 2 starting OnDeviceUnignore, No such file or directory", true},
        {"client hook", [&](const char* c) { return runClientHook("OnRemoveReverseClient", c, kKicker); },
         "Unknown return value 2 from OnRemoveReverseClient",
         "Error 2 starting OnRemoveReverseClient, No such file or directory", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.runner);
        env.userTexts.clear();
        EXPECT_EQ(row.run("exit 2"), kHookRefuse);
        EXPECT_EQ(env.userTexts.size(), row.sendsText ? 1u : 0u);
        EXPECT_EQ(row.run("exit 9"), kHookRefuse);
        EXPECT_TRUE(logged(row.unknown));
        EXPECT_EQ(row.run("exit 1"), kHookAllow);
        // The shell is made missing only for this call and restored at once, so the next row and
        // the final client-hook check use the real shell.
        setHookShellForTesting(dir.file("missing-sh"));
        EXPECT_EQ(row.run("exit 1"), kHookRefuse);
        setHookShellForTesting("");
        EXPECT_TRUE(logged(row.starting));
    }
    // A TERM signal is logged with its number 15 under the client hook's name.
    EXPECT_EQ(runClientHook("OnAddReverseClient", "kill -TERM $$", kKicker), kHookRefuse);
    EXPECT_TRUE(logged("unhandled signal 0:15 running OnAddReverseClient, ")) << log();
}

// Kick placeholders come from the fake maps: the IDs as hex from the bound device, $KICKER_ID$ and
// $KICKER_IP$ from the kicker, $CLIENT_ID$ and $CLIENT_IP$ from the bound holder, and serial, path
// and nickname from the device record.
TEST_F(ScriptHookTest, KickPlaceholders) {
    std::string command = inDir(
        "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $KICKER_ID$ $KICKER_IP$ $CLIENT_ID$ $CLIENT_IP$ \"$PRODUCT_SERIAL$\" "
        "$DEVPATH$ $NICKNAME$ > @DIR@/out; exit 1");
    // The command ends in exit 1 so the kick is allowed and the output file is the only side
    // effect checked.
    EXPECT_EQ(runOnDeviceKick(command, kBinding, kKicker), kHookAllow);
    EXPECT_EQ(readFile(dir.file("out")), "046d|c24f|kicker|192.0.2.7|holder|192.0.2.8|SN 1|/sys/devices/usb1/1-2|wheel|");

    // An unknown binding leaves its values as written.
    EXPECT_EQ(runOnDeviceKick(inDir("printf %s \"$KICKER_ID$ \"'$CLIENT_ID$ $VENDOR_ID$' > @DIR@/out; exit 1"), 77,
                              kKicker),
              kHookAllow);
    // With the unknown binding 77, the kicker's placeholder is still replaced, while the values
    // reached through the binding stay as written.
    EXPECT_EQ(readFile(dir.file("out")), "kicker $CLIENT_ID$ $VENDOR_ID$");
}

// The ignore hook takes its IDs and serial from the call and its client fields from the kicker;
// the serial with a slash, a space and quotes arrives as one argument, and 0x0002 prints as
// "0002".
TEST_F(ScriptHookTest, IgnorePlaceholders) {
    std::string serial = "S/N 'x'";
    std::string command = inDir(
        "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ $CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$ > @DIR@/out; exit 1");
    EXPECT_EQ(runOnDeviceIgnore(command, kKicker, 0x1d6b, 0x0002, &serial), kHookAllow);
    EXPECT_EQ(readFile(dir.file("out")), "1d6b|0002|S/N 'x'|kicker|192.0.2.7|kicker-host|");
    // $UNIGNORE$ receives the text given to the runner, and "1d6b:2 x" stays a single argument
    // despite its space.
    EXPECT_EQ(runOnDeviceUnignore(inDir("printf '%s|' $UNIGNORE$ $CLIENT_ID$ > @DIR@/out; exit 1"), kKicker,
                                  "1d6b:2 x"),
              kHookAllow);
    EXPECT_EQ(readFile(dir.file("out")), "1d6b:2 x|kicker|");
}

TEST_F(ScriptHookTest, EmptyCommandsStartNoShell) {
    const std::string shell = dir.file("recording-sh");
    // The recording shell appends its second argument, which the last check shows is the command
    // text, to the started file before running the real /bin/sh.
    writeFile(shell, "#!/bin/sh\necho \"$2\" >> " + dir.file("started") + "\nexec /bin/sh \"$@\"\n");
    ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
    setHookShellForTesting(shell);
    // Both an empty command and a whitespace-only one must start no shell in any runner.
    for (const char* empty : {"", " \t "}) {
        SCOPED_TRACE(std::string("command \"") + empty + "\"");
        // As if a shell had done nothing and exited 0: a device event takes the action over, a script hook refuses.
        int status = -1;
        const std::string path = "/sys/devices/usb1/1-2";
        EXPECT_EQ(runHookCommand(empty, "onReset", &path, kAddress, 1, 2, nullptr, {}, &status), kHookTookOver);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(runOnDeviceKick(empty, kBinding, kKicker), kHookRefuse);
        EXPECT_EQ(runOnDeviceIgnore(empty, kKicker, 1, 2, nullptr), kHookRefuse);
        EXPECT_EQ(runOnDeviceUnignore(empty, kKicker, "1/2"), kHookRefuse);
        EXPECT_EQ(runClientHook("OnAddReverseClient", empty, kKicker), kHookRefuse);
        auto connect = std::make_unique<ClientConnectHookJob>();
        connect->command = empty;
        // Run directly rather than through a worker, so its outcome is settled before the loop
        // ends.
        onClientConnectThread(std::move(connect));
        connect = std::make_unique<ClientConnectHookJob>();
        connect->command = empty;
        startClientConnectHook(std::move(connect));
        auto disconnect = std::make_unique<ClientDisconnectHookJob>();
        disconnect->command = empty;
        startClientDisconnectHook(std::move(disconnect));
    }
    // No runner reached the recording shell, and the connect hook logged no command line for the
    // empty commands.
    EXPECT_FALSE(fileExists(dir.file("started")));
    EXPECT_FALSE(logged("onClientConnect '"));
    // The recording shell does record.
    EXPECT_EQ(runClientHook("OnAddReverseClient", "exit 1", kKicker), kHookAllow);
    // Shows the recording shell works, so the empty "started" file above means no shell was
    // launched.
    EXPECT_EQ(readFile(dir.file("started")), "exit 1\n");
}

class ClientHookTest : public HookTest {};

// $ADDRESS$ and $CLIENT_IP$ both become the peer address, and $ID$ and $CONNECTION_ID$ both become
// the connection ID; the log holds the substituted command.
TEST_F(ClientHookTest, ConnectHookPlaceholdersAndLog) {
    auto job = std::make_unique<ClientConnectHookJob>();
    job->peerAddress = "127.0.0.1";
    job->connectionId = 7;
    job->command = inDir("printf '%s %s %s %s' $ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ > @DIR@/out");
    onClientConnectThread(std::move(job));
    EXPECT_EQ(readFile(dir.file("out")), "127.0.0.1 127.0.0.1 7 7");
    EXPECT_TRUE(logged("onClientConnect 'printf '%s %s %s %s' 127.0.0.1 127.0.0.1 7 7 > " + dir.file("out") + "'"));
}

// A client ID holding quotes and shell text is passed as one literal word: printf prints it
// unchanged and the embedded touch never runs.
TEST_F(ClientHookTest, DisconnectHookQuotesTheClientId) {
    auto job = std::make_unique<ClientDisconnectHookJob>();
    job->connectionId = 12;
    job->reason = "timeout";
    job->clientId = "x'; touch " + dir.file("side") + "; '";
    job->clientAddress = "::1";
    job->command = inDir("printf '%s|%s|%s|%s|%s' \"$REASON$\" $CLIENT_IP$ $CLIENT_ID$ $ID$ $CONNECTION_ID$ > @DIR@/out");
    onClientDisconnectThread(std::move(job));
    EXPECT_EQ(readFile(dir.file("out")), "timeout|::1|x'; touch " + dir.file("side") + "; '|12|12");
    EXPECT_FALSE(fileExists(dir.file("side")));
    EXPECT_TRUE(logged("onClientDisconnect 'printf"));
}

// A command killed by a signal logs both the onClientConnect line and a "running" error line.
TEST_F(ClientHookTest, FailuresAreLogged) {
    auto killed = std::make_unique<ClientConnectHookJob>();
    killed->command = "kill -TERM $$";
    onClientConnectThread(std::move(killed));
    EXPECT_TRUE(logged("onClientConnect 'kill -TERM $$'"));
    EXPECT_TRUE(logged("running \"kill -TERM $$\", "));

    setHookShellForTesting(dir.file("missing-sh"));
    auto unstarted = std::make_unique<ClientDisconnectHookJob>();
    unstarted->connectionId = 3;
    unstarted->command = "echo $ID$";
    onClientDisconnectThread(std::move(unstarted));
    // When the shell cannot start, the error names the substituted command and no
    // onClientDisconnect line is written.
    EXPECT_TRUE(logged("Error 2 starting \"echo 3\", No such file or directory"));
    EXPECT_FALSE(logged("onClientDisconnect '"));
}

// Both start functions hand the job to another thread, so the test polls for result files instead
// of reading them at once.
TEST_F(ClientHookTest, DetachedThreadsRunTheHooks) {
    auto connect = std::make_unique<ClientConnectHookJob>();
    connect->connectionId = 1;
    // Written to a temporary name and then moved, so the poll never sees a partly written file.
    connect->command = inDir("printf $ID$ > @DIR@/connect.tmp && mv @DIR@/connect.tmp @DIR@/connect");
    startClientConnectHook(std::move(connect));
    // Polls every 20 ms for up to 60 seconds; on timeout the following readFile check reports the
    // failure.
    auto waitFor = [&](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fileExists(dir.file(name)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // One after the other: under user-mode emulation the test once hung with both forking at once.
    waitFor("connect");
    EXPECT_EQ(readFile(dir.file("connect")), "1") << log();
    auto disconnect = std::make_unique<ClientDisconnectHookJob>();
    disconnect->connectionId = 2;
    disconnect->command = inDir("printf $ID$ > @DIR@/disconnect.tmp && mv @DIR@/disconnect.tmp @DIR@/disconnect");
    startClientDisconnectHook(std::move(disconnect));
    waitFor("disconnect");
    EXPECT_EQ(readFile(dir.file("disconnect")), "2") << log();
    // Let the threads log their last line before the fixture closes the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!logged("onClientConnect '") || !logged("onClientDisconnect '")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A worker that cannot be started is started again, and a hook that no
// worker can run is dropped with a line: none stays queued with no worker.
TEST_F(ClientHookTest, AHookNeverWaitsWithNoWorker) {
    // failedStarts is how many worker thread starts are made to fail, and runs says whether the
    // hook should still execute.
    struct Case {
        const char* name;
        unsigned failedStarts;  // 0: every start fails
        bool runs;
    };
    // With kClientHookWorkerStarts - 1 failures, one start attempt remains and the hook runs. With
    // every start failing, the hook is dropped and a line is logged.
    const Case cases[] = {{"a start fails, the next succeeds", 1, true},
                          {"starts fail for a while", kClientHookWorkerStarts - 1, true},
                          {"no start succeeds", 0, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "ran" + std::to_string(++round);
        // EAGAIN is injected for threads named "clientHook"; the log expects it as "Error 11".
        failThreadStartsForTesting("clientHook", EAGAIN, c.failedStarts);
        auto job = std::make_unique<ClientConnectHookJob>();
        job->connectionId = 5;
        job->command = inDir("touch @DIR@/" + marker);
        startClientConnectHook(std::move(job));
        // Failures are switched off right after the call, so for the all-failing case to drop the
        // hook, all retries must happen inside startClientConnectHook.
        failThreadStartsForTesting("", 0);
        EXPECT_TRUE(logged("Error 11 starting a client hook worker")) << log();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits up to 30 seconds for the queue to drain; a count still above zero would mean a
        // hook is waiting with no worker to run it.
        while (clientHooksPending() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(clientHooksPending(), 0u) << "a hook waits with no worker";
        EXPECT_EQ(fileExists(dir.file(marker)), c.runs) << log();
        EXPECT_EQ(logged("no worker could be started"), !c.runs) << log();
    }
}

}  // namespace
}  // namespace tavlink::test
