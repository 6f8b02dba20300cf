#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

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

TEST_F(StreamLog, ControlBytesCannotSplitALine) {
    logInfo("client said %s", "evil\nLOG_ERR fake line\r\x1b[2J");
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("client said evil\\x0aLOG_ERR fake line\\x0d\\x1b[2J"));
}

TEST_F(StreamLog, EntropyErrorText) {
    logEntropyError(nullptr, "ignored %s", -52);
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("LOG_INFO    Error -52 initializing entropy"));
}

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
        EXPECT_EQ(std::string(100, static_cast<char>('a' + std::stoi(m[1]))), m[2].str());
    }
}

TEST_F(StreamLog, SignalPathWritesTheSameLineForm) {
    logFromSignalHandler(kLogError, "crash text");
    auto all = lines();
    ASSERT_EQ(1u, all.size());
    std::regex form(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4} LOG_ERR     crash text$)");
    EXPECT_TRUE(std::regex_match(all[0], form)) << all[0];
}

}  // namespace
}  // namespace tavlink
