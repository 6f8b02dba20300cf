#pragma once
// config.ini in memory: the server's only source of settings. Keys compare
// without regard to ASCII case; a lookup returns the first match in file order.
// The store keeps every line of the file, so a rewrite changes only the lines
// of the keys that changed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include "runtime/thread.h"
#include <utility>
#include <vector>

namespace tavlink {

struct ConfigEntry {
    std::string key;
    std::string value;
};

// An entry with its line number in the file as it stands.
struct NumberedEntry {
    std::size_t line;
    ConfigEntry entry;
};

using OptText = std::optional<std::string_view>;

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class ConfigStore {
public:
    ConfigStore() = default;
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // 1 loaded or started empty, 0 failed. Replaces whatever the store held.
    int loadConfig(const char* path, bool verbose);

    std::optional<std::string> getConfigString(std::string_view key, OptText def = std::nullopt) const;
    std::optional<std::string> getConfigRaw(std::string_view key, OptText def = std::nullopt) const;
    int getConfigInt(std::string_view key, int def) const;
    bool getConfigBool(std::string_view key, OptText def = std::nullopt) const;
    bool getConfigFlag(std::string_view key) const { return getConfigBool(key, "0"); }

    // Refuses (logs, keeps the old value) what would break the line format.
    // The first line of the key takes the new value in place (later lines of
    // it go); a new key is appended.
    bool setConfigProperty(std::string_view key, OptText value);
    // As setConfigProperty, the editor starting from the value lookups see.
    // It runs under the store lock and must not call back into the store.
    bool updateConfigProperty(std::string_view key, const std::function<void(std::string&)>& editor);
    // Removes every line of that key; the number removed.
    std::size_t removeConfigProperty(std::string_view key);

    void startWriter();
    // Stops the writer and writes once more when changes are pending.
    void stopWriterAndFlush();
    // One writer pass: true when nothing was pending or the write succeeded.
    bool writePending();

    std::string storePath() const;
    bool dirty() const;
    std::vector<ConfigEntry> snapshot() const;
    std::vector<NumberedEntry> numberedEntries() const;
    std::size_t entryCount() const;
    // Seconds between writer passes; tests shorten it.
    void setWriterPeriodSeconds(int seconds) { writerPeriod_ = seconds; }

    static bool validKey(std::string_view key);
    static bool validValue(std::string_view value);

private:
    // One line of the file: an entry, or a line without "=" kept as it was read.
    struct StoredLine {
        ConfigEntry entry;  // a kept line's whole text is in entry.key
        bool isEntry = true;
        bool matches(std::string_view key) const { return isEntry && equalsIgnoreCase(entry.key, key); }
    };

    std::optional<std::string> lookup(std::string_view key) const;
    std::string expandEnvironment(std::string_view key, std::string text) const;
    bool writeFile(const std::vector<StoredLine>& lines, int& error) const;
    void writerLoop();
    // Puts the entry at the key's first line, or at the end; later lines of the key go.
    void replaceLocked(ConfigEntry entry);

    mutable std::mutex lock_;
    std::vector<StoredLine> lines_;
    std::uint64_t generation_ = 0;  // changes made
    std::uint64_t written_ = 0;     // generation last written
    bool failureLogged_ = false;
    // Keys changed since the last write, with the generation of their last change.
    std::vector<std::pair<std::string, std::uint64_t>> unsaved_;
    void noteChangeLocked(std::string_view key);
    // Overwrites the values of the entries about to be replaced or removed.
    void wipeValuesLocked(std::string_view key);
    std::string storePath_;
    Thread writer_;
    std::atomic<bool> writerStop_{false};
    // Wakes the writer's wait at once on a stop or a first unsaved change;
    // taken after lock_ where both are held.
    std::mutex writerWaitLock_;
    std::condition_variable writerWake_;
    bool writeDue_ = false;  // under writerWaitLock_: a change waits for the writer
    std::atomic<int> writerPeriod_{5};
};

// The process-wide store every subsystem reads its settings through.
ConfigStore& configStore();

inline std::optional<std::string> getConfigString(std::string_view key, OptText def = std::nullopt) {
    return configStore().getConfigString(key, def);
}
inline std::optional<std::string> getConfigRaw(std::string_view key, OptText def = std::nullopt) {
    return configStore().getConfigRaw(key, def);
}
inline int getConfigInt(std::string_view key, int def) { return configStore().getConfigInt(key, def); }
inline bool getConfigBool(std::string_view key, OptText def = std::nullopt) {
    return configStore().getConfigBool(key, def);
}
inline bool getConfigFlag(std::string_view key) { return configStore().getConfigFlag(key); }
inline bool setConfigProperty(std::string_view key, OptText value) {
    return configStore().setConfigProperty(key, value);
}
inline bool updateConfigProperty(std::string_view key, const std::function<void(std::string&)>& editor) {
    return configStore().updateConfigProperty(key, editor);
}

}  // namespace tavlink
