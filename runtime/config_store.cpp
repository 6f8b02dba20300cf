/*
 * Keeps the configuration file in memory as ordered lines, answers lookups with environment
 * expansion and integer or switch parsing, applies edits, and saves them from a background writer
 * thread. The lines, generation_, written_ and unsaved_ are guarded by lock_, and writeDue_ by
 * writerWaitLock_. noteChangeLocked takes writerWaitLock_ while lock_ is held, so when both are
 * held, lock_ is taken first. Each edit bumps generation_ and wakes the writer, which waits one
 * period, copies the lines and replaces the file through a temporary file and a rename.
 * stopWriterAndFlush ends the thread and does a last write on the caller's thread.
 */
#include "runtime/config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/fd_io.h"
#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/secret_text.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

constexpr int kMaxExpansionRounds = 16;
constexpr std::size_t kMaxExpandedLength = 1 << 20;
constexpr std::size_t kMaxVariableName = 63;

std::string chooseStorePath(const char* path) {
    if (path) return path;
    char exe[256] = {};
    // readlink does not terminate its output, so at most 255 bytes are read and the terminator is
    // set below.
    ssize_t n = readlink(platform::procPath("self/exe").c_str(), exe, 255);
    if (n < 0) {
        int e = errno;
        logWarning("Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", e, strerror(e));
    } else {
        exe[n] = '\0';
        std::string text(exe);
        std::size_t slash = text.rfind('/');
        std::string candidate = slash == std::string::npos ? "config.ini" : text.substr(0, slash) + "/config.ini";
        // Opening with append and create checks that the directory is writable and creates an
        // empty config.ini there when none exists; if the open fails, HOME and then the working
        // directory are used.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
    }
    if (const char* home = getenv("HOME")) return std::string(home) + "/config.ini";
    logWarning("Warning, tried finding HOME directory but that also failed, config.ini will be loaded from pwd");
    return "config.ini";
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Bounds a loop of links, as the system's own lookups do.
constexpr int kMaxLinkHops = 40;

// The file a write replaces: the path itself, or where its chain of symbolic
// links ends (a target that does not exist yet included).
std::string writeTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        // A path that is not a link, or that lstat cannot examine (a target not yet created
        // included), ends the walk; that path is the one written.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        char target[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), target, sizeof(target));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) return current;
        std::string next(target, static_cast<std::size_t>(n));
        // A relative target is resolved against the link's own directory; a link named without any
        // slash is already in the working directory, so its target is used as written.
        current = next.front() == '/' || current.find('/') == std::string::npos
                      ? next
                      : directoryOf(current) + "/" + next;
    }
    return current;
}

// The writer's temporary file is ".config.ini.unsaved-" and six letters or
// digits: a name an administrator's own copies beside the file do not have.
constexpr std::string_view kTemporaryMark = ".unsaved-";
constexpr std::size_t kTemporaryUnique = 6;

std::string writeTemporaryTemplate(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    // For example, "/etc/tav/config.ini" gives "/etc/tav/.config.ini.unsaved-XXXXXX", and mkostemp
    // replaces the X's.
    return path.substr(0, at) + "." + path.substr(at) + std::string(kTemporaryMark) +
           std::string(kTemporaryUnique, 'X');
}

// What mkostemp makes of the template.
bool isWriteTemporaryOf(std::string_view name, std::string_view base) {
    const std::size_t prefix = 1 + base.size() + kTemporaryMark.size();
    if (name.size() != prefix + kTemporaryUnique || name[0] != '.' || name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    for (char c : name.substr(prefix)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A crash during a write leaves its temporary file beside the configuration.
void removeWriteTemporaries(const std::string& path) {
    std::string directory = directoryOf(path);
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (dirent* entry = ::readdir(dir)) {
        if (isWriteTemporaryOf(entry->d_name, base)) leftovers.push_back(directory + "/" + entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& leftover : leftovers) {
        if (::unlink(leftover.c_str()) == 0) logInfo("Removed %s, left by an unfinished configuration write", leftover.c_str());
    }
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

ConfigStore& configStore() {
    static ConfigStore store;
    return store;
}

ConfigStore::~ConfigStore() {
    {
        std::lock_guard<std::mutex> wait(writerWaitLock_);
        // The flag is set under writerWaitLock_ so the writer cannot check it and then miss the
        // notify; unlike stopWriterAndFlush, this writes nothing.
        writerStop_.store(true, std::memory_order_release);
    }
    writerWake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

bool ConfigStore::validKey(std::string_view key) {
    // The explicit length keeps the NUL in the set. Keys may not hold "=" because loading splits
    // each line at its first "=", but values may: "a=b=c" loads as key "a" with value "b=c".
    return key.find_first_of(std::string_view("=\r\n\0", 4)) == std::string_view::npos;
}

bool ConfigStore::validValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int ConfigStore::loadConfig(const char* path, bool verbose) {
    std::string chosen = chooseStorePath(path);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // State is reset before the file is read, so a failed read leaves an empty list with
        // nothing unsaved.
        lines_.clear();
        storePath_ = chosen;
        generation_ = written_ = 0;
        failureLogged_ = false;
        unsaved_.clear();
    }
    // Temporaries are removed beside the file a write would replace, which for a symbolic link is
    // in its target's directory.
    removeWriteTemporaries(writeTarget(chosen));
    FILE* file = std::fopen(chosen.c_str(), "re");
    if (!file) {
        int e = errno;
        if (e == ENOENT) {
            if (verbose) logInfo("Creating default configuration %s", chosen.c_str());
            // A missing file is not an error: loading returns 1 with no lines, and the first write
            // creates the file.
            return 1;
        }
        logError("Error %d loading config file %s, (%s)", e, chosen.c_str(), strerror(e));
        return 0;
    }
    if (verbose) logInfo("Using configuration %s", chosen.c_str());
    std::vector<StoredLine> loaded;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        std::string_view text(line, static_cast<std::size_t>(length));
        // Only the newline is removed, so a file with CRLF line ends leaves a trailing carriage
        // return in each value.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        std::size_t eq = text.find('=');
        // A line without "=" is kept with isEntry false and written back verbatim, so blank lines
        // and comments survive a save.
        if (eq == std::string_view::npos) {
            loaded.push_back({{std::string(text), {}}, false});
        } else {
            loaded.push_back({{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))}, true});
        }
    }
    bool readFailed = std::ferror(file) != 0;
    int readErrno = errno;
    std::free(line);
    std::fclose(file);
    if (readFailed) {
        logError("Error %d loading config file %s, (%s)", readErrno, chosen.c_str(), strerror(readErrno));
        return 0;
    }
    std::lock_guard<std::mutex> guard(lock_);
    lines_ = std::move(loaded);
    return 1;
}

std::optional<std::string> ConfigStore::lookup(std::string_view key) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_) {
        if (line.matches(key)) return line.entry.value;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigStore::getConfigRaw(std::string_view key, OptText def) const {
    // The default is used only when the key is absent; a key that is present with an empty value
    // returns the empty string.
    if (auto value = lookup(key)) return value;
    if (def) return std::string(*def);
    return std::nullopt;
}

std::string ConfigStore::expandEnvironment(std::string_view key, std::string text) const {
    // Bounded: a variable whose value refers to itself would otherwise expand forever.
    for (int round = 0; round < kMaxExpansionRounds; ++round) {
        // Each round expands the first ${NAME} found and replaces every occurrence of it; the text
        // stays as it is once there is no "${", no closing brace, or a name longer than 63
        // characters.
        std::size_t open = text.find("${");
        if (open == std::string::npos) break;
        std::size_t close = text.find('}', open + 2);
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 2, close - open - 2);
        if (name.size() > kMaxVariableName) break;
        const char* value = getenv(name.c_str());
        if (!value) {
            std::string keyText(key);
            logWarning("Did not find environment variable '%s' for property '%s'", name.c_str(), keyText.c_str());
            value = "";
        }
        std::string next = replaceAll(text, "${" + name + "}", value);
        // A variable whose value is exactly "${NAME}" leaves the text unchanged and ends the loop;
        // a result over 1 MiB is dropped and the previous text kept. For example, with HOME=/root,
        // "${HOME}/x" becomes "/root/x" in one round.
        if (next == text || next.size() > kMaxExpandedLength) break;
        text = std::move(next);
    }
    return text;
}

std::optional<std::string> ConfigStore::getConfigString(std::string_view key, OptText def) const {
    auto value = getConfigRaw(key, def);
    if (!value) return value;
    return expandEnvironment(key, std::move(*value));
}

int ConfigStore::getConfigInt(std::string_view key, int def) const {
    std::string defText = std::to_string(def);
    auto text = getConfigString(key, defText);
    std::string keyText(key);
    if (!text) {
        logError("Error, invalid value for property \"%s\"", keyText.c_str());
        return 0;
    }
    auto parsed = parseLeadingInteger(*text);
    if (!parsed) {
        logError("Error, property \"%s\" is not a number \"%s\"", keyText.c_str(), text->c_str());
        // A value that is not a number gives 0, not the default: "PingInterval=abc" reads as 0.
        return 0;
    }
    return saturateToInt(parsed->value);
}

bool ConfigStore::getConfigBool(std::string_view key, OptText def) const {
    auto text = getConfigString(key, def);
    // Only exactly "1" after expansion is true; "true", " 1" and "1\r" are all false.
    return text && *text == "1";
}

bool ConfigStore::setConfigProperty(std::string_view key, OptText value) {
    std::string keyText(key);
    std::string valueText(value ? *value : std::string_view());
    if (!validKey(keyText)) {
        logError("Refusing to set a property whose name holds \"=\" or a line break");
        return false;
    }
    if (!validValue(valueText)) {
        logError("Refusing to set property \"%s\": its value holds a line break or NUL", keyText.c_str());
        return false;
    }
    ConfigEntry fresh{keyText, valueText};
    // The local copy is wiped once fresh holds the value, since values can be secrets.
    wipeText(valueText);
    std::lock_guard<std::mutex> guard(lock_);
    // Noting the change before the line is stored still works, because the writer needs lock_ to
    // copy the lines and so sees the new value.
    noteChangeLocked(keyText);
    replaceLocked(std::move(fresh));
    return true;
}

std::size_t ConfigStore::removeConfigProperty(std::string_view key) {
    std::lock_guard<std::mutex> guard(lock_);
    // Old values are overwritten before their lines are freed, and a change is noted even when no
    // line matched.
    wipeValuesLocked(key);
    std::size_t removed = std::erase_if(lines_, [&](const StoredLine& line) { return line.matches(key); });
    noteChangeLocked(key);
    return removed;
}

bool ConfigStore::updateConfigProperty(std::string_view key, const std::function<void(std::string&)>& editor) {
    std::string keyText(key);
    if (!validKey(keyText)) {
        logError("Refusing to set a property whose name holds \"=\" or a line break");
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    std::string value;
    for (const auto& line : lines_) {
        if (line.matches(key)) {
            value = line.entry.value;
            break;
        }
    }
    // The editor runs with lock_ held, so the read, the edit and the store cannot interleave with
    // another update; it must not call back into this store, whose mutex is not recursive. An
    // absent key gives the editor an empty string.
    editor(value);
    if (!validValue(value)) {
        logError("Refusing to set property \"%s\": its value holds a line break or NUL", keyText.c_str());
        // An edited value that fails validation stores nothing and notes no change.
        return false;
    }
    noteChangeLocked(keyText);
    replaceLocked({std::move(keyText), std::move(value)});
    return true;
}

void ConfigStore::replaceLocked(ConfigEntry entry) {
    wipeValuesLocked(entry.key);
    // The first matching line is replaced in place, keeping its position in the file, and later
    // matches are erased: lines X=1, Y=2, X=3 set to X=9 become X=9, Y=2. An absent key is
    // appended.
    auto first = std::find_if(lines_.begin(), lines_.end(), [&](const StoredLine& line) { return line.matches(entry.key); });
    if (first == lines_.end()) {
        lines_.push_back({std::move(entry), true});
        return;
    }
    const std::string key = entry.key;
    first->entry = std::move(entry);
    lines_.erase(std::remove_if(first + 1, lines_.end(), [&](const StoredLine& line) { return line.matches(key); }),
                 lines_.end());
}

std::string ConfigStore::storePath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return storePath_;
}

bool ConfigStore::dirty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return generation_ != written_;
}

std::size_t ConfigStore::entryCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [](const StoredLine& line) { return line.isEntry; }));
}

std::vector<ConfigEntry> ConfigStore::snapshot() const {
    std::vector<ConfigEntry> entries;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_) {
        if (line.isEntry) entries.push_back(line.entry);
    }
    return entries;
}

std::vector<NumberedEntry> ConfigStore::numberedEntries() const {
    std::vector<NumberedEntry> entries;
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        // The number is the 1-based position among all stored lines, non-entries included, so
        // after an unedited load it is the line number in the file.
        if (lines_[i].isEntry) entries.push_back({i + 1, lines_[i].entry});
    }
    return entries;
}

// Temp file in the same directory, fsync, rename: a crash or a full disk never
// leaves a half-written config.ini behind. A config.ini that is a symbolic
// link is written through it: the link's target is the file replaced.
bool ConfigStore::writeFile(const std::vector<StoredLine>& lines, int& error) const {
    std::string path = writeTarget(storePath());
    // Values can be secrets (the administration password).
    SecretText secretContent;
    std::string& content = secretContent.text();
    for (const auto& line : lines) {
        content += line.entry.key;
        if (line.isEntry) {
            content += '=';
            content += line.entry.value;
        }
        content += '\n';
    }
    mode_t mode = 0600;
    struct stat existing {};
    bool exists = ::stat(path.c_str(), &existing) == 0;
    // An existing file's permission bits, including the set-id and sticky bits, and its owner are
    // carried over; a new file gets 0600.
    if (exists) mode = existing.st_mode & 07777;
    std::string tmpl = writeTemporaryTemplate(path);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && exists) (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    ok = ok && writeAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    if (!ok) error = errno;
    // A close error counts only when every earlier step succeeded, so the first errno is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    // rename replaces the target in one step, so readers see either the old file or the whole new
    // one.
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    // Syncing the directory makes the rename itself durable; if the directory cannot be opened or
    // synced, the write still reports success.
    int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void ConfigStore::wipeValuesLocked(std::string_view key) {
    for (auto& line : lines_) {
        if (line.matches(key)) wipeText(line.entry.value);
    }
}

void ConfigStore::noteChangeLocked(std::string_view key) {
    ++generation_;
    // unsaved_ keeps one entry per key, ignoring ASCII case, with the generation of its latest
    // change; it names the keys that are lost if the final write fails.
    std::erase_if(unsaved_, [&](const auto& change) { return equalsIgnoreCase(change.first, key); });
    unsaved_.emplace_back(std::string(key), generation_);
    std::lock_guard<std::mutex> wait(writerWaitLock_);
    // Only the first change of a batch notifies the writer; later changes find writeDue_ already
    // set.
    if (writeDue_) return;
    writeDue_ = true;
    writerWake_.notify_all();
}

bool ConfigStore::writePending() {
    std::vector<StoredLine> copy;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation_ == written_) return true;
        copy = lines_;
        generation = generation_;
    }
    int error = 0;
    // The file is written without lock_ held, so edits are not blocked by disk I/O; the generation
    // that was copied is recorded instead.
    bool ok = writeFile(copy, error);
    for (auto& line : copy) wipeText(line.entry.value);
    std::lock_guard<std::mutex> guard(lock_);
    if (ok) {
        // written_ rises only to the generation copied: if generation 5 was copied and an edit
        // made it 6 during the write, written_ becomes 5, the store stays dirty and that key stays
        // in unsaved_.
        if (generation > written_) written_ = generation;
        std::erase_if(unsaved_, [this](const auto& change) { return change.second <= written_; });
        failureLogged_ = false;
        return true;
    }
    // Stays dirty and is retried on the next pass; one message per failure streak.
    if (!failureLogged_) {
        logError("Error %d updating %s, %s", error, storePath_.c_str(), strerror(error));
        failureLogged_ = true;
    }
    return false;
}

// Sleeps while everything is saved; a change is written a period after
// the first one of a batch, so a burst of changes costs one write.
void ConfigStore::writerLoop() {
    const auto stopping = [this] { return writerStop_.load(std::memory_order_acquire); };
    while (!stopping()) {
        {
            std::unique_lock<std::mutex> wait(writerWaitLock_);
            // First sleeps until a change is due, then waits one full period that only a stop cuts
            // short; edits made during that period find writeDue_ set and join this batch.
            writerWake_.wait(wait, [&] { return writeDue_ || stopping(); });
            writerWake_.wait_for(wait, std::chrono::seconds(writerPeriod_.load()), stopping);
            // The flag is cleared before writing, so an edit made during the write starts the next
            // batch.
            writeDue_ = false;
        }
        if (stopping()) break;  // the stop writes what is left
        if (writePending()) continue;
        // Stays dirty and is retried a period later.
        std::lock_guard<std::mutex> wait(writerWaitLock_);
        // Setting the flag skips the first wait, so the next attempt comes one period later.
        writeDue_ = true;
    }
}

void ConfigStore::startWriter() {
    writerStop_.store(false, std::memory_order_release);
    writer_.start("config", [this] { writerLoop(); });
}

void ConfigStore::stopWriterAndFlush() {
    {
        std::lock_guard<std::mutex> wait(writerWaitLock_);
        writerStop_.store(true, std::memory_order_release);
    }
    writerWake_.notify_all();
    if (writer_.joinable()) writer_.join();
    // The last write runs on the calling thread after the writer has joined, so the two never
    // write at once.
    if (writePending()) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::string keys;
    // The keys listed are those whose latest change no successful write has covered.
    for (const auto& change : unsaved_) keys += (keys.empty() ? "" : ", ") + change.first;
    logError("Error, the changes to %s were not saved to %s", keys.c_str(), storePath_.c_str());
}

}  // namespace tavlink
