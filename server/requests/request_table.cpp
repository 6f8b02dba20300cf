/*
 * Fills the request-handler table at start-up by clearing it and then calling each request
 * module's register function in turn, each of which sets its own entries with HandlerTable::set.
 * Adding a module with handlers means adding one call here.
 */
#include "server/requests/request_table.h"

#include "server/requests/basic_requests.h"
#include "server/requests/bind_requests.h"
#include "server/requests/bound_seconds_request.h"
#include "server/requests/change_nickname.h"
#include "server/requests/device_requests.h"
#include "server/requests/farlink_request.h"
#include "server/requests/hello.h"
#include "server/requests/hub_requests.h"
#include "server/requests/ignore_request.h"
#include "server/requests/list_devices.h"
#include "server/requests/management_requests.h"
#include "server/requests/remote_admin.h"
#include "server/requests/unignore_request.h"

namespace tavlink {

void fillHandlerTable() {
    HandlerTable& table = handlerTable();
    // Without the clear, a repeated fill would keep stale handlers for message types that no
    // module sets any more.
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
    registerRemoteAdminHandlers(table);
    registerFarlinkRequestHandler(table);
    registerHubRequestHandlers(table);
    registerChangeNicknameHandler(table);
}

}  // namespace tavlink
