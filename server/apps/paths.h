// The mapping of the apps' folders onto this server's. Radarr and Sonarr
// often run elsewhere (another machine, a container, Windows) and see the
// media under other paths; each connection keeps a list of mappings from
// the start of a path as the app sees it to the same folder here.
//
// A path key is a path in one normal form, compared byte for byte. App
// paths become keys with `slashed` (a Windows full path, "D:\Media\x" or
// "\\nas\share\x", is read with slashes; any other path keeps its
// backslashes), local paths with `local_key` (this server's paths are POSIX:
// a backslash is a character of a file name).
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vc::apps {

struct Mapping {
  std::string from;  // the start of the path as the app sees it
  std::string to;    // the same folder as this server sees it
};
BOOST_DESCRIBE_STRUCT(Mapping, (), (from, to))

using PathMap = std::vector<Mapping>;

// The key of a path as an app gives it.
std::string slashed(std::string_view path);
// The key of a path on this server.
std::string local_key(std::string_view path);

// Where an app's file or folder lies here: under the `to` of the longest
// mapping whose `from` holds it (the first of equal length; an empty `from`
// never applies), else the app's path as its key.
std::string to_local(const PathMap& map, std::string_view app_path);

// The key is the folder key or lies below it.
bool under(std::string_view key, std::string_view folder_key);
// Both local paths: the path lies in the folder.
bool inside(std::string_view folder, std::string_view path);
bool inside_any(const std::vector<std::string>& folders, std::string_view path);
// The key of the innermost root holding the path; empty when none does.
std::string root_key(const std::vector<std::string>& roots, std::string_view path);

// Mappings that would bring app root folders that lie outside every
// library folder into one, checked against the folders on this disk.
std::vector<Mapping> suggest(const std::vector<std::string>& app_roots,
                             const std::vector<std::string>& library_folders,
                             const std::vector<std::string>& item_paths, const PathMap& map);
// Whether the local candidate folder really holds the app's items under the
// app root key: one of the first 20 items below it exists as a folder there.
bool holds_item(std::string_view root_key, std::string_view candidate,
                const std::vector<std::string>& item_paths);

}  // namespace vc::apps
