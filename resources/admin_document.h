#pragma once
#include <string_view>

namespace tavlink {
// The administration document sent for request 54 when RemoteAdminScript is
// not set: an XRC dialog resource (UTF-8, CRLF line ends) whose closing
// "script" object holds the event functions the client runs.
std::string_view builtInAdminDocument();
}  // namespace tavlink
