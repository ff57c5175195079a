// Facts about the operating system the server was built for.
#pragma once

#include <string_view>

namespace vc::platform {

// The server's operating system as clients name it; they choose folder path
// examples ("D:\Movies" or "/srv/movies") by it.
#if defined(_WIN32)
inline constexpr std::string_view kOSName = "windows";
#else
inline constexpr std::string_view kOSName = "linux";
#endif

}  // namespace vc::platform
