/*
 * Points the logger at a fresh temp file for the object's life; the destructor puts the previous
 * stream back, closes the file and unlinks it. text() rereads the whole file on each call.
 */
#include "tests/support/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "runtime/logger.h"

namespace tavlink::test {

LogCapture::LogCapture() : previous_(logStream()) {
    char name[] = "/tmp/tavlink-log-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) {
        path_ = name;
        file_ = ::fdopen(fd, "w");
    }
    // If mkstemp or fdopen fails, file_ stays null and that null is what gets installed.
    setLogStream(file_);
}

LogCapture::~LogCapture() {
    setLogStream(previous_);
    if (file_) std::fclose(file_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t LogCapture::count(const std::string& part) const {
    std::string all = text();
    std::size_t n = 0;
    // Matches do not overlap: in aaaa, aa counts twice.
    for (std::size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + part.size())) ++n;
    return n;
}

}  // namespace tavlink::test
