// The worker side of the inventory: enumerates one adapter namespace inside
// this (short-lived) process and prints the listing.
#include <dlfcn.h>

#include <fmt/format.h>

#include "hwdevice/inventory.h"

namespace vc::hwdevice {
namespace {

struct Listing {
  std::vector<Adapter> adapters;
  std::string error;
  static constexpr json::FieldOption json_options[] = {
      {"error", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Listing, (), (adapters, error))

// NOTE: DXGI exists only on Windows; here the namespace reports why it has
// no adapters, as a machine without the library would.
Result<std::vector<Adapter>> enumerate_directx() {
  return fail(ErrorKind::Unsupported,
              "load DXGI: dxgi.dll is not available on this operating system");
}

// The CUDA driver API, called through pointers found at run time so the
// server never needs the driver to start.
using CuInit = int (*)(unsigned int);
using CuDeviceGetCount = int (*)(int*);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceGetName = int (*)(char*, int, int);

Result<std::vector<Adapter>> enumerate_cuda() {
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  std::string load_error;
  if (!lib) {
    const char* why = dlerror();
    load_error = why ? why : "cannot load libcuda.so.1";
  }
  auto find = [&](const char* name) -> Result<void*> {
    if (!lib)
      return fail(ErrorKind::Unavailable, fmt::format("load CUDA driver {}: {}", name, load_error));
    dlerror();
    void* sym = dlsym(lib, name);
    if (!sym) {
      const char* why = dlerror();
      return fail(ErrorKind::Unavailable,
                  fmt::format("load CUDA driver {}: {}", name, why ? why : "symbol not found"));
    }
    return sym;
  };
  // The driver stays loaded: this process exits right after the listing.
  auto init = reinterpret_cast<CuInit>(TRY(find("cuInit")));
  auto get_count = reinterpret_cast<CuDeviceGetCount>(TRY(find("cuDeviceGetCount")));
  auto get = reinterpret_cast<CuDeviceGet>(TRY(find("cuDeviceGet")));
  auto get_name = reinterpret_cast<CuDeviceGetName>(TRY(find("cuDeviceGetName")));

  if (int rc = init(0); rc != 0)
    return fail(ErrorKind::Unavailable, fmt::format("initialize CUDA driver: error {}", rc));
  int count = 0;
  if (int rc = get_count(&count); rc != 0)
    return fail(ErrorKind::Unavailable, fmt::format("count CUDA devices: error {}", rc));
  if (count < 0 || count > static_cast<int>(kMaxAdaptersPerNamespace))
    return fail(ErrorKind::Invalid, fmt::format("invalid CUDA device count {}", count));
  std::vector<Adapter> out;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    int dev = 0;
    if (int rc = get(&dev, ordinal); rc != 0)
      return fail(ErrorKind::Unavailable,
                  fmt::format("read CUDA device {}: error {}", ordinal, rc));
    char name[256] = {};
    if (int rc = get_name(name, sizeof name, dev); rc != 0)
      return fail(ErrorKind::Unavailable,
                  fmt::format("name CUDA device {}: error {}", ordinal, rc));
    name[sizeof name - 1] = '\0';
    out.push_back(Adapter{"cuda", ordinal, adapter_name(name, "cuda", ordinal), 0x10DE});
  }
  return out;
}

}  // namespace

Result<std::string> write_native(std::string_view ns) {
  Result<std::vector<Adapter>> found;
  if (ns == "directx")
    found = enumerate_directx();
  else if (ns == "cuda")
    found = enumerate_cuda();
  else
    return fail(Error::invalid("unknown adapter namespace"));
  Listing listing;
  if (found)
    listing.adapters = std::move(*found);
  else
    listing.error = clean_text(found.error().message(), 512);
  return json::encode(listing);
}

}  // namespace vc::hwdevice
