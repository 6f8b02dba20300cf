#pragma once
// Gives the service list its Farlink kinds, wired to the server
// announcement; called by main before the services are created.

namespace tavlink {

void installFarlinkServiceMaker();

}  // namespace tavlink
