// Serving the browser client: every path outside "/api/" gets a file of the
// client's tree or, where the path names no file, its index page, so the
// client's own routes load on a direct visit. Each file is read, tagged and
// compressed once, on its first request, then served from memory with
// conditional and range answers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace vc::webui {

// A read-only tree of files rooted at the client's dist folder.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The bytes of a file ("assets/app.js"); nothing when no such file.
  virtual std::optional<std::string_view> read(std::string_view name) const = 0;
  virtual bool is_dir(std::string_view name) const = 0;
};

// The tree the build embedded.
const FileTree& embedded_tree();

// A tree in memory (tests, tools).
class MemoryTree final : public FileTree {
 public:
  void add(std::string name, std::string bytes) { files_[std::move(name)] = std::move(bytes); }
  std::optional<std::string_view> read(std::string_view name) const override;
  bool is_dir(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The handler over a tree (the embedded one by default). The tree must
// outlive the handler.
http::Handler handler(const FileTree& tree = embedded_tree());

// The media type of a file name by its extension: the server's own table,
// then well-known types; "" when the extension is unknown.
std::string media_type_by_extension(std::string_view name);
// Content sniffing for names without a known extension.
std::string sniff_media_type(std::string_view bytes);
// Whether an Accept-Encoding value takes gzip.
bool accepts_gzip(std::string_view accept_encoding);
// Lexical cleaning of a URL path ("/a//b/../c" → "/a/c"), never above "/".
std::string clean_path(std::string_view path);

inline constexpr std::string_view kNotBuilt = "the web UI has not been built\n";

}  // namespace vc::webui
