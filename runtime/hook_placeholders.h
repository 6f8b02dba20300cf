#pragma once
// Placeholder expansion for hook commands. One pass over the configured
// command: each recognised $NAME$ token gets its value, inserted text is never
// scanned again, unknown tokens stay as written. A value that comes from a
// client or a device is quoted for the shell context its token stands in, so
// the shell reads back exactly that text whatever it holds; the password never
// reaches the command line and travels in the child's environment instead.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlink {

// token, value; a missing value leaves the token as written.
using HookPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

enum class PlaceholderKind {
    kVerbatim,  // computed by the server: inserted as it is
    kQuoted,    // from a client or a device: quoted for its shell context
    kSecret,    // the password: passed in the environment, referred to by the command
};

PlaceholderKind placeholderKind(std::string_view token);

// Name of the environment variable that carries the value of $PASSWORD$.
inline constexpr const char* kPasswordVariable = "TAVLINK_PASSWORD";

struct ExpandedCommand {
    std::string text;
    std::vector<std::string> environment;  // "NAME=value" entries added to the child's environment
};

// None (after logging why) when a client or device value stands where it
// cannot be quoted with certainty: inside backquotes, ${...} or $((...)), or
// after a "case" inside $(...). Callers treat that like a shell that cannot
// start: the hook refuses.
std::optional<ExpandedCommand> expandPlaceholders(std::string_view command, const HookPairs& pairs);

// The value as one single-quoted shell word.
std::string shellQuote(std::string_view value);

}  // namespace tavlink
