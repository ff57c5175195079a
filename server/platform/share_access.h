// The operating-system side of the server's own sign-ins to network shares:
// the network connect and cancel calls, the check that a folder can be
// reached, locking the sign-in folder and file to the server's account, and
// whether a drive letter exists for the server. Failures of the connect
// calls and of the folder check carry the Windows error code the share
// keeper classifies them by (windows_code).
//
// NOTE: this system has no network sign-in of its own (shares are mounted
// outside the server), so connect and cancel answer "not supported" (code
// 50); the keeper is only active as a Windows service, which never happens
// here, so those answers are what a keeper given an account in a test sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::platform {

// Windows error codes the keeper and its tests name.
inline constexpr uint32_t kWinAccessDenied = 5;
inline constexpr uint32_t kWinNotSupported = 50;

// The Windows error code an error carries, looking through wrapping.
struct WindowsCode final : ErrorDetail {
  explicit WindowsCode(uint32_t c) : code(c) {}
  uint32_t code;
};

// An error whose text is message and whose Windows code is code.
Error windows_error(uint32_t code, std::string message);
// The code of err, when it carries one.
std::optional<uint32_t> windows_code(const Error& err);

// Signs in to a share's UNC name as user (a temporary connection, no drive
// letter). Here: always code 50.
Status connect_share(const std::string& remote, const std::string& user,
                     const std::string& password);
// Drops the connection of that name. Here: always code 50.
Status cancel_share(const std::string& name);

// Reads the attributes of path: no error when it exists. EACCES and EPERM
// carry code 5 (access denied); other failures carry no code.
Status stat_dir(const std::string& path);

// Makes the sign-in folder the server account's alone: created with its
// parents when missing, mode 0700, owned by the effective user (else an
// error).
Status secure_folder(const std::string& path);
// Creates path exclusively, write-only, mode 0600, and checks that the
// effective user owns it; the open descriptor, or the system's error.
Result<int> create_private_file(const std::string& path);

// Whether path begins with a drive letter the server does not have. There
// are no drive letters here: always false.
bool drive_missing(std::string_view path);

}  // namespace vc::platform
