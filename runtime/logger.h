#pragma once
#include <cstdarg>
#include <cstdio>

namespace tavlink {

enum LogLevel : int { kLogError = 3, kLogWarning = 4, kLogNotice = 5, kLogInfo = 6, kLogDebug = 7 };

void logMessageV(int level, const char* format, va_list args);
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Used by the random-generator seeding of the rendezvous service; the callback
// and format arguments are accepted for the library's signature and ignored.
void logEntropyError(void* callback, const char* format, int code);
void logEntropyErrorTls(void* callback, const char* format, int code);

// Destination chosen with -r: a stream (stdout, stderr or a file). With none,
// messages go to the system log, opened on the first message.
void setLogStream(FILE* stream);
FILE* logStream();
// Closes the -r stream (also stdout/stderr) and the system-log connection.
void closeLog();

// Async-signal-safe: writes one already formatted line to the -r stream with
// write(2). Never takes the logger's lock, so a crash inside a log call cannot
// deadlock the crash report.
void logFromSignalHandler(int level, const char* text);

// Control bytes in a message would split one message over several lines.
// Exposed for tests.
void escapeControlBytes(const char* in, char* out, std::size_t outSize);

}  // namespace tavlink
