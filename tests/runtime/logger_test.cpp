/*
 * Checks the logger's line layout and limits and the per-source throttle behind it. StreamLog
 * points the logger at a file in a temp directory and reads it back line by line, covering the
 * timestamp and padded level prefix, the cut after 511 message characters, escaping of control
 * bytes, whole lines under several threads, and the signal handler path. Two StreamLog tests flood
 * through LogSourceScope; the LogThrottle tests call admit, keep and takeDue directly with fixed
 * times, so windows and summaries can be followed exactly.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/log_throttle.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

class StreamLog : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("log.txt");
        stream = std::fopen(path.c_str(), "a");
        setLogStream(stream);
    }
    void TearDown() override { closeLog(); }
    // Splits on newlines, so a message that broke its line would show as an extra entry.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    test::TempDir dir;
    std::string path;
    FILE* stream = nullptr;
};

// Level names are padded to one width so messages start in one column; level 5 has no name and
// prints as a padded "LOG_". The 600-character message keeps 511 x characters.
TEST_F(StreamLog, LineFormLevelsAndCut) {
    logInfo("hello %d", 42);
    logError("bad");
    logWarning("careful");
    logDebug("trace");
    logMessage(5, "notice");
    logInfo("%s", std::string(600, 'x').c_str());
    auto all = lines();
    ASSERT_EQ(6u, all.size());
    // "%c" of the C locale: "Tue Dec 15 09:52:58 2026"
    std::regex form(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4} LOG_INFO    hello 42$)");
    EXPECT_TRUE(std::regex_match(all[0], form)) << all[0];
    EXPECT_NE(std::string::npos, all[1].find(" LOG_ERR     bad"));
    EXPECT_NE(std::string::npos, all[2].find(" LOG_WARNING careful"));
    EXPECT_NE(std::string::npos, all[3].find(" LOG_DEBUG   trace"));
    EXPECT_NE(std::string::npos, all[4].find(" LOG_        notice"));
    EXPECT_NE(std::string::npos, all[5].find(" LOG_INFO    " + std::string(511, 'x')));
    EXPECT_EQ(std::string::npos, all[5].find(std::string(512, 'x')));
}

// Newline, carriage return and escape become \xNN text, so text from a client cannot start a line
// that looks like a new log entry.
TEST_F(StreamLog, ControlBytesCannotSplitALine) {
    logInfo("client said %s", "evil\nLOG_ERR fake line\r\x1b[2J");
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("client said evil\\x0aLOG_ERR fake line\\x0d\\x1b[2J"));
}

// The format argument is not used; the line is built from the number alone.
TEST_F(StreamLog, EntropyErrorText) {
    logEntropyError(nullptr, "ignored %s", -52);
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("LOG_INFO    Error -52 initializing entropy"));
}

// 4 threads × 250 lines give 1000 lines, and each must carry only the letter of the thread named
// in it, so no line mixes two writers.
TEST_F(StreamLog, ThreadsNeverInterleaveWithinALine) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) logInfo("thread %d message %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto all = lines();
    ASSERT_EQ(1000u, all.size());
    std::regex form(R"(.* LOG_INFO    thread (\d) message \d+ ([a-d]{100})$)");
    for (const auto& line : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        // 'a' plus the thread number is the letter that thread repeated, e.g. thread 2 wrote c.
        EXPECT_EQ(std::string(100, static_cast<char>('a' + std::stoi(m[1]))), m[2].str());
    }
}

// Uses the same pattern as the first line of LineFormLevelsAndCut, so both paths write one layout.
TEST_F(StreamLog, SignalPathWritesTheSameLineForm) {
    logFromSignalHandler(kLogError, "crash text");
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    std::regex form(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4} LOG_ERR     crash text$)");
    EXPECT_TRUE(std::regex_match(all[0], form)) << all[0];
}

// All 2000 warnings share one format though each text differs, so source 7 writes only
// kLogLinesPerWindow of them; the nested scope for 8 is another source, so its line adds one more.
TEST_F(StreamLog, AConnectionRepeatingALineGetsAFewOfThemWritten) {
    {
        LogSourceScope client(7);
        for (int i = 0; i < 2000; ++i) logWarning("Refusing name %d from connection 7", i);
        LogSourceScope other(8);
        logWarning("Refusing name %d from connection 7", 0);
    }
    for (int i = 0; i < 20; ++i) logInfo("server line %d", i);  // no connection: never held back
    std::size_t refusals = 0, serverLines = 0;
    for (const std::string& line : lines()) {
        if (line.find("repeated") != std::string::npos) continue;  // a summary, should a second have passed
        refusals += line.find("Refusing name") != std::string::npos;
        serverLines += line.find("server line") != std::string::npos;
    }
    EXPECT_EQ(refusals, kLogLinesPerWindow + 1);
    EXPECT_EQ(serverLines, 20u);
}

TEST_F(StreamLog, AnAddressComingAndGoingGetsAFewLinesOfEachKind) {
    {
        LogSourceScope peer(LogSource::address("127.0.0.9"));
        for (int i = 0; i < 300; ++i) {
            logInfo("127.0.0.9 connected as connection %d", i);
            logInfo("Connection %d successfully removed (reason:%s)", i, "timeout");
        }
    }
    logInfo("127.0.0.10 connected as connection %d", 1);
    std::size_t connects = 0, removals = 0;
    bool otherAddress = false;
    for (const std::string& line : lines()) {
        if (line.find("repeated") != std::string::npos) continue;  // a summary, should a second have passed
        connects += line.find("127.0.0.9 connected") != std::string::npos;
        removals += line.find("successfully removed") != std::string::npos;
        otherAddress = otherAddress || line.find("127.0.0.10 connected") != std::string::npos;
    }
    EXPECT_EQ(connects, kLogLinesPerWindow);
    EXPECT_EQ(removals, kLogLinesPerWindow);
    EXPECT_TRUE(otherAddress);
}

using LimiterClock = LogThrottle::Clock;
constexpr const char* kRefused = "refused %s";
constexpr const char* kOther = "other %s";

// Writes `count` lines of the format at `at`; the number written.
unsigned offer(LogThrottle& limiter, std::uint16_t connectionId, const char* format, unsigned count,
               LimiterClock::time_point at) {
    // The format's address is the message kind admit keys on; the first suppressed line of a
    // window hands its text to keep, and the summary reports that text.
    const LogSource source = LogSource::connection(connectionId);
    const auto what = reinterpret_cast<std::uintptr_t>(format);
    unsigned written = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto verdict = limiter.admit(source, what, kLogWarning, at);
        if (verdict == LogThrottle::Verdict::Write) ++written;
        if (verdict == LogThrottle::Verdict::SuppressFirst) limiter.keep(source, what, "first held back");
    }
    return written;
}

// All offers happen at t0, so the first 1000 write one burst and count the rest; the summary for
// connection 1 falls due exactly one second later, carrying 1000 - burst and the kept text.
TEST(LogThrottle, SummarisesAFloodAndBacksOffWhileItLasts) {
    LogThrottle limiter;
    const LimiterClock::time_point t0{};
    const unsigned burst = kLogLinesPerWindow;
    EXPECT_EQ(offer(limiter, 1, kRefused, 1000, t0), burst);
    // Per connection and per message: neither the other message nor the other connection is held back.
    EXPECT_EQ(offer(limiter, 1, kOther, burst, t0), burst);
    EXPECT_EQ(offer(limiter, 2, kRefused, burst, t0), burst);
    EXPECT_TRUE(limiter.takeDue(t0 + std::chrono::milliseconds(999)).empty());

    auto due = limiter.takeDue(t0 + std::chrono::seconds(1));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].source.connectionId(), 1);
    EXPECT_EQ(due[0].repeated, 1000 - burst);
    EXPECT_EQ(due[0].text, "first held back");
    EXPECT_EQ(due[0].level, kLogWarning);

    // Still flooding: each window twice as long as the last, up to the longest,
    // and only counted, each ending in its summary.
    LimiterClock::time_point start = t0 + std::chrono::seconds(1);
    LimiterClock::duration window = std::chrono::seconds(2);
    // Eight rounds with windows of 2, 4, 8 seconds and on, each capped at kLogLongestWindow; every
    // round's 100 lines are only counted, and the summary must not come 1 ms early.
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(offer(limiter, 1, kRefused, 100, start), 0u);
        EXPECT_TRUE(limiter.takeDue(start + window - std::chrono::milliseconds(1)).empty()) << round;
        auto summaries = limiter.takeDue(start + window);
        ASSERT_EQ(summaries.size(), 1u) << round;
        EXPECT_EQ(summaries[0].repeated, 100u);
        start += window;
        window = std::min<LimiterClock::duration>(2 * window, kLogLongestWindow);
    }
    // A window without anything held back ends the flood: the next lines are written again.
    EXPECT_TRUE(limiter.takeDue(start + window).empty());
    EXPECT_EQ(offer(limiter, 1, kRefused, burst + 3, start + window + std::chrono::seconds(1)), burst);
    EXPECT_EQ(limiter.takeAll().size(), 1u);
    // Quiet entries are forgotten.
    limiter.takeDue(start + 10 * kLogLongestWindow);
    EXPECT_EQ(limiter.entryCount(), 0u);
}

// Each std::string has its own buffer, so the 3 × kLogThrottleEntries formats give distinct
// pointers across up to 50000 connections, and each offer may need a new entry; the count must
// stay within the limit.
TEST(LogThrottle, EntriesStayBoundedWhateverTheFormats) {
    LogThrottle limiter;
    const LimiterClock::time_point t0{};
    std::vector<std::string> formats(3 * kLogThrottleEntries, "x");
    for (std::size_t i = 0; i < formats.size(); ++i) {
        offer(limiter, static_cast<std::uint16_t>(1 + i % 50000), formats[i].c_str(), 10, t0);
    }
    EXPECT_LE(limiter.entryCount(), kLogThrottleEntries);
}

}  // namespace
}  // namespace tavlink
