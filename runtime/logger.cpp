/*
 * Formats log lines and sends them either to a chosen stream or, when no stream is set, to the
 * system log. On the stream each line carries the local time and a padded level name, and its
 * control bytes are escaped. Every normal call takes one lock, lets the repeat limiter write any
 * due summaries and decide whether a client's line is held back, and then writes. setLogStream
 * stores the stream's descriptor and UTC offset in atomics, so the signal path can write a line
 * without the lock or localtime. closeLog writes the remaining summaries and closes both
 * destinations, and later messages fall back to the system log.
 */
#include "runtime/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "runtime/fd_io.h"
#include "runtime/log_throttle.h"
#include "runtime/platform_paths.h"

namespace tavlink {
namespace {

// Built on first use, so an initializer elsewhere that logs still finds the mutex constructed.
std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}

// g_stream and g_syslogOpened change only under logLock. The descriptor and offset are atomics
// because logFromSignalHandler reads them without the lock.
FILE* g_stream = nullptr;
std::atomic<int> g_streamFd{-1};
std::atomic<long> g_utcOffset{0};
bool g_syslogOpened = false;
// openlog keeps the ident pointer it is given, so the name lives in this static buffer rather than
// on openSyslogOnce's stack.
char g_syslogIdent[256];

constexpr const char* kLevelNames[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ",
                                       "LOG_DEBUG  "};

// Levels 3 to 7 map to the entries in order, and any other level gets the same entry as level 5.
const char* levelName(int level) {
    if (level < 3 || level > 7) return kLevelNames[2];
    return kLevelNames[level - 3];
}

void openSyslogOnce() {
    if (g_syslogOpened) return;
    // readlink does not terminate its result, hence the spare byte and the explicit terminator,
    // and a longer path is cut. When readlink fails the fixed default name is used; otherwise the
    // name is the part after the last slash.
    char exe[256] = {};
    ssize_t n = readlink(platform::procPath("self/exe").c_str(), exe, sizeof(exe) - 1);
    const char* ident = "tavlinkd";
    if (n > 0) {
        exe[n] = '\0';
        const char* slash = std::strrchr(exe, '/');
        ident = slash ? slash + 1 : exe;
    }
    std::snprintf(g_syslogIdent, sizeof(g_syslogIdent), "%s", ident);
    openlog(g_syslogIdent, LOG_PID | LOG_CONS, LOG_USER);
    g_syslogOpened = true;
}

// "%c" of the C locale, built by hand so the signal path can use it too.
std::size_t formatTimeC(time_t now, long offset, char* out, std::size_t size) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The offset turns UTC into local time. Days are taken by floor division so a moment before
    // the epoch lands on the previous day: t = -1 gives day -1 and 86399 seconds, a Wednesday at
    // 23:59:59.
    long long t = static_cast<long long>(now) + offset;
    long long daysSinceEpoch = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - daysSinceEpoch * 86400;
    int weekday = static_cast<int>((daysSinceEpoch % 7 + 11) % 7);  // 1970-01-01 was Thursday
    // Day count to civil date: shift the count to start at 0000-03-01 and split it into 400-year
    // eras of 146097 days, so each leap day falls at the end of a year. For t = 0: z 719468, era
    // 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 1969, raised to
    // 1970 below.
    long long z = daysSinceEpoch + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February end the March-based year, so they belong to the next calendar year.
    if (month <= 2) ++year;
    char buf[64];
    std::size_t p = 0;
    // The fixed fields come to 20 characters and the year to at most 20 digits, well inside buf.
    // put also stops one byte short of its end.
    auto put = [&](const char* s) {
        while (*s && p + 1 < sizeof(buf)) buf[p++] = *s++;
    };
    auto put2 = [&](int v, char pad) {
        buf[p++] = v >= 10 ? static_cast<char>('0' + v / 10) : pad;
        buf[p++] = static_cast<char>('0' + v % 10);
    };
    put(days[weekday]);
    put(" ");
    put(months[month - 1]);
    put(" ");
    put2(day, ' ');
    put(" ");
    put2(static_cast<int>(secs / 3600), '0');
    put(":");
    put2(static_cast<int>(secs / 60 % 60), '0');
    put(":");
    put2(static_cast<int>(secs % 60), '0');
    put(" ");
    // Digits are produced least significant first into ybuf and then copied back in reverse; a
    // negative year prints as 0.
    char ybuf[24];
    int yl = 0;
    long long y = year < 0 ? 0 : year;
    do {
        ybuf[yl++] = static_cast<char>('0' + y % 10);
        y /= 10;
    } while (y > 0 && yl < 20);
    while (yl > 0) buf[p++] = ybuf[--yl];
    // The result is cut to size - 1 characters and always terminated, so size must be at least 1.
    std::size_t n = p < size - 1 ? p : size - 1;
    std::memcpy(out, buf, n);
    out[n] = '\0';
    return n;
}

}  // namespace

// Copies in, replacing each byte below 0x20 and 0x7f with a four-character \xNN escape, so "a\nb"
// becomes "a\x0ab". Bytes from 0x80 up pass unchanged. out is always terminated, so outSize must
// be at least 1.
void escapeControlBytes(const char* in, char* out, std::size_t outSize) {
    static const char hex[] = "0123456789abcdef";
    std::size_t p = 0;
    for (; *in && p + 1 < outSize; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c >= 0x20 && c != 0x7f) {
            out[p++] = static_cast<char>(c);
            continue;
        }
        // An escape is written only whole: with fewer than five bytes left, the copy ends here.
        if (p + 4 >= outSize) break;
        out[p++] = '\\';
        out[p++] = 'x';
        out[p++] = hex[c >> 4];
        out[p++] = hex[c & 15];
    }
    out[p] = '\0';
}

namespace {

LogThrottle& repeatedLines() {
    // Never destroyed: a detached hook thread past its shutdown wait may still log while the
    // process's statics are torn down.
    static LogThrottle* const throttle = std::make_unique<LogThrottle>().release();
    return *throttle;
}

// Under logLock.
void writeLineLocked(int level, const char* format, va_list args) {
    // The time is in the locale's %c form and the message is cut to 511 bytes before escaping. The
    // escape buffer allows four bytes per message byte plus the terminator, so escaping loses
    // nothing. Flushing each line keeps stdio from holding text that the signal path's direct
    // write could overtake.
    if (g_stream) {
        char timeText[64];
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        strftime(timeText, sizeof(timeText), "%c", &local);
        char message[512];
        std::vsnprintf(message, sizeof(message), format, args);
        char escaped[512 * 4 + 1];
        escapeControlBytes(message, escaped, sizeof(escaped));
        std::fprintf(g_stream, "%s %s %s\n", timeText, levelName(level), escaped);
        std::fflush(g_stream);
    } else {
        // Without a stream the raw format goes to vsyslog unescaped. args is consumed exactly once
        // on either branch.
        openSyslogOnce();
        vsyslog(level, format, args);
    }
}

// The printf attribute lets the compiler check the summary formats below against their arguments.
void writeFormattedLocked(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeFormattedLocked(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLineLocked(level, format, args);
    va_end(args);
}

// Under logLock.
void writeSummariesLocked(const std::vector<LogThrottle::Summary>& summaries) {
    for (const LogThrottle::Summary& summary : summaries) {
        // A source with address text is named by it, otherwise by its connection number. The
        // repeated text is cut to 200 characters.
        if (summary.source.addressText()[0] != '\0') {
            writeFormattedLocked(summary.level, "%s: \"%.200s\" repeated %u times", summary.source.addressText(),
                                 summary.text.c_str(), summary.repeated);
        } else {
            writeFormattedLocked(summary.level, "Connection %u: \"%.200s\" repeated %u times",
                                 summary.source.connectionId(), summary.text.c_str(), summary.repeated);
        }
    }
}

// Under logLock: false when the line is one a client repeats too often.
bool admitLineLocked(int level, const char* format, va_list args) {
    // Due summaries are written first, so they come before this line in the log.
    LogThrottle& limiter = repeatedLines();
    const auto now = LogThrottle::Clock::now();
    writeSummariesLocked(limiter.takeDue(now));
    const LogSource& source = currentLogSource();
    // Lines with no current source are always written.
    if (source.none()) return true;
    // The key is the format string's address, so every line that uses the same format string
    // object counts together, whatever its arguments.
    const auto what = reinterpret_cast<std::uintptr_t>(format);
    switch (limiter.admit(source, what, level, now)) {
        case LogThrottle::Verdict::Write:
            return true;
        // Only the first suppressed line is formatted and kept, for the summary written when it
        // falls due. This reads args, which is why the caller passes a copy.
        case LogThrottle::Verdict::SuppressFirst: {
            char message[512];
            std::vsnprintf(message, sizeof(message), format, args);
            limiter.keep(source, what, message);
            return false;
        }
        case LogThrottle::Verdict::Suppress:
            return false;
    }
    // Reached only for a verdict outside the three named ones, and such a line is written.
    return true;
}

}  // namespace

void logMessageV(int level, const char* format, va_list args) {
    // errno is restored at the end, so a caller can log between a failing call and its own check
    // of errno. The lock covers both limiting and writing, so summaries and lines from different
    // threads do not interleave.
    int savedErrno = errno;
    std::lock_guard<std::mutex> guard(logLock());
    va_list forLimiter;
    // admitLineLocked may walk the arguments and a va_list can be walked only once, so the limiter
    // gets a copy and the write uses the original.
    va_copy(forLimiter, args);
    const bool admitted = admitLineLocked(level, format, forLimiter);
    va_end(forLimiter);
    if (admitted) writeLineLocked(level, format, args);
    errno = savedErrno;
}

// Each variadic entry point forwards its own trailing arguments to logMessageV at a fixed level.
#define TAVLINK_LOG_AT(level)          \
    va_list args;                      \
    va_start(args, format);            \
    logMessageV(level, format, args);  \
    va_end(args)

void logMessage(int level, const char* format, ...) { TAVLINK_LOG_AT(level); }
void logError(const char* format, ...) { TAVLINK_LOG_AT(kLogError); }
void logWarning(const char* format, ...) { TAVLINK_LOG_AT(kLogWarning); }
void logInfo(const char* format, ...) { TAVLINK_LOG_AT(kLogInfo); }
void logDebug(const char* format, ...) { TAVLINK_LOG_AT(kLogDebug); }
#undef TAVLINK_LOG_AT

// The code is formatted first and then logged through "%s" at info level.
void logEntropyError(void*, const char*, int code) {
    char text[1024];
    std::snprintf(text, sizeof(text), "Error %d initializing entropy", code);
    logInfo("%s", text);
}

void logEntropyErrorTls(void* callback, const char* format, int code) { logEntropyError(callback, format, code); }

void setLogStream(FILE* stream) {
    std::lock_guard<std::mutex> guard(logLock());
    g_stream = stream;
    // The descriptor and offset are published for logFromSignalHandler, which cannot call fileno
    // or localtime. The offset, daylight saving included, is the one in force now and stays until
    // the next call.
    g_streamFd.store(stream ? fileno(stream) : -1, std::memory_order_release);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    g_utcOffset.store(local.tm_gmtoff, std::memory_order_release);
}

FILE* logStream() {
    std::lock_guard<std::mutex> guard(logLock());
    return g_stream;
}

void closeLog() {
    std::lock_guard<std::mutex> guard(logLock());
    // What was held back last is counted in the log too.
    writeSummariesLocked(repeatedLines().takeAll());
    // Afterwards g_stream is null, so a later message goes to the system log, which is reopened
    // because g_syslogOpened is cleared.
    if (g_stream) {
        std::fclose(g_stream);
        g_stream = nullptr;
        g_streamFd.store(-1, std::memory_order_release);
    }
    if (g_syslogOpened) {
        closelog();
        g_syslogOpened = false;
    }
}

void logFromSignalHandler(int level, const char* text) {
    // Uses only atomics and a stack buffer and ends in one write, so it needs no lock or
    // allocation. With no stream nothing is written, and the system log is not used here.
    int fd = g_streamFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    char line[768];
    // The time takes at most 63 characters. append keeps two bytes free, so the newline always
    // fits and a long text is cut instead.
    std::size_t p = formatTimeC(time(nullptr), g_utcOffset.load(std::memory_order_acquire), line, 64);
    auto append = [&](const char* s) {
        while (*s && p + 2 < sizeof(line)) line[p++] = *s++;
    };
    append(" ");
    append(levelName(level));
    append(" ");
    append(text);
    line[p++] = '\n';
    writeAll(fd, line, p);
}

}  // namespace tavlink
