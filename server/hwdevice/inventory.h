// The GPU adapter inventory: which adapters the machine has, read by a
// short-lived worker process per adapter namespace so that vendor drivers
// are never loaded into the server itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hwdevice/json_keys.h"

namespace vc::hwdevice {

struct Adapter {
  std::string namespace_;  // "directx" or "cuda"
  int64_t index = 0;       // enumeration index or device ordinal
  std::string name;        // at most 128 characters
  uint32_t vendor_id = 0;  // PCI vendor id; 0 when unknown

  static constexpr json::FieldOption json_options[] = {
      {"vendor_id", json::kOmitEmpty},
  };
  friend bool operator==(const Adapter&, const Adapter&) = default;
};
BOOST_DESCRIBE_STRUCT(Adapter, (), (namespace_, index, name, vendor_id))

struct EnumerationDiagnostic {
  std::string namespace_;
  bool ok = false;
  std::string detail;  // the enumeration's error, at most 512 characters

  static constexpr json::FieldOption json_options[] = {
      {"detail", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(EnumerationDiagnostic, (), (namespace_, ok, detail))

struct Inventory {
  bool supported = false;
  bool checking = false;                           // set by a consumer while a fresh scan runs
  std::vector<Adapter> adapters;                   // DirectX first, then CUDA
  std::vector<EnumerationDiagnostic> diagnostics;  // one per namespace

  static constexpr json::FieldOption json_options[] = {
      {"checking", json::kOmitEmpty},
  };
  // A copy with its own lists.
  Inventory clone() const { return *this; }
};
BOOST_DESCRIBE_STRUCT(Inventory, (), (supported, checking, adapters, diagnostics))

// The adapter namespaces, in inventory order.
inline constexpr std::string_view kNamespaces[] = {"directx", "cuda"};

// Bounds of one worker's output and listing.
inline constexpr size_t kMaxWorkerOutput = 65536;
inline constexpr size_t kMaxAdaptersPerNamespace = 64;
inline constexpr Duration kNamespaceTimeLimit = std::chrono::seconds(5);

// Runs one worker for a namespace and returns what it printed.
using EnumerationRun = std::function<Result<std::string>(const Context&, std::string_view)>;
// Takes an inventory; never fails (failures become diagnostics). A scan
// that ends with its context may leave a worker run finishing; the scanner
// joins such runs when its last copy is destroyed.
using Scanner = std::function<Inventory(const Context&)>;

// A scanner that runs `executable gpu-adapters --native <namespace>`. An
// empty path makes every namespace fail with "server executable is
// unavailable".
Scanner new_scanner(std::string executable);
// The same scanner over another way of running a worker (tests use it).
Scanner scanner_with_run(EnumerationRun run, Duration limit = kNamespaceTimeLimit);

// Checks a worker's listing for the namespace asked for and returns its
// adapters sorted by index.
Result<std::vector<Adapter>> decode_listing(std::string_view output, std::string_view ns);

// Invalid UTF-8 as U+FFFD, control characters of U+0000–U+00FF as spaces,
// white space trimmed, cut to at most max_chars code points.
std::string clean_text(std::string_view text, size_t max_chars);
// The cleaned name, or "<namespace> device <index>" when nothing is left.
std::string adapter_name(std::string_view name, std::string_view ns, int64_t index);

// The worker side: enumerates one namespace in this process and returns the
// one-line JSON listing (without the line feed).
Result<std::string> write_native(std::string_view ns);

}  // namespace vc::hwdevice
