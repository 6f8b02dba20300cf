#pragma once
#include <cstdio>
#include <optional>
#include <string>

namespace tavlink {

struct ServerOptions {
    bool preferIpv6 = false;
    FILE* logFile = nullptr;  // none: syslog
    std::optional<std::string> deviceNodeDir;
    std::optional<std::string> configPath;
    bool runAsDaemon = false;
    bool exitAtOnce = false;
};

ServerOptions& serverOptions();

// Where the daemon keeps the device nodes it makes and its record of host
// changes: -d, else beside the executable, else $HOME, else ".".
std::string stateDirectory();

enum ParseResult : int { kParseFailed = 0, kParseEndOk = 1, kParseRun = 2 };

// 2 run on, 1 end with status 0, 0 end with status 6.
int parseOptions(int argc, char** argv);

std::string usageText(const char* argv0);
void printUsage(const char* argv0);

}  // namespace tavlink
