/*
 * Checks reviewConfiguration against real files. Each case writes a file into a temporary
 * directory, loads it into a ConfigStore, reviews it with the log captured, and compares the
 * warnings with what the store's readers then return. A warning must name the key and the file
 * line it came from, and show the value as read unless that value may be a secret. Port errors
 * alone decide whether the configuration is usable. The key helpers closestKnownConfigKey and
 * findKnownConfigKey are checked directly at the end.
 */
#include "runtime/config_review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config_keys.h"
#include "runtime/config_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::TempDir;

// Builds, loads and reviews one configuration in its constructor. Members are built in declaration
// order, so the directory exists before the store and the log capture is already listening when
// loadConfig and the review run in the body.
struct Reviewed {
    TempDir dir;
    ConfigStore store;
    test::LogCapture log;
    bool usable = false;
    explicit Reviewed(const std::string& content) {
        const std::string path = dir.file("config.ini");
        test::writeFile(path, content);
        EXPECT_EQ(1, store.loadConfig(path.c_str(), false));
        // usable is the review's verdict; the port test shows it turns false only where an "Error,
        // property" line is logged.
        usable = reviewConfiguration(store);
    }
};

// Each mistake gets one warning that names the key, shows the value as read
// and says what the server uses, which is what the readers then give.
TEST(ConfigReview, EachMistakeIsNamedWithTheValueReadAndTheValueUsed) {
    // reading picks the reader to call (getConfigFlag, getConfigInt or none), and used is what
    // that reader must return.
    struct Case {
        const char* file;
        std::vector<const char*> warned;  // all in one warning line
        const char* key;                  // the reading checked
        enum { Flag, Int, None } reading;
        int used;
    };
    const Case cases[] = {
        {"SSLUseClientCerts=true\n", {"\"SSLUseClientCerts\" (line 1) is \"true\"", "reads it as 0 (off)"},
         "SSLUseClientCerts", Case::Flag, 0},
        {"AutoAttachToKernel=yes\n", {"\"AutoAttachToKernel\" (line 1) is \"yes\"", "reads it as 0 (off)"},
         "AutoAttachToKernel", Case::Flag, 0},
        {"# x\nTraceMsgs= 1\n", {"\"TraceMsgs\" (line 2) is \" 1\"", "reads it as 0"}, "TraceMsgs", Case::Flag, 0},
        {"HideClientInfo=1 \n", {"\"HideClientInfo\" (line 1) is \"1 \"", "reads it as 0"}, "HideClientInfo",
         Case::Flag, 0},
        {"UdevMode=1\r\n", {"\"UdevMode\" (line 1) is \"1\\r\"", "reads it as 0"}, "UdevMode", Case::Flag, 0},
        {"UseAVAHI = 0\n", {"\"UseAVAHI \" (line 1) is set", "not used", "did you mean \"UseAVAHI\"?"}, nullptr,
         Case::None, 0},
        {"TCPPrt=7000\n", {"\"TCPPrt\" (line 1) is set", "not used", "did you mean \"TCPPort\"?"}, nullptr,
         Case::None, 0},
        {"onBnid.046d.c52b=true\n", {"\"onBnid.046d.c52b\"", "did you mean \"onBind.046d.c52b\"?"}, nullptr,
         Case::None, 0},
        {"PingTimeout=9s\n", {"\"PingTimeout\" (line 1) is \"9s\"", "followed by other text", "reads it as 9"},
         "PingTimeout", Case::Int, 9},
        {"ControlTimeout=5\r\n", {"\"ControlTimeout\" (line 1) is \"5\\r\"", "reads it as 5"}, "ControlTimeout",
         Case::Int, 5},
        {"PingInterval=often\n", {"\"PingInterval\" (line 1) is \"often\", not a number", "reads it as 0"},
         "PingInterval", Case::Int, 0},
        {"CompressionLimit=99999999999\n", {"\"CompressionLimit\"", "reads it as 2147483647"}, "CompressionLimit",
         Case::Int, 2147483647},
        {"TCPPort=7000\n\ntcpport=7001\n",
         {"\"tcpport\" (line 3) is \"7001\"", "line 1 gives that key too", "uses line 1 (\"7000\")"}, "TCPPort",
         Case::Int, 7000},
        {"ServerName=lab\r\n", {"\"ServerName\" (line 1) is \"lab\\r\"", "carriage return"}, nullptr, Case::None, 0},
        {"RemoteAdminPassword=first\nRemoteAdminPassword=second\n", {"(line 2) is \"(hidden)\"", "(\"(hidden)\")"},
         nullptr, Case::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Reviewed r(c.file);
        EXPECT_TRUE(r.usable);
        const std::string log = r.log.text();
        // Exactly one warning line per file: the fragments in warned must all sit in that single
        // warning, not in several.
        EXPECT_EQ(1u, r.log.count("Warning, property ")) << log;
        for (const char* part : c.warned) EXPECT_NE(std::string::npos, log.find(part)) << part << "\n" << log;
        // Only the duplicated password case contains these words; both of its values must appear
        // only as "(hidden)", in the later line's value and in the quoted first value.
        EXPECT_EQ(std::string::npos, log.find("first")) << log;
        EXPECT_EQ(std::string::npos, log.find("second")) << log;
        // getConfigFlag returns a bool, hence the comparison with used != 0.
        if (c.reading == Case::Flag) {
            EXPECT_EQ(c.used != 0, r.store.getConfigFlag(c.key));
        } else if (c.reading == Case::Int) {
            // The default -1 makes a key the store failed to find show up as a mismatch instead of
            // passing for 0.
            EXPECT_EQ(c.used, r.store.getConfigInt(c.key, -1));
        }
    }
}

// A key nothing reads may hold a secret under a name of its own: its line
// and the nearest known key are shown, its value never, nor any part of it.
TEST(ConfigReview, TheValueOfAKeyNothingReadsIsNeverShown) {
    // warnings is the expected number of warning lines: an unknown key given twice warns once per
    // line, as with MyVaultToken.
    struct Case {
        const char* file;
        std::vector<const char*> warned;
        std::size_t warnings;
    };
    // Every secret-looking value holds "s3cret", so one search catches any leak. The "a=b" case
    // extends the rule to an unknown key with a harmless name, whose value "b" must not be quoted
    // either. A known key with a prefix or suffix, such as RemoteAdminPassword.old, counts as
    // unknown.
    const Case cases[] = {
        {"RemoteAdminPassword.old=s3cretA\n", {"\"RemoteAdminPassword.old\" (line 1) is set", "value is not used\n"},
         1},
        {"OldRemoteAdminPassword=s3cretB\n", {"\"OldRemoteAdminPassword\" (line 1) is set"}, 1},
        {"RemoteAdmnPassword=s3cretG\n", {"(line 1) is set", "did you mean \"RemoteAdminPassword\"?"}, 1},
        {"TCPPrt=s3cretC\n", {"did you mean \"TCPPort\"?"}, 1},
        {"[x]\nMyVaultToken=s3cretD\nMyVaultToken=s3cretE\n", {"(line 2) is set", "(line 3) is set"}, 2},
        {"a=b\nSSLKeyPassphrase2=s3cretF\r\n", {"\"a\" (line 1)", "(line 2) is set"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Reviewed r(c.file);
        const std::string log = r.log.text();
        EXPECT_EQ(c.warnings, r.log.count("Warning, property ")) << log;
        for (const char* part : c.warned) EXPECT_NE(std::string::npos, log.find(part)) << part << "\n" << log;
        EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
        EXPECT_EQ(std::string::npos, log.find("\"b\"")) << log;
    }
}

// Each entry here must pass without a warning. Keys are matched without regard to case. The
// integer reader skips the leading space in "PingTimeout= 12", unlike the flag case " 1" above.
// Ports 0 and 65535 are the accepted limits. onBind takes a shorter id, and FarlinkPort takes a
// service name. Lines starting with "#" or ";" are never reviewed, even when their text would be
// wrong as a setting.
TEST(ConfigReview, WhatMeansWhatItSaysIsNotWarnedAbout) {
    Reviewed r(
        "# comment\n\n[general]\nUseAVAHI=0\nSSLUseClientCerts=1\nTCPPort=0\nSSLPort=65535\nPingTimeout= 12\n"
        "tcpPORT_unused_but_far_from_everything_known=1\nServerName=Lab bench\nonBind.046d=true\n"
        "ONRESET.046D.C52B=x\nonClientConnect=logger hi\nFarlinkPort=https\nRemoteAdminCertificates=ab:cd\n"
        "#TCPPort=7575\n#TCPPort=7000x\n; UseAVAHI=yes\n");
    EXPECT_TRUE(r.usable);
    // The far-away key is unknown, with no suggestion; nothing else is named.
    EXPECT_EQ(1u, r.log.count("Warning, property ")) << r.log.text();
    // The warning ends right after "value is not used", so no "did you mean" suggestion follows
    // for the far-away key.
    EXPECT_TRUE(r.log.contains("value is not used\n")) << r.log.text();
}

// The example the package ships is one an administrator can start from as it is.
TEST(ConfigReview, TheShippedExampleGivesNoWarning) {
    // The two ASSERTs make sure the file read really holds comments and a section, so an empty or
    // missing example cannot pass the no-warning check.
    const std::string example = test::readFile(std::string(TAVLINK_FIXTURES) + "/../../packaging/config.ini.example");
    ASSERT_NE(std::string::npos, example.find("\n# ")) << "no comment line in the example";
    ASSERT_NE(std::string::npos, example.find("\n[")) << "no section header in the example";
    Reviewed r(example);
    EXPECT_TRUE(r.usable);
    // An empty log means the review printed nothing at all, not only no warnings.
    EXPECT_EQ("", r.log.text());
    EXPECT_EQ(7575, r.store.getConfigInt("TCPPort", 0));
    EXPECT_TRUE(r.store.getConfigBool("UseAVAHI"));
    EXPECT_FALSE(r.store.getConfigString("SSLCert"));
}

TEST(ConfigReview, PortsOutsideTheRangeOrNotNumbersStopTheStart) {
    struct Case {
        const char* line;
        bool usable;
    };
    // Rejected: values outside 0..65535, a sign of minus, non-digits, trailing text, an empty
    // value and exponent form. Accepted: 0, a trailing CR, a leading plus sign, and a service name
    // for FarlinkPort.
    const Case cases[] = {{"TCPPort=70000", false},       {"TCPPort=-1", false},        {"TCPPort=abc", false},
                          {"TCPPort=7000x", false},       {"TCPPort=", false},          {"SSLPort=65536", false},
                          {"ReverseClientsPort=1e3", false}, {"SSLReverseClientsPort=99999", false},
                          {"FarlinkPort=70000", false},   {"FarlinkPort=443x", false},  {"TCPPort=0", true},
                          {"TCPPort=7000\r", true},       {"FarlinkPort=domain", true}, {"SSLPort=+7574", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reviewed r(std::string(c.line) + "\n");
        EXPECT_EQ(c.usable, r.usable);
        // The key is the text before "=". An unusable case must log exactly one error naming it
        // and a usable one none; warnings, such as the one for the trailing CR, are not counted
        // here.
        const std::string key(c.line, std::string(c.line).find('='));
        EXPECT_EQ(c.usable ? 0u : 1u, r.log.count("Error, property \"" + key + "\"")) << r.log.text();
    }
}

// Suggestions ignore case: "sslcrt" differs from SSLCert by one missing letter. "TCPPortNumber" is
// six letters longer than TCPPort, too far for a suggestion. findKnownConfigKey accepts dotted id
// suffixes only on keys that take them, and only at full length, so "abc" is refused where
// "abcd.0001" is accepted.
TEST(ConfigReview, SuggestionsComeFromWithinTwoEdits) {
    EXPECT_EQ("TCPPort", closestKnownConfigKey("TCPPrt"));
    EXPECT_EQ("UseAVAHI", closestKnownConfigKey("UseAVAHI "));
    EXPECT_EQ("SSLCert", closestKnownConfigKey("sslcrt"));
    EXPECT_EQ("", closestKnownConfigKey("Colour"));
    EXPECT_EQ("", closestKnownConfigKey("TCPPortNumber"));
    ASSERT_NE(nullptr, findKnownConfigKey("onPassToKernel.abcd.0001"));
    EXPECT_EQ(nullptr, findKnownConfigKey("onPassToKernel.abc"));
    EXPECT_EQ(nullptr, findKnownConfigKey("TCPPort.1234"));
    EXPECT_EQ(nullptr, findKnownConfigKey("onClientConnect.1234"));
}

}  // namespace
}  // namespace tavlink
