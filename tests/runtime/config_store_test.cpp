/*
 * Tests ConfigStore as reader, editor and writer of a key=value file. Lookups ignore case and take
 * the first matching line, and the typed readers parse that raw text. The setters edit the stored
 * lines in place and mark the store dirty. writePending, or the background writer from
 * startWriter, then rewrites the file through a temporary beside it, keeping every unchanged line
 * byte for byte, following symbolic links and keeping the file mode; stopWriterAndFlush does the
 * final write. Loading also removes temporaries that an unfinished write left behind.
 */
#include "runtime/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct LoadedStore {
    TempDir dir;
    ConfigStore store;
    std::string path;
    // path is set in the initialiser list, after dir has been built, because dir is declared
    // first.
    explicit LoadedStore(const std::string& content) : path(dir.file("config.ini")) {
        writeFile(path, content);
        EXPECT_EQ(1, store.loadConfig(path.c_str(), false));
    }
};

TEST(ConfigStoreLookup, TableOfFileContents) {
    struct Case {
        const char* file;
        const char* key;
        // std::nullopt means getConfigRaw must find no entry for the key.
        std::optional<std::string> expected;
    };
    // No trimming or unescaping happens at this layer: the value is every byte from the first "="
    // to the line end, and a line with nothing before "=" still gives an entry.
    const Case cases[] = {
        {"tcpport=7000\n", "TCPPort", "7000"},                  // case-insensitive key
        {"TCPPort=1\nTCPPORT=2\n", "tcpport", "1"},             // first match wins
        {"Key=a=b=c\n", "Key", "a=b=c"},                        // later "=" belong to the value
        {"Key=value\r\n", "Key", "value\r"},                    // CR stays in the value
        {"no equals sign here\nKey=x\n", "Key", "x"},           // line without "=" skipped
        {"#Key=commented\n", "#Key", "commented"},              // no comment syntax
        {"Key =spaced\n", "Key", std::nullopt},                 // trailing space is part of the key
        {"Key =spaced\n", "Key ", "spaced"},
        {"Key=last line without newline", "Key", "last line without newline"},
        {"=empty key\n", "", "empty key"},
        {"Key=\n", "Key", ""},
    };
    for (const auto& c : cases) {
        LoadedStore s(c.file);
        EXPECT_EQ(c.expected, s.store.getConfigRaw(c.key)) << c.file;
    }
}

TEST(ConfigStoreLookup, DefaultsAndBooleansAndIntegers) {
    LoadedStore s("B1=1\nB2=true\nB3= 1\nB4=1 \nI1=12abc\nI2=\nI3=abc\nI4=99999999999\nI5=-99999999999\nI6= -42\n");
    EXPECT_EQ("dflt", s.store.getConfigString("Missing", "dflt"));
    EXPECT_EQ(std::nullopt, s.store.getConfigString("Missing"));
    // getConfigBool is true only for the exact text "1". A missing key is judged by the default
    // text instead, so "1" as the default gives true.
    EXPECT_TRUE(s.store.getConfigBool("B1"));
    EXPECT_FALSE(s.store.getConfigBool("B2"));
    EXPECT_FALSE(s.store.getConfigBool("B3"));
    EXPECT_FALSE(s.store.getConfigBool("B4"));
    EXPECT_FALSE(s.store.getConfigBool("Missing"));
    EXPECT_TRUE(s.store.getConfigBool("Missing", "1"));
    EXPECT_FALSE(s.store.getConfigFlag("Missing"));
    // getConfigInt reads a leading number and ignores what follows ("12abc" gives 12). It skips
    // leading spaces, clamps overflow to the int limits, and gives 0 rather than the default for
    // empty or non-numeric text. The default is used only when the key is missing.
    EXPECT_EQ(12, s.store.getConfigInt("I1", 5));
    EXPECT_EQ(0, s.store.getConfigInt("I2", 5));
    EXPECT_EQ(0, s.store.getConfigInt("I3", 5));
    EXPECT_EQ(2147483647, s.store.getConfigInt("I4", 5));
    EXPECT_EQ(-2147483647 - 1, s.store.getConfigInt("I5", 5));
    EXPECT_EQ(-42, s.store.getConfigInt("I6", 5));
    EXPECT_EQ(5, s.store.getConfigInt("Missing", 5));
}

TEST(ConfigStoreExpansion, EnvironmentVariables) {
    setenv("TAVLINK_TEST_A", "alpha", 1);
    // SELF's value names itself, so expansion could go on forever. CHAIN's value is itself a
    // reference, which needs a second round to reach "alpha".
    setenv("TAVLINK_TEST_SELF", "x${TAVLINK_TEST_SELF}", 1);
    setenv("TAVLINK_TEST_CHAIN", "${TAVLINK_TEST_A}", 1);
    unsetenv("TAVLINK_TEST_UNSET");
    LoadedStore s(
        "A=${TAVLINK_TEST_A}/tail\n"
        "Twice=${TAVLINK_TEST_A}-${TAVLINK_TEST_A}\n"
        "Unset=<${TAVLINK_TEST_UNSET}>\n"
        "Self=${TAVLINK_TEST_SELF}\n"
        "Chain=${TAVLINK_TEST_CHAIN}\n"
        "Open=${NOCLOSE\n");
    EXPECT_EQ("alpha/tail", s.store.getConfigString("A"));
    // The raw reader returns the stored text; only getConfigString expands references.
    EXPECT_EQ("${TAVLINK_TEST_A}/tail", s.store.getConfigRaw("A"));
    EXPECT_EQ("alpha-alpha", s.store.getConfigString("Twice"));
    // An unset variable expands to nothing, leaving just the brackets around it.
    EXPECT_EQ("<>", s.store.getConfigString("Unset"));
    EXPECT_EQ("alpha", s.store.getConfigString("Chain"));
    // A "${" with no closing brace is kept as written.
    EXPECT_EQ("${NOCLOSE", s.store.getConfigString("Open"));
    // A value that refers to itself ends after a bounded number of rounds.
    auto self = s.store.getConfigString("Self");
    ASSERT_TRUE(self);
    // Only the start is checked, since the text left after the bounded rounds begins with the "x"
    // prefix whatever their count.
    EXPECT_EQ(0u, self->find("x"));
    // A default value passes through the same expansion as a stored one.
    EXPECT_EQ("alpha!", s.store.getConfigString("Missing", "${TAVLINK_TEST_A}!"));
}

// The first case-insensitive match takes both the new value and the caller's spelling of the key,
// and later duplicates are dropped, so three entries become two with Other kept second. A
// std::nullopt value stores an empty one.
TEST(ConfigStoreSetters, SetRewritesTheFirstLineInPlaceAndDropsDuplicates) {
    LoadedStore s("tcpport=1\nOther=x\nTCPPORT=2\n");
    EXPECT_TRUE(s.store.setConfigProperty("TCPPort", "7000"));
    auto entries = s.store.snapshot();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("TCPPort", entries[0].key);
    EXPECT_EQ("7000", entries[0].value);
    EXPECT_EQ("Other", entries[1].key);
    EXPECT_TRUE(s.store.setConfigProperty("Empty", std::nullopt));
    EXPECT_EQ("", s.store.getConfigRaw("Empty"));
    EXPECT_TRUE(s.store.dirty());
}

TEST(ConfigStoreSetters, RefusesValuesAndKeysThatBreakTheLineFormat) {
    LoadedStore s("Key=old\n");
    // The NUL case needs an explicit length of 3, because a plain literal would end at the NUL.
    const std::string_view badValues[] = {"a\nb", "a\rb", std::string_view("a\0b", 3)};
    for (auto bad : badValues) {
        EXPECT_FALSE(s.store.setConfigProperty("Key", bad));
        EXPECT_EQ("old", s.store.getConfigRaw("Key"));
    }
    EXPECT_FALSE(s.store.setConfigProperty("K=ey", "v"));
    EXPECT_FALSE(s.store.setConfigProperty("K\ney", "v"));
    // A refused call must leave the store clean, as well as leaving the value unchanged.
    EXPECT_FALSE(s.store.dirty());
    // The same line-format check applies to what an update callback produces: the edit is
    // discarded and the old value stays.
    EXPECT_FALSE(s.store.updateConfigProperty("Key", [](std::string& v) { v += "\ninjected=1"; }));
    EXPECT_EQ("old", s.store.getConfigRaw("Key"));
}

// The editor starts from the value the readers see, and the result stays where that line was.
TEST(ConfigStoreSetters, UpdateEditsTheFirstMatchInPlace) {
    // The callback gets the raw value of the first case-insensitive match ("a"). The result is
    // stored under the caller's spelling "LIST", and the later duplicate "list=b" is removed.
    LoadedStore s("List=a\nX=1\nlist=b\n");
    std::string seen;
    EXPECT_TRUE(s.store.updateConfigProperty("LIST", [&](std::string& v) {
        seen = v;
        v += ",c";
    }));
    EXPECT_EQ("a", seen);
    auto entries = s.store.snapshot();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("LIST", entries[0].key);
    EXPECT_EQ("a,c", entries[0].value);
    // For a missing key the callback starts from an empty string and the call still reports
    // success.
    EXPECT_TRUE(s.store.updateConfigProperty("Fresh", [&](std::string& v) { seen = v; }));
    EXPECT_EQ("", seen);
}

// What the administrator wrote survives every kind of change: only the lines
// of the changed keys differ, CRLF line ends and lines without "=" included.
TEST(ConfigStoreWriter, RewritesKeepEveryLineTheStoreDidNotChange) {
    const std::string original =
        "# tavlinkd\n"
        "\n"
        "[general]\n"
        "ServerName=old\n"
        "; a note\r\n"
        "Colour=blue\r\n"
        "Gone=1\n"
        "ReverseClients=a:1\n"
        "gone=2\n"
        "no equals sign here\n"
        "List=x";
    LoadedStore s(original);
    // Only lines holding "=" are entries: ServerName, Colour, Gone, ReverseClients, gone and List
    // make 6. The comments, the blank line, the section header and the line without "=" do not
    // count.
    EXPECT_EQ(6u, s.store.entryCount());
    s.store.setConfigProperty("ServerName", "new");
    s.store.updateConfigProperty("reverseclients", [](std::string& v) { v += ",b:2"; });
    // removeConfigProperty returns how many lines it removed: "Gone" and "gone" both match "GONE".
    EXPECT_EQ(2u, s.store.removeConfigProperty("GONE"));
    s.store.setConfigProperty("Added", "yes");
    ASSERT_TRUE(s.store.writePending());
    // Removed lines disappear and the new key goes at the end. The last line "List=x" gains a
    // newline so "Added=yes" starts a line of its own. The CRLF endings of untouched lines stay as
    // they were.
    EXPECT_EQ(readFile(s.path),
              "# tavlinkd\n"
              "\n"
              "[general]\n"
              "ServerName=new\n"
              "; a note\r\n"
              "Colour=blue\r\n"
              "reverseclients=a:1,b:2\n"
              "no equals sign here\n"
              "List=x\n"
              "Added=yes\n");
    ConfigStore again;
    ASSERT_EQ(1, again.loadConfig(s.path.c_str(), false));
    EXPECT_EQ("blue\r", again.getConfigRaw("Colour"));
    // The reload confirms the arithmetic: six entries, minus the two removed, plus the one added.
    EXPECT_EQ(5u, again.entryCount());
}

// A config.ini kept elsewhere (say under version control) and linked into
// place stays linked: the link's target is rewritten, mode and all.
TEST(ConfigStoreWriter, SymbolicLinksAreWrittenThrough) {
    TempDir dir;
    mkdir(dir.file("etc").c_str(), 0700);
    mkdir(dir.file("run").c_str(), 0700);
    const std::string target = dir.file("etc/real.ini");
    writeFile(target, "# mine\nKey=old\n");
    chmod(target.c_str(), 0640);
    // A chain: an absolute link to a relative one.
    ASSERT_EQ(0, symlink("../etc/real.ini", dir.file("run/middle.ini").c_str()));
    const std::string link = dir.file("config.ini");
    ASSERT_EQ(0, symlink(dir.file("run/middle.ini").c_str(), link.c_str()));
    ConfigStore store;
    ASSERT_EQ(1, store.loadConfig(link.c_str(), false));
    store.setConfigProperty("Key", "new");
    ASSERT_TRUE(store.writePending());
    // Both links are still links after the write, so the writer followed the chain and replaced
    // only the final target.
    for (const std::string& path : {link, dir.file("run/middle.ini")}) {
        struct stat info {};
        ASSERT_EQ(0, lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << path;
    }
    EXPECT_EQ("# mine\nKey=new\n", readFile(target));
    struct stat info {};
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    // Nothing is left of the temporary file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        // Temporaries carry ".unsaved-" in their names, so finding none anywhere under the
        // directory shows the temporary was renamed or removed.
        EXPECT_EQ(std::string::npos, e.path().string().find(".unsaved-")) << e.path();
    }
    // A link whose target does not exist yet: the first write creates the target.
    const std::string dangling = dir.file("dangling.ini");
    // The relative target is resolved from the link's directory, which is the top of the temporary
    // directory.
    ASSERT_EQ(0, symlink("etc/later.ini", dangling.c_str()));
    ConfigStore fresh;
    ASSERT_EQ(1, fresh.loadConfig(dangling.c_str(), false));
    fresh.setConfigProperty("A", "b");
    ASSERT_TRUE(fresh.writePending());
    ASSERT_EQ(0, lstat(dangling.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("A=b\n", readFile(dir.file("etc/later.ini")));
}

// With true as the second argument, an absent file loads as an empty store (result 1) and is not
// created.
TEST(ConfigStoreLoad, MissingFileStartsEmptyAndUnreadableFails) {
    TempDir dir;
    ConfigStore store;
    EXPECT_EQ(1, store.loadConfig(dir.file("absent.ini").c_str(), true));
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(test::fileExists(dir.file("absent.ini")));
    // A directory cannot be read as a file.
    EXPECT_EQ(0, store.loadConfig(dir.path().c_str(), true));
}

// A rewrite keeps the existing mode 0640, while a file the store creates gets 0600. A successful
// write clears the dirty flag.
TEST(ConfigStoreWriter, WritesAtomicallyKeepsModeAndNewFileIs0600) {
    LoadedStore s("Old=1\n");
    chmod(s.path.c_str(), 0640);
    s.store.setConfigProperty("New", "2");
    ASSERT_TRUE(s.store.writePending());
    EXPECT_EQ("Old=1\nNew=2\n", readFile(s.path));
    struct stat info {};
    ASSERT_EQ(0, stat(s.path.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_FALSE(s.store.dirty());

    TempDir dir;
    ConfigStore fresh;
    std::string path = dir.file("config.ini");
    fresh.loadConfig(path.c_str(), false);
    fresh.setConfigProperty("A", "b");
    ASSERT_TRUE(fresh.writePending());
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    // No temporary file is left behind.
    int count = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++count;
    // Only config.ini itself remains in the directory.
    EXPECT_EQ(1, count);
}

// After a failed write the store stays dirty, and each later writePending tries again. The retry
// that follows the directory's return succeeds and clears the flag.
TEST(ConfigStoreWriter, FailedWriteStaysDirtyAndIsRetried) {
    TempDir dir;
    std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0700);
    std::string path = sub + "/config.ini";
    ConfigStore store;
    store.loadConfig(path.c_str(), false);
    store.setConfigProperty("Key", "v");
    rmdir(sub.c_str());  // the directory vanishes: the write must fail
    EXPECT_FALSE(store.writePending());
    EXPECT_TRUE(store.dirty());
    EXPECT_FALSE(store.writePending());
    mkdir(sub.c_str(), 0700);
    EXPECT_TRUE(store.writePending());
    EXPECT_FALSE(store.dirty());
    EXPECT_EQ("Key=v\n", readFile(path));
}

TEST(ConfigStoreLoad, TemporariesOfAnUnfinishedWriteAreRemoved) {
    TempDir dir;
    std::string path = dir.file("config.ini");
    writeFile(path, "Key=v\n");
    // The removed names are exactly "." plus the file name plus ".unsaved-" plus six letters or
    // digits. The kept names are the near misses: seven characters, another file's name, no
    // leading dot, or another suffix.
    const char* leftovers[] = {".config.ini.unsaved-a1B2c3", ".config.ini.unsaved-ZZZZZZ"};
    // Only names the writer makes go: an administrator's copies beside the file stay.
    const char* kept[] = {"config.ini.backup", "config.ini.old123", "config.ini.2024q1", "config.ini.a1B2c3",
                          "config.ini.bak",    ".config.ini.unsaved-a1B2c3d", ".other.ini.unsaved-a1B2c3",
                          "config.ini.unsaved-a1B2c3"};
    for (const char* name : leftovers) writeFile(dir.file(name), "Key=half");
    for (const char* name : kept) writeFile(dir.file(name), "mine");
    ConfigStore store;
    ASSERT_EQ(1, store.loadConfig(path.c_str(), false));
    for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_EQ(store.getConfigRaw("Key").value_or(""), "v");
}

TEST(ConfigStoreWriter, FailedFinalWriteNamesTheUnsavedChanges) {
    TempDir dir;
    std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0700);
    std::string path = sub + "/config.ini";
    ConfigStore store;
    store.loadConfig(path.c_str(), false);
    // This change is written successfully before the failure, so it must not appear in the final
    // message.
    store.setConfigProperty("Saved", "1");
    ASSERT_TRUE(store.writePending());
    store.setConfigProperty("ServerName", "x");
    store.updateConfigProperty("ReverseClients", [](std::string& list) { list = "h:1"; });
    rmdir((sub + "/config.ini").c_str());
    rmdir(sub.c_str());
    // remove_all takes away the directory and the file written into it, so the final write has
    // nowhere to go.
    std::filesystem::remove_all(sub);
    test::LogCapture log;
    store.stopWriterAndFlush();
    // Only the keys changed since the last successful write are named, in the order they were
    // changed, together with the path.
    EXPECT_TRUE(log.contains("the changes to ServerName, ReverseClients were not saved to " + path)) << log.text();
}

TEST(ConfigStoreWriter, BackgroundWriterRewritesSoonAndFinalWriteAtStop) {
    LoadedStore s("");
    // A one-second period lets the first write land well within the deadline.
    s.store.setWriterPeriodSeconds(1);
    s.store.startWriter();
    s.store.setConfigProperty("Soon", "1");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(s.path).find("Soon=1") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(std::string::npos, readFile(s.path).find("Soon=1"));
    s.store.setWriterPeriodSeconds(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // writer is now in its long sleep
    s.store.setConfigProperty("Late", "2");
    // Stopping must not wait out the 1000-second period. It writes the pending Late entry before
    // returning, after Soon in the file.
    s.store.stopWriterAndFlush();
    EXPECT_EQ("Soon=1\nLate=2\n", readFile(s.path));
}

TEST(ConfigStoreWriter, DefaultPeriodWritesWithinAboutSixSeconds) {
    LoadedStore s("");
    s.store.startWriter();
    s.store.setConfigProperty("Key", "v");
    // The 30-second deadline leaves room beyond the roughly six seconds of the default period on a
    // busy machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readFile(s.path).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ("Key=v\n", readFile(s.path));
    s.store.stopWriterAndFlush();
}

// Four threads each set their own key 200 times while reading a neighbour's key, with the writer
// running. After the final flush a fresh load must find 199, each thread's last value, under every
// key.
TEST(ConfigStoreConcurrency, ReadersAndWritersInterleave) {
    LoadedStore s("Counter=0\n");
    s.store.setWriterPeriodSeconds(1);
    s.store.startWriter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                s.store.setConfigProperty("K" + std::to_string(t), std::to_string(i));
                (void)s.store.getConfigInt("K" + std::to_string((t + 1) % 4), 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    s.store.stopWriterAndFlush();
    ConfigStore reread;
    reread.loadConfig(s.path.c_str(), false);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(199, reread.getConfigInt("K" + std::to_string(t), -1));
}

}  // namespace
}  // namespace tavlink
