// The files the moves into the service and back hand between processes
// (what the desktop user's step found, how far a move has come), the data
// folder's copy, and the words the tray's dialogs and menu use for sizes
// and folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::service {

struct Folder {
  std::string path;
  std::string library;
  bool write = false;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Drive {
  std::string drive;
  std::string remote;
  friend bool operator==(const Drive&, const Drive&) = default;
};

struct Prep {
  std::string from;
  int port = 0;
  int64_t bytes = 0;
  std::optional<std::vector<Folder>> folders;  // null when never filled
  std::vector<Drive> drives;

  // The folders not on a network path after rewrite; here every folder.
  std::vector<Folder> local() const;
  std::string rewrite(const std::string& path) const;
  std::vector<std::string> hosts() const;
};

struct Progress {
  std::string stage;
  std::vector<std::string> done;
  int64_t bytes = 0;
  int64_t total = 0;
  bool finished = false;
  bool ok = false;
  std::string message;
  std::string reference;
  int port = 0;
  bool rolled_back = false;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// Compact JSON, keys in table order, "<", ">" and "&" escaped.
std::string encode_prep(const Prep& p);
std::string encode_progress(const Progress& p);
// Keys matched without case, unknown keys ignored; what decoded stays.
Prep decode_prep(std::string_view text);
Progress decode_progress(std::string_view text);

// Best effort: an empty path writes nothing; the file is replaced whole.
// It never follows a link at path (the folder may be the user's).
void write_progress(const std::string& path, const Progress& p);
Progress read_progress(const std::string& path);

// Measures a user's data folder for a move into the service: the port
// (tray-port, else 27587), the size and the libraries' folders (from the
// server's "folders" command). Without vellumcast.db: an empty list and no
// From. On an error the Prep gathered so far comes back in *out.
// With as_user the "folders" command runs under that account (runuser).
Status prepare(const std::string& data_dir, const std::string& server, Prep* out,
               const std::string& as_user = "");
// The -service prep action: prepare(folder) written to prep_file.
Status prep_file(const std::string& prep_file, const std::string& folder,
                 const std::string& server);
// Replaces path with text whole, never writing through a link; with owner
// the new file belongs to that uid.
Status write_whole(const std::string& path, std::string_view text,
                   std::optional<uid_t> owner = std::nullopt);

// Top-level names a copy into the service, and one back, leave out.
const std::set<std::string, std::less<>>& skip_into();
const std::set<std::string, std::less<>>& skip_back();

// "X:" for a path on a drive letter, else "" (this system has none in use,
// the rule stays for paths handed over as text).
std::string drive_letter(std::string_view path);
// "Give access to the Films folder…", "Give access to 3 folders…", "".
std::string access_label(const std::vector<std::string>& paths);
// Bytes of regular files under root, skip_into's top-level names left out.
int64_t data_size(const std::string& root);
// "less than 0.1 GB", "1.5 GB".
std::string gb(int64_t bytes);

// Copies the data folder from into to: regular files only, none
// overwritten, links never followed; the callback gets each file's bytes.
// With owner, what is made belongs to that uid.
Status migrate(const std::string& from, const std::string& to,
               const std::set<std::string, std::less<>>* skip = nullptr,
               const std::function<void(int64_t)>& progress = {},
               std::optional<uid_t> owner = std::nullopt);
// A new file at target (an existing one is refused) with source's bytes.
Result<int64_t> copy_file(const std::string& source, const std::string& target,
                          std::optional<uid_t> owner = std::nullopt);

}  // namespace vc::service
