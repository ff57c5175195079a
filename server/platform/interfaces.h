// The machine's network interfaces as the system lists them.
#pragma once

#include <string>
#include <vector>

namespace vc::platform {

// The addresses (IPv4 and IPv6, as text without zone) of every interface
// that is up and not a loopback interface, in the order the system lists
// them; empty when the list cannot be read.
std::vector<std::string> interface_addresses();

}  // namespace vc::platform
