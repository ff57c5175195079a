// The artwork store: the custom posters an admin gives a movie, show or
// season instead of TMDB's, in the data folder's artwork/ folder. Every
// picture is decoded, turned upright, bounded to 2000 × 3000, flattened
// onto black and kept as a baseline JPEG named after the hash of its own
// bytes ("c-" + 24 hex digits + ".jpg"), so saving a picture twice keeps
// one file. The store also makes the sized copies the image cache serves
// and deletes the pictures no title uses any more.
//
//   artwork::Store store({.dir = data.artwork()});
//   auto name = store.save(bytes);            // or store.fetch(ctx, link)
//   cache.with_custom(&store);
//
// The store has no lock: concurrent saves of one picture write the same
// bytes under the same name, each through its own temporary file. The
// poster service serialises saves, row updates and sweeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "images/cache.h"

namespace vc::artwork {

// The bytes are not one of the three formats, or do not decode.
inline const Sentinel kNotAPicture{ErrorKind::Invalid, "not a JPEG, PNG or WebP picture"};
// Over 20 MiB, over 50,000,000 pixels, or a side of 0.
inline const Sentinel kTooLarge{ErrorKind::Invalid, "the picture is too large"};
// The dial check refused an address (seen inside a FetchError, blocked).
inline const Sentinel kAddressNotAllowed{ErrorKind::PermissionDenied, "address not allowed"};

inline constexpr int64_t kMaxBytes = 20'971'520;
inline constexpr int kMaxWidth = 2000;
inline constexpr int kMaxHeight = 3000;
inline constexpr int kMaxRedirects = 3;

// A link copy that failed: detail of the error Fetch returns. The error's
// message is the text shown ("the link points to this network" when
// blocked, else "could not get the picture: <cause>", link addresses
// hidden).
struct FetchError final : ErrorDetail {
  bool blocked = false;
};
// The FetchError detail of err, or null.
const FetchError* fetch_error(const Error& err);

// Whether a dialled peer ("ip:port", IPv6 in brackets) may be fetched from.
using AllowAddress = std::function<bool(std::string_view host_port)>;
// Only IP addresses outside every local, private and special-purpose range.
bool public_address(std::string_view host_port);

struct StoreOptions {
  std::string dir;
  // Absent: public_address. Tests admit their loopback hosts here.
  AllowAddress allow_address;
  Duration connect_timeout = std::chrono::seconds(10);
  Duration timeout = std::chrono::seconds(30);
};

// Links and uploads on a server that keeps no pictures of its own.
inline const Sentinel kNoStore{ErrorKind::Unavailable, "this server keeps no pictures of its own"};

// The server's own pictures as the poster service keeps them: the Store,
// or Off on a server that keeps none.
class Pictures {
 public:
  virtual ~Pictures() = default;
  // Stores a picture and returns its name. The size limits are checked on
  // the header before anything is decoded; errors: kTooLarge, kNotAPicture,
  // or the disk's.
  virtual Result<std::string> save(std::string_view bytes) const = 0;
  // Copies the picture at an http or https link into the store. Every
  // address dialled (after each of at most 3 redirects too) passes the dial
  // check; no proxy, no kept connection. Errors: kTooLarge and kNotAPicture
  // from save, anything else with a FetchError detail.
  virtual Result<std::string> fetch(const Context& ctx, std::string_view link) const = 0;
  // Deletes the stored pictures `in_use` does not name (a leading "/" is
  // dropped) and their copies in every size folder of images_dir; returns
  // how many it deleted. Only names of the custom form are touched.
  virtual Result<int> sweep(const std::vector<std::string>& in_use,
                            const std::string& images_dir) const = 0;
};

// The pictures of a server that keeps none: links and uploads fail with
// kNoStore, and there is nothing to sweep.
class Off final : public Pictures {
 public:
  Result<std::string> save(std::string_view) const override { return fail(Error(kNoStore)); }
  Result<std::string> fetch(const Context&, std::string_view) const override {
    return fail(Error(kNoStore));
  }
  Result<int> sweep(const std::vector<std::string>&, const std::string&) const override {
    return 0;
  }
};

class Store final : public images::CustomPictures, public Pictures {
 public:
  explicit Store(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }

  Result<std::string> save(std::string_view bytes) const override;
  Result<std::string> fetch(const Context& ctx, std::string_view link) const override;
  // images::CustomPictures: the stored bytes, or a JPEG scaled down to
  // width. A name not of the custom form, or not stored, is NotFound.
  Status scaled(std::string_view file, int width, const std::string& target) override;
  Result<int> sweep(const std::vector<std::string>& in_use,
                    const std::string& images_dir) const override;

 private:
  Result<std::string> get(const Context& ctx, std::string_view link) const;

  std::string dir_;
  AllowAddress allow_;
  Duration connect_timeout_;
  Duration timeout_;
};

// Removes the temporary files (".write-…" of the store, ".download-…" of the
// image cache) that a process which died while writing left behind in the
// artwork folder and in every size folder of the image cache, when they are
// older than an hour; a newer one may belong to a write still running.
// Returns how many it removed.
int remove_stray_temporaries(const std::string& artwork_dir, const std::string& images_dir,
                             Time now);

}  // namespace vc::artwork
