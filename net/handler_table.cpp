/*
 * Counts the filled entries and holds the single table, built on first use.
 */
#include "net/handler_table.h"

namespace tavlink {

std::size_t HandlerTable::count() const {
    std::size_t n = 0;
    for (RequestHandler entry : entries_) n += entry != nullptr;
    return n;
}

HandlerTable& handlerTable() {
    static HandlerTable table;
    return table;
}

}  // namespace tavlink
