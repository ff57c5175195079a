// Reading media files straight from a library folder on someone's behalf
// (direct play, downloads, subtitles beside a video) without ever leaving
// that folder: a stored path is checked against its library root, lexically
// and with links resolved, and a file is opened only through the root's own
// descriptor, so neither ".." nor a symbolic link can reach outside it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vc::library {

// A media path that lies outside its library root (lexically, or once its
// links are resolved).
inline const Sentinel kOutsideLibrary{ErrorKind::PermissionDenied, "file is outside its library"};
// An opened media path that is a folder, pipe, socket or device, or that
// could not be examined.
inline const Sentinel kNotRegularFile{ErrorKind::Invalid, "media is not a regular file"};

// The media path relative to the root, both absolute and cleaned first, with
// no file system access: "." for the root itself, else a path below it
// without "..". Anything else is kOutsideLibrary.
Result<std::string> library_relative(std::string_view root, std::string_view media_path);

// Opens the media file read-only through the root's descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), then requires a regular
// file. A path outside the root is kOutsideLibrary; a root or file that
// cannot be opened (including a link leading out, which the kernel refuses)
// the system's error naming the path; anything not a regular file
// kNotRegularFile.
Result<io::Fd> open_library_file(std::string_view root, std::string_view media_path);

// Checks that the media path lies inside the root lexically and again with
// every link of both resolved. A root or media path that does not exist
// passes (opening it later fails with the system's error).
Status validate_library_path(std::string_view root, std::string_view media_path);

}  // namespace vc::library
