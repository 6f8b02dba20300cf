#include "net/handler_table.h"

#include "net/basic_requests.h"
#include "net/bind_requests.h"
#include "net/bound_seconds_request.h"
#include "net/device_requests.h"
#include "net/hello.h"
#include "net/ignore_request.h"
#include "net/list_devices.h"
#include "net/management_requests.h"
#include "net/unignore_request.h"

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

void fillHandlerTable() {
    HandlerTable& table = handlerTable();
    table.clear();
    registerHelloHandler(table);
    registerBasicRequestHandlers(table);
    registerManagementRequestHandlers(table);
    registerListDevicesHandler(table);
    registerUnignoreHandler(table);
    registerBoundSecondsHandler(table);
    registerDeviceRequestHandlers(table);
    registerBindRequestHandlers(table);
    registerIgnoreRequestHandler(table);
}

}  // namespace tavlink
