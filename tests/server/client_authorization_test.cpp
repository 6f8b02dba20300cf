// The authorisation command through the real shell: exit statuses, signals
// and a shell that cannot start, with their results and log lines.
#include "server/client_authorization.h"

#include <gtest/gtest.h>

#include "runtime/hook_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

// A subject with every field set; each test changes only the fields it checks.
AuthorizationSubject subject() {
    AuthorizationSubject s;
    s.vendorId = 0x0627;
    s.productId = 0x0001;
    s.clientId = "alice";
    s.peerIp = "10.1.2.3";
    s.serial = "42";
    s.secret = "pw";
    s.devicePath = "/sys/devices/pci0000:00/usb1/1-1";
    s.nickname = "kbd";
    s.bindingsHeld = 0;
    s.clientHost = "desk";
    s.address = 11;
    return s;
}

TEST(ClientAuthorization, ExitStatusGivesTheResultAndItsLogLine) {
    struct Case {
        const char* command;
        int result;
        const char* logPart;  // "" : nothing logged
    };
    // Status 0 means unauthorized and 1 means ok, which is not the usual shell convention. Any
    // status outside 0–3, and any death by signal, gives kBindError along with a log line.
    const Case cases[] = {
        {"exit 0", kBindUnauthorized, ""},
        {"exit 1", kBindOk, ""},
        {"exit 2", kBindPasswordRequired, ""},
        {"exit 3", kBindUnknownError, ""},
        {"exit 7", kBindError, "Unknown return value 7 from clientAuthorization"},
        {"exit 255", kBindError, "Unknown return value 255 from clientAuthorization"},
        {"kill -9 $$", kBindError, "unhandled signal 0:9 running client authorization"},
        {"kill -TERM $$", kBindError, "unhandled signal 0:15 running client authorization"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(runClientAuthorization(c.command, subject()), c.result) << c.command;
        // An empty logPart means the log must stay completely empty.
        if (*c.logPart) {
            EXPECT_TRUE(log.contains(c.logPart)) << c.command << "\n" << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << c.command;
        }
    }
}

TEST(ClientAuthorization, ShellThatCannotStartIsAnError) {
    test::LogCapture log;
    // A shell path that does not exist makes the start itself fail. The default is restored before
    // the checks, so a failed expectation cannot leave the bad path set for later tests.
    setHookShellForTesting("/nonexistent/sh");
    int result = runClientAuthorization("exit 1", subject());
    setHookShellForTesting("");
    EXPECT_EQ(result, kBindError);
    EXPECT_TRUE(log.contains("starting client authorization")) << log.text();
}

TEST(ClientAuthorization, PlaceholdersReachTheCommandAsOneWordEach) {
    test::TempDir dir;
    std::string out = dir.file("out");
    AuthorizationSubject s = subject();
    // Quotes, semicolons, $(...) and backticks in these values must reach the command literally,
    // never being run or split by the shell.
    s.clientId = "it's; rm -rf x";
    s.secret = "p w'$(id)";
    s.clientHost = "h`id`";
    s.peerIp.reset();
    // The expected output below shows 257 as 1, the count modulo 256.
    s.bindingsHeld = 257;
    // printf '%s|' prints each argument followed by "|", so each placeholder that stays one word
    // yields exactly one field. The final exit 1 makes the result kBindOk.
    std::string command = "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ $PRODUCT_SERIAL$ "
                          "$PASSWORD$ $DEVPATH$ $NICKNAME$ $NUM_BINDINGS$ $CLIENT_HOSTNAME$ $ADDRESS$ > " +
                          out + "; exit 1";
    ASSERT_EQ(runClientAuthorization(command, s), kBindOk);
    // Without an address text the token stays as written; the shell reads it as $CLIENT_IP followed by "$".
    EXPECT_EQ(test::readFile(out),
              "0627|0001|it's; rm -rf x|$|42|p w'$(id)|/sys/devices/pci0000:00/usb1/1-1|kbd|1|h`id`|11|");
}

TEST(ClientAuthorization, PasswordTailBecomesTheClientId) {
    struct Case {
        std::size_t length;
        std::size_t clientIdLength;  // 0: none
    };
    // The first 32 characters are always the secret, and the rest becomes the client id, cut to 63
    // characters. For example, 40 characters give an 8-character id, 127 give 63, and 32 or fewer
    // give none.
    for (Case c : {Case{0, 0}, Case{31, 0}, Case{32, 0}, Case{33, 1}, Case{40, 8}, Case{127, 63}}) {
        std::string password;
        // Characters cycle through the 90 printable codes from '!', so a substring taken from the
        // wrong offset would not match.
        for (std::size_t i = 0; i < c.length; ++i) password += static_cast<char>('!' + i % 90);
        DevicePasswordParts parts = splitDevicePassword(password);
        EXPECT_EQ(parts.secret, password.substr(0, 32)) << c.length;
        if (c.clientIdLength == 0) {
            EXPECT_FALSE(parts.clientId) << c.length;
        } else {
            ASSERT_TRUE(parts.clientId) << c.length;
            EXPECT_EQ(*parts.clientId, password.substr(32, c.clientIdLength)) << c.length;
        }
    }
}

// Empty text, punctuation and UTF-8 bytes are accepted, while line feed, carriage return, DEL and
// ESC are refused.
TEST(ClientAuthorization, DevicePasswordsWithControlBytesAreRefused) {
    EXPECT_TRUE(isAcceptableDevicePassword(""));
    EXPECT_TRUE(isAcceptableDevicePassword("pass word ~!@#$%^&*()\xc3\xa9"));
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("\x7f"), std::string("\x1b[2J")}) {
        EXPECT_FALSE(isAcceptableDevicePassword(bad));
    }
}

TEST(ClientAuthorization, DeauthorizationLogsOnlyFailuresToRun) {
    DeauthorizationSubject s;
    s.clientId = "alice";
    {
        test::LogCapture log;
        // Deauthorization has no result to map: any exit status, 0 or otherwise, logs nothing, and
        // only a death by signal is logged.
        runClientDeauthorization("exit 0", s);
        runClientDeauthorization("exit 9", s);
        EXPECT_EQ(log.text(), "");
    }
    test::LogCapture log;
    runClientDeauthorization("kill -9 $$", s);
    EXPECT_TRUE(log.contains("unhandled signal 0:9 running client deauthorization")) << log.text();
}

}  // namespace
}  // namespace tavlink
