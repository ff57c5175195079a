// The start-up redirect of tuner connections, for tests and trials with a
// fake tuner on this machine (loopback is refused by the dial rule, and
// port 80 needs root). It is configuration only (live_tv.connect_to,
// VELLUMCAST_LIVE_TV_CONNECT_TO), never an API setting:
//
//   192.168.77.2:80:127.0.0.1:40123,192.168.77.2:5004:127.0.0.1:40124
//
// Each entry names a private IP literal and port 80 or 5004 as a client
// would dial them and the loopback address and port the connection really
// goes to. Every rule runs on the address asked for; only the final connect
// goes elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/httpx.h"

namespace vc::tuner {

struct ConnectToEntry {
  std::string host;  // a private IP literal, as the connect hook sees it
  uint16_t port = 0;
  std::string target;  // a loopback address
  uint16_t target_port = 0;
  std::string text;  // the entry as written
};

// The entries of a comma-separated list; a malformed entry is an Invalid
// error naming it. An empty text gives none.
Result<std::vector<ConnectToEntry>> parse_connect_to(std::string_view text);

// The redirect of those entries, for TransportOptions::connect_to.
httpx::ConnectTo connect_to(std::vector<ConnectToEntry> entries);

}  // namespace vc::tuner
