/*
 * Checks each entry of the loaded configuration at start-up. It logs a warning for any value the
 * server would read differently from how it looks, an error for an unusable port, and a nearby
 * known key for any key that no table row accepts. reviewConfiguration walks the numbered entries,
 * looks each key up in the key table, reports repeats and then checks the value by the key's kind.
 * The value it judges is the one getConfigString returns, with environment expansion, while the
 * log shows the value as written. Nothing in the store is changed.
 */
#include "runtime/config_review.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/config_keys.h"
#include "runtime/config_store.h"
#include "runtime/logger.h"
#include "runtime/text_helpers.h"

namespace tavlink {
namespace {

constexpr std::size_t kMaxSuggestionEdits = 2;
// Long values are cut in the log; the key and the start say enough.
constexpr std::size_t kMaxShownValue = 120;

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string foldedText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = folded(c);
    return out;
}

// Exact up to kMaxSuggestionEdits; anything larger means "too far".
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::size_t lengthGap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    // An edit distance is never smaller than the length gap, so a gap above two already proves
    // "too far" without filling the table.
    if (lengthGap > kMaxSuggestionEdits) return lengthGap;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Only one row of the table is kept: before row[j] is overwritten it still holds the
        // previous row's value, which becomes the diagonal for column j+1. For example, "TCPPrt"
        // against "TCPPort" ends at 1, one insertion.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t replace = diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, replace});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Control characters escaped (a trailing carriage return must show), long values cut.
std::string shown(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < kMaxShownValue; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Other control bytes and DEL become \xNN; bytes above 0x7f pass through unchanged.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (value.size() > kMaxShownValue) out += "...";
    return out;
}

bool onlySpace(std::string_view text) {
    // Space and the bytes from tab through carriage return count as space; an empty text counts as
    // only space.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

struct Reviewed {
    // A reference into the caller's entry vector, so a Reviewed must not outlive that vector.
    const NumberedEntry& numbered;
    std::string key;    // as shown
    std::string value;  // as shown
};

void reviewSwitch(const Reviewed& r, const std::string& read) {
    if (read == "0" || read == "1") return;
    logWarning("Warning, property \"%s\" (line %zu) is \"%s\", not 0 or 1: the server reads it as 0 (off); only "
               "exactly \"1\" is on",
               r.key.c_str(), r.numbered.line, r.value.c_str());
}

void reviewNumber(const Reviewed& r, const std::string& read) {
    auto parsed = parseLeadingInteger(read);
    if (!parsed) {
        logWarning("Warning, property \"%s\" (line %zu) is \"%s\", not a number: the server reads it as 0",
                   r.key.c_str(), r.numbered.line, r.value.c_str());
        return;
    }
    // When saturateToInt returns a different number, the parsed value did not fit an int; that
    // warning takes precedence over the one for trailing text.
    const int used = saturateToInt(parsed->value);
    if (used != parsed->value) {
        logWarning("Warning, property \"%s\" (line %zu) is \"%s\", beyond the 32-bit range: the server reads it as %d",
                   r.key.c_str(), r.numbered.line, r.value.c_str(), used);
    } else if (parsed->end != read.size()) {
        logWarning("Warning, property \"%s\" (line %zu) is \"%s\", a number followed by other text: the server "
                   "reads it as %d",
                   r.key.c_str(), r.numbered.line, r.value.c_str(), used);
    }
}

// A number from 0 to 65535, white space after it warned about; anything else
// stops the start rather than listen or connect elsewhere.
bool reviewPort(const Reviewed& r, const std::string& read) {
    auto parsed = parseLeadingInteger(read);
    // Only white space may follow the number here; reviewNumber below still warns about it,
    // because the number's end falls short of the full length.
    const bool usable = parsed && parsed->value >= 0 && parsed->value <= 65535 && onlySpace(read.substr(parsed->end));
    if (!usable) {
        logError("Error, property \"%s\" (line %zu) is \"%s\", not a port number from 0 to 65535: the server does "
                 "not start",
                 r.key.c_str(), r.numbered.line, r.value.c_str());
        // The error also goes to stderr, without the line number, and is flushed at once.
        std::fprintf(stderr, "Error, property \"%s\" is \"%s\", not a port number from 0 to 65535\n", r.key.c_str(),
                     r.value.c_str());
        std::fflush(stderr);
        return false;
    }
    reviewNumber(r, read);
    return true;
}

bool looksNumeric(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t");
    // A blank value counts as numeric, so an empty ServicePort is judged by reviewPort instead of
    // being taken as a service name.
    if (start == std::string_view::npos) return true;
    const char c = text[start];
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

// The value is never shown: a key nothing reads may well be a secret kept
// under another name ("OldRemoteAdminPassword"). Key, line and the nearest
// known key say enough.
void reviewUnknown(const Reviewed& r) {
    // The raw key is compared, not the escaped one, so the suggestion reflects what the file
    // holds.
    const std::string near = closestKnownConfigKey(r.numbered.entry.key);
    if (near.empty()) {
        logWarning("Warning, property \"%s\" (line %zu) is set, but no part of the server reads that key: the "
                   "value is not used",
                   r.key.c_str(), r.numbered.line);
    } else {
        logWarning("Warning, property \"%s\" (line %zu) is set, but no part of the server reads that key: the "
                   "value is not used; did you mean \"%s\"?",
                   r.key.c_str(), r.numbered.line, shown(near).c_str());
    }
}

}  // namespace

std::string closestKnownConfigKey(std::string_view key) {
    std::string_view best;
    // Starting one above the limit means only candidates within two edits are ever recorded; the
    // strict comparison below keeps the earliest table row among equal distances.
    std::size_t bestEdits = kMaxSuggestionEdits + 1;
    std::string suffix;
    // A device hook's suffix stays as written.
    const std::size_t dot = key.find('.');
    for (const KnownConfigKey& known : knownConfigKeys()) {
        std::size_t edits = editDistance(key, known.name);
        std::string_view withSuffix;
        if (dot != std::string_view::npos && known.kind == ConfigKeyKind::DeviceHook &&
            isDeviceHookSuffix(key.substr(dot))) {
            // The name before the dot is scored alone and the valid suffix is carried over:
            // "onRset.046d" scores 4 against "onReset" whole (the length gap) but 1 by its base,
            // so the suggestion is "onReset.046d".
            std::size_t baseEdits = editDistance(key.substr(0, dot), known.name);
            if (baseEdits < edits) {
                edits = baseEdits;
                withSuffix = key.substr(dot);
            }
        }
        if (edits < bestEdits) {
            bestEdits = edits;
            best = known.name;
            suffix = withSuffix;
        }
    }
    if (bestEdits > kMaxSuggestionEdits) return "";
    return std::string(best) + suffix;
}

bool reviewConfiguration(const ConfigStore& store) {
    const std::vector<NumberedEntry> entries = store.numberedEntries();
    std::unordered_map<std::string, const NumberedEntry*> firstOf;
    bool portsUsable = true;
    // Only stored lines that hold "=" are entries, so a commented line without one is never
    // reviewed.
    for (const NumberedEntry& numbered : entries) {
        const ConfigEntry& entry = numbered.entry;
        // A setting commented out: read as a key nothing reads, which is what it means.
        if (!entry.key.empty() && (entry.key.front() == '#' || entry.key.front() == ';')) continue;
        const KnownConfigKey* known = findKnownConfigKey(entry.key);
        const bool secret = known && known->secret;
        // Secret values and the values of unknown keys are replaced by "(hidden)" in every
        // message.
        Reviewed r{numbered, shown(entry.key), secret || !known ? "(hidden)" : shown(entry.value)};
        // Every line of a key nothing reads is unused, the first as much as a repeat.
        if (!known) {
            reviewUnknown(r);
            continue;
        }
        // The map is keyed by the ASCII-lowercased key, so "tcpport" after "TCPPort" counts as a
        // repeat; device hooks with different suffixes are separate keys. A repeat gets only the
        // repeat warning, not the check by kind.
        auto [first, fresh] = firstOf.emplace(foldedText(entry.key), &numbered);
        if (!fresh) {
            const std::string used = secret ? "(hidden)" : shown(first->second->entry.value);
            logWarning("Warning, property \"%s\" (line %zu) is \"%s\", but line %zu gives that key too: the server "
                       "uses line %zu (\"%s\") and not this one",
                       r.key.c_str(), numbered.line, r.value.c_str(), first->second->line, first->second->line,
                       used.c_str());
            continue;
        }
        switch (known->kind) {
        case ConfigKeyKind::Switch:
            // The value is read back through the store, so ${NAME} references are expanded before
            // the check and a missing variable is logged there.
            reviewSwitch(r, store.getConfigString(entry.key).value_or(""));
            break;
        case ConfigKeyKind::Number:
            reviewNumber(r, store.getConfigString(entry.key).value_or(""));
            break;
        case ConfigKeyKind::ServicePort: {
            const std::string read = store.getConfigString(entry.key).value_or("");
            // A name such as "https" is a service the system looks up.
            if (looksNumeric(read) && !reviewPort(r, read)) portsUsable = false;
            break;
        }
        case ConfigKeyKind::Port:
            // A failing port clears the result, but the loop goes on, so every bad port in the
            // file is logged.
            if (!reviewPort(r, store.getConfigString(entry.key).value_or(""))) portsUsable = false;
            break;
        case ConfigKeyKind::Text:
        case ConfigKeyKind::NotifyingHook:
        case ConfigKeyKind::DeviceHook:
            // Text values are checked only for a trailing carriage return, which loadConfig keeps
            // because it strips just the newline.
            if (!entry.value.empty() && entry.value.back() == '\r') {
                logWarning("Warning, property \"%s\" (line %zu) is \"%s\", which ends with a carriage return (a file "
                           "saved with CRLF line ends?): the server uses it as it is, carriage return included",
                           r.key.c_str(), numbered.line, r.value.c_str());
            }
            break;
        }
    }
    return portsUsable;
}

}  // namespace tavlink
