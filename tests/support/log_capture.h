#pragma once
// Sends the daemon's log lines to a temp file for the life of the object.
#include <cstdio>
#include <string>

namespace tavlink::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::size_t count(const std::string& part) const;

private:
    std::string path_;
    FILE* file_ = nullptr;
    FILE* previous_ = nullptr;
};

}  // namespace tavlink::test
