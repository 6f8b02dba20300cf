/*
 * Parses the command line into the process-wide ServerOptions, prints the usage and licence texts,
 * and works out the log destination and the state directory. parseOptions runs getopt over argv
 * and stores flags and paths; for -r it opens the destination with openLogDestination and installs
 * it with replaceLogFile, which closes the previous file and points the logger at the new stream.
 * It returns kParseEndOk after -h or -l, kParseFailed after printing an error and the usage, and
 * kParseRun otherwise. Relative log names and the state directory fall back to the executable's
 * directory, read from the self/exe link.
 */
#include "runtime/server_options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "resources/licence_terms.h"
#include "resources/usage_text.h"
#include "runtime/fd_io.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/server_state.h"

namespace tavlink {
namespace {

// A resolved log path longer than this is refused with ENAMETOOLONG.
constexpr std::size_t kMaxLogPath = 254;

// With no argv[0] the default name is used; "/usr/sbin/tavlinkd" gives "tavlinkd".
const char* baseName(const char* argv0) {
    if (!argv0) return "tavlinkd";
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void writeAllStdout(const std::string& text) {
    // Flushing first keeps text still buffered in stdio ahead of this raw write.
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, text.data(), text.size());
}

std::string executableDirectory() {
    char exe[513] = {};
    // readlink does not terminate the text; reading at most 512 bytes into 513 leaves room for the
    // terminator.
    ssize_t n = readlink(platform::procPath("self/exe").c_str(), exe, 512);
    if (n <= 0) return ".";
    exe[n] = '\0';
    char* slash = std::strrchr(exe, '/');
    if (!slash) return ".";
    *slash = '\0';
    return exe;
}

bool hasDirectoryPart(const char* path) { return std::strchr(path, '/') != nullptr; }

// Opens the -r destination; on failure errno tells why.
FILE* openLogDestination(const char* text) {
    if (std::strcmp(text, "stdout") == 0) return stdout;
    if (std::strcmp(text, "stderr") == 0) return stderr;
    // A bare name is put beside the executable: "server.log" becomes "<executable
    // directory>/server.log".
    std::string path = hasDirectoryPart(text) ? std::string(text) : executableDirectory() + "/" + text;
    if (path.size() > kMaxLogPath) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The log shows client addresses, ids and certificate subjects: a new file
    // is root's alone; an existing one keeps the mode its owner gave it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "a");
    if (!stream) {
        // close may change errno, so it is saved and restored for the caller's message.
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return stream;
}

void replaceLogFile(FILE* stream) {
    FILE* old = serverOptions().logFile;
    // stdout and stderr are never closed, nor a stream that is already the current one.
    if (old && old != stdout && old != stderr && old != stream) std::fclose(old);
    serverOptions().logFile = stream;
    setLogStream(stream);
}

}  // namespace

ServerOptions& serverOptions() {
    static ServerOptions options;
    return options;
}

std::string usageText(const char* argv0) {
    const char* name = baseName(argv0);
    char buffer[1024];
    int n = std::snprintf(buffer, sizeof(buffer),
                          "%s v%d.%d.%d\n"
                          "Tavrel USB Server for %s\n"
                          "Use USB Devices over the network\n"
                          "%s%s"
                          "\n"
                          "usage: %s [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"
                          "\n"
                          "options:\n"
                          "%s"
                          "\n",
                          name, kVersionMajor, kVersionMinor, kVersionPatch, kEditionText, kUsageOwnershipLine,
                          kUsageWebLine, name, kUsageOptionLines);
    if (n < 0) return {};
    // snprintf returns the untruncated length, so n is capped to what the buffer holds.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer) - 1));
}

std::string stateDirectory() {
    const ServerOptions& options = serverOptions();
    if (options.deviceNodeDir) {
        std::string directory = *options.deviceNodeDir;
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        return directory;
    }
    constexpr std::size_t kExePathMax = 1023;
    char exe[kExePathMax + 1] = {};
    ssize_t n = ::readlink(platform::procPath("self/exe").c_str(), exe, kExePathMax);
    if (n > 0) {
        std::string path(exe, static_cast<std::size_t>(n));
        std::size_t slash = path.rfind('/');
        // An executable in the root directory has its slash at 0, so the directory is "/".
        if (slash == 0) return "/";
        if (slash != std::string::npos) return path.substr(0, slash);
        return ".";
    }
    if (const char* home = std::getenv("HOME")) return home;
    return ".";
}

void printUsage(const char* argv0) { writeAllStdout(usageText(argv0)); }

int parseOptions(int argc, char** argv) {
    ServerOptions& options = serverOptions();
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    // opterr = 0 silences getopt's own messages; optind = 1 restarts the scan so parsing can run
    // again.
    opterr = 0;
    optind = 1;
    int option;
    // "+" keeps POSIX order: the scan stops at the first argument that is not an option.
    while ((option = getopt(argc, argv, "+:hliboud:c:r:s")) != -1) {
        switch (option) {
            case 'b': options.runAsDaemon = true; break;
            case 'c': options.configPath = optarg; break;
            case 'd': options.deviceNodeDir = optarg; break;
            case 'h': printUsage(argv0); return kParseEndOk;
            case 'i': options.preferIpv6 = true; break;
            case 'l': writeAllStdout(std::string(kLicenceTerms) + "\n"); return kParseEndOk;
            // -o and -s are accepted and have no effect.
            case 'o':
            case 's': break;
            case 'u': options.exitAtOnce = true; break;
            // Each -r replaces the destination before it, so the last one given wins.
            case 'r': {
                FILE* stream = openLogDestination(optarg);
                if (!stream) {
                    // errno is saved before fprintf can change it.
                    int e = errno;
                    std::fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", optarg, e,
                                 strerror(e));
                    std::fflush(stderr);
                    printUsage(argv0);
                    return kParseFailed;
                }
                replaceLogFile(stream);
                break;
            }
            case ':':
                std::fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
                std::fflush(stderr);
                printUsage(argv0);
                return kParseFailed;
            // Unknown options arrive as '?', with the option character in optopt.
            default:
                std::fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
                std::fflush(stderr);
                printUsage(argv0);
                return kParseFailed;
        }
    }
    return kParseRun;
}

}  // namespace tavlink
