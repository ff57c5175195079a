// The web client's files as the build embedded them.
#pragma once

#include <span>
#include <string_view>

namespace vc::webui {

struct EmbeddedFile {
  std::string_view name;  // relative to dist, "/"-separated
  std::string_view bytes;
};

// Sorted by name; empty when the build found no web/dist.
std::span<const EmbeddedFile> embedded_files();

}  // namespace vc::webui
