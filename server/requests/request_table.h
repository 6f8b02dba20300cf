#pragma once
// The start-up step that fills the request-handler table. A module with
// request handlers adds one register call to it, each register function
// setting its own entries with HandlerTable::set.
#include "net/wire/handler_table.h"

namespace tavlink {

void fillHandlerTable();

}  // namespace tavlink
