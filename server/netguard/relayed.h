// Whether a proxy relayed a request, whatever the guard thinks of it.
#pragma once

#include "http/http.h"

namespace vc::netguard {

// Whether the request names a client in any forwarding header, trusted or
// not: a proxy relayed it.
bool relayed(const http::Request& req);

}  // namespace vc::netguard
