/*
 * Serves listing pictures from a folder whose contents are recorded in database rows. picture()
 * answers from disk when the row and the file are both there; otherwise ensure() checks the
 * remembered failures and the address, then shares one download() per key, which passes a checked
 * temporary file to keep(). keep(), sweep() and clear() take mu_ themselves, while evict() and
 * tidy() rely on their caller holding it. A row whose bytes are above zero counts as fetched, and
 * if its file has gone the picture is simply downloaded again.
 */
#include "guide/art_cache.h"

#include <fmt/format.h>

#include <boost/url.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "guide/art.h"

namespace vc::guide {

namespace fs = std::filesystem;

namespace {

// Holds each redirect to the same address rule as the first request, so a permitted address can't
// lead the client off the picture host.
Status redirect_rule(std::string_view picture_base, std::string_view next, int made) {
  if (made >= 2) return fail(Error::invalid("too many redirects"));
  if (!art_allowed(next, picture_base))
    return fail(Error::invalid("redirected off the picture host"));
  return ok();
}

std::string log_url(std::string_view url) {
  return httpx::redact_url(url);
}

bool starts(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

}  // namespace

// Judges by the bytes alone, so a wrong Content-Type header from the host has no effect on what is
// kept.
std::string sniff_image(std::string_view h) {
  if (starts(h, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(h, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(h, "GIF87a") || starts(h, "GIF89a")) return "image/gif";
  // RIFF is a general container with its length in bytes 4 to 7, so the format name is compared
  // from offset 8; 14 bytes cover offsets 8 to 13.
  if (h.size() >= 14 && starts(h, "RIFF") && h.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts(h, "BM")) return "image/bmp";
  // The length is given because the signature starts with a zero byte: a view of the bare literal
  // would be empty and match every input.
  if (starts(h, std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(h, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  return "application/octet-stream";
}

// Any type but PNG is read as JPEG, so the caller must have sniffed the bytes first.
Result<std::pair<int64_t, int64_t>> image_size(std::string_view b, std::string_view type) {
  // Goes through unsigned char so that bytes from 0x80 up don't become negative before they are
  // shifted.
  auto u8 = [&](size_t i) { return static_cast<int64_t>(static_cast<unsigned char>(b[i])); };
  if (type == "image/png") {
    // Eight bytes of signature, four of chunk length and four of chunk type put the width at
    // offset 16 and the height at 20, both big-endian: 0, 0, 0, 2 reads as 2.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR")
      return fail(Error::invalid("png: no header chunk"));
    const int64_t w = (u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19);
    const int64_t h = (u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23);
    return std::pair{w, h};
  }
  // Skips the two-byte start marker. From here each turn needs four bytes: 0xFF, the marker code
  // and a two-byte length.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (u8(i) != 0xFF) return fail(Error::invalid("jpeg: bad marker"));
    const int64_t m = u8(i + 1);
    // These codes carry no length. A second 0xFF is padding, so the step is one byte and the real
    // code can still follow it.
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01 || m == 0xFF) {
      i += m == 0xFF ? 1 : 2;
      continue;
    }
    const size_t len = static_cast<size_t>((u8(i + 2) << 8) | u8(i + 3));
    // C0 to CF are frame headers except C4, C8 and CC. The precision byte at offset 4 is skipped,
    // and the height comes before the width.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 > b.size()) break;
      const int64_t h = (u8(i + 5) << 8) | u8(i + 6);
      const int64_t w = (u8(i + 7) << 8) | u8(i + 8);
      return std::pair{w, h};
    }
    // The length counts its own two bytes but not the marker, so a length of 16 moves on by 18.
    if (len < 2) return fail(Error::invalid("jpeg: bad segment"));
    i += 2 + len;
  }
  return fail(Error::invalid("jpeg: no frame header"));
}

ArtCache::ArtCache(const db::LiveTvGuideQueries& q, std::string dir, std::string picture_base,
                   log::Logger log, Clock& clock, std::unique_ptr<httpx::Client> client)
    : q_(q),
      dir_(std::move(dir)),
      picture_base_(std::move(picture_base)),
      log_(std::move(log)),
      clock_(clock),
      http_(std::move(client)),
      failed_(std::chrono::minutes(1), 4096, clock) {
  // A client passed in is used as it is, without these limits or the redirect rule.
  if (!http_) {
    httpx::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.no_proxy = true;
    o.max_body = kMaxArtBytes;
    o.redirect_check = [base = picture_base_](std::string_view, std::string_view next, int made) {
      return redirect_rule(base, next, made);
    };
    http_ = std::make_unique<httpx::Client>(std::move(o));
  }
}

std::string ArtCache::file_of(std::string_view key) const {
  return (fs::path(dir_) / std::string(key)).string();
}

// Skips the write when the last recorded use is under an hour old: 3599 seconds is left alone,
// 3600 is updated. A failed write is only logged, because the picture can still be served.
void ArtCache::touch(const Context& ctx, const db::LiveTvGuideArt& row) {
  const int64_t now = clock_.now().unix();
  if (now - row.last_used_at < 3600) return;
  if (auto st = q_.touch_guide_art(ctx, now, row.id); !st && !ctx.done())
    log_.warn("live TV picture use not recorded", {{"err", st.error()}});
}

Result<ArtFile> ArtCache::picture(const Context& ctx, std::string_view key) {
  auto row = TRY(q_.get_guide_art(ctx, key));
  if (row.bytes > 0 && !dir_.empty() && fs::exists(file_of(key))) {
    touch(ctx, row);
    return ArtFile{file_of(key), row.content_type};
  }
  auto type = TRY(ensure(ctx, row));
  // mu_ isn't held here, so an eviction or a clear may have removed the file since the download
  // ended.
  if (!fs::exists(file_of(key))) return fail(kErrArtNotListed);
  return ArtFile{file_of(key), type};
}

Result<std::string> ArtCache::ensure(const Context& ctx, const db::LiveTvGuideArt& row) {
  if (auto remembered = failed_.get(row.id)) return fail(*remembered);
  if (!art_allowed(row.url, picture_base_)) {
    log_.warn("live TV picture address refused", {{"url", log_url(row.url)}});
    failed_.set_for(row.id, Error(kErrArtRefused), std::chrono::hours(1));
    return fail(kErrArtRefused);
  }
  // The lambda holds its own copies of the key and address, so it doesn't lean on the caller's
  // row.
  return memo::Do<std::string>(
      flight_, ctx, row.id, [this, key = row.id, url = row.url](const Context& c) {
        auto r = download(c, key, url);
        if (!r) {
          const Error& e = r.error();
          // A row deleted meanwhile says nothing about the host, so it isn't remembered and the
          // key can be tried at once if it is listed again.
          if (e.is(kErrArtNotListed)) return r;
          if (e.is(kErrArtGone)) {
            log_.warn("live TV picture missing upstream", {{"url", log_url(url)}});
            failed_.set_for(key, e, std::chrono::hours(1));
          } else {
            log_.warn("live TV picture unavailable",
                      {{"url", log_url(url)}, {"err", httpx::redact(e)}});
            failed_.set_for(key, e, std::chrono::minutes(1));
          }
        }
        return r;
      });
}

Result<std::string> ArtCache::download(const Context& ctx, const std::string& key,
                                       const std::string& url) {
  // Reads the row again because it may have been deleted, or its picture fetched by an earlier
  // flight, since the caller looked.
  auto row = q_.get_guide_art(ctx, key);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kErrArtNotListed);
    return fail(row.error());
  }
  if (dir_.empty()) return fail(Error::internal("no picture folder"));
  if (row->bytes > 0 && fs::exists(file_of(key))) return row->content_type;
  auto res = TRY(
      http_->send(ctx, {.url = url, .headers = {{"Accept", "image/jpeg, image/png, image/webp"}}}));
  if (res.status == 404 || res.status == 410) return fail(kErrArtGone);
  if (res.status != 200)
    return fail(Error(ErrorKind::Unavailable, fmt::format("upstream returned {}", res.status)));
  const std::string& body = res.body;
  const std::string type = sniff_image(std::string_view(body).substr(0, 512));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return fail(
        Error(kErrNotPicture).with_message(fmt::format("{} ({})", kErrNotPicture.message, type)));
  // WebP pictures are recorded as 0 by 0, since image_size() doesn't read that format.
  int64_t width = 0, height = 0;
  if (type != "image/webp") {
    auto size = image_size(body, type);
    if (!size)
      return fail(
          Error(kErrNotPicture)
              .with_message(fmt::format("{}: {}", kErrNotPicture.message, size.error().message())));
    std::tie(width, height) = *size;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "make the picture folder"));
  // Lies in the same folder as the final file so that keep() can rename it within one file system.
  // The prefix isn't a valid key, which lets tidy() tell unfinished files from pictures.
  const std::string tmp =
      (fs::path(dir_) / (".download-" + crypto::hex_encode(crypto::random_bytes(8).value_or("x"))))
          .string();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) {
      fs::remove(tmp, ec);
      return fail(Error::internal("write the picture"));
    }
  }
  if (auto st = keep(ctx, key, tmp, static_cast<int64_t>(body.size()), type, width, height); !st) {
    // keep() may have renamed the file before failing; removing an absent path is no error.
    fs::remove(tmp, ec);
    return fail(st.error());
  }
  return type;
}

// Looks the row up under mu_, so a sweep or clear that deleted it during the download isn't undone
// by a late file. The file moves into place before the row is marked as fetched, and is taken away
// again if that update fails.
Status ArtCache::keep(const Context& ctx, const std::string& key, const std::string& tmp,
                      int64_t bytes, const std::string& type, int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  auto row = q_.get_guide_art(ctx, key);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kErrArtNotListed);
    return fail(row.error());
  }
  std::error_code ec;
  fs::rename(tmp, file_of(key), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "keep the picture"));
  if (auto st = q_.guide_art_fetched(ctx, bytes, type, width, height, clock_.now().unix(), key);
      !st) {
    fs::remove(file_of(key), ec);
    return st;
  }
  if (auto st = evict(ctx, key); !st)
    log_.warn("live TV pictures not kept within their limit", {{"err", st.error()}});
  return ok();
}

// Deletes in the order the query lists the rows until the total is within the limit: at 257 MiB,
// dropping a 1 MiB picture gives exactly 256 and stops. The spare key protects the picture just
// stored.
Status ArtCache::evict(const Context& ctx, std::string_view spare) {
  int64_t total = TRY(q_.guide_art_bytes(ctx));
  if (total <= kMaxArtTotal) return ok();
  std::vector<std::string> errors;
  for (const auto& row : TRY(q_.list_guide_art_cached(ctx))) {
    if (total <= kMaxArtTotal) break;
    if (row.id == spare) continue;
    std::error_code ec;
    fs::remove(file_of(row.id), ec);  // a missing file counts as removed
    // The bytes of a file that can't be deleted stay in the total, so later rows are removed to
    // make up for them.
    if (ec) {
      errors.push_back(ec.message());
      continue;
    }
    TRY(q_.evict_guide_art(ctx, row.id));
    total -= row.bytes;
  }
  if (!errors.empty()) return fail(Error::internal(join(errors, "\n")));
  return ok();
}

// Removes key-named files without a cached row, and leaves names it doesn't recognise. Temporary
// files must be an hour old, because download() writes them without holding mu_.
Status ArtCache::tidy(const Context& ctx) {
  if (dir_.empty() || !fs::exists(dir_)) return ok();
  std::set<std::string> cached;
  for (const auto& row : TRY(q_.list_guide_art_cached(ctx))) cached.insert(row.id);
  std::vector<std::string> errors;
  std::error_code ec;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    bool remove = false;
    if (valid_art_key(name)) {
      remove = !cached.contains(name);
    } else if (name.starts_with(".download-")) {
      std::error_code tec;
      auto t = fs::last_write_time(e.path(), tec);
      remove = !tec && t <= hour_ago;
    }
    if (!remove) continue;
    std::error_code rec;
    fs::remove(e.path(), rec);
    if (rec && rec != std::errc::no_such_file_or_directory) errors.push_back(rec.message());
  }
  if (ec) errors.push_back(ec.message());
  if (!errors.empty()) return fail(Error::internal(join(errors, "\n")));
  return ok();
}

// Unused rows go first so that evict() measures only what remains, and tidy() runs last to compare
// the folder with the final rows.
Status ArtCache::sweep(const Context& ctx) {
  std::lock_guard lock(mu_);
  std::vector<std::string> errors;
  for (const auto& id : TRY(q_.list_guide_art_unused(ctx, clock_.now().unix() - 7 * 24 * 3600))) {
    std::error_code ec;
    // A file that does not exist (never fetched, or evicted) counts as
    // removed, so its row goes too.
    fs::remove(file_of(id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      errors.push_back(ec.message());
      continue;
    }
    if (auto st = q_.delete_guide_art(ctx, id); !st) {
      errors.push_back(st.error().message());
      return fail(Error::internal(join(errors, "\n")));
    }
  }
  if (auto st = evict(ctx, ""); !st) errors.push_back(st.error().message());
  if (auto st = tidy(ctx); !st) errors.push_back(st.error().message());
  if (!errors.empty()) return fail(Error::internal(join(errors, "\n")));
  return ok();
}

// Goes on after a failed step and reports the errors together. A download still running finds its
// row gone in keep() and discards its file.
Status ArtCache::clear(const Context& ctx) {
  std::lock_guard lock(mu_);
  failed_.clear();
  std::vector<std::string> errors;
  if (auto st = q_.delete_all_guide_art(ctx); !st) errors.push_back(st.error().message());
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) errors.push_back(ec.message());
  }
  if (!errors.empty()) return fail(Error::internal(join(errors, "\n")));
  return ok();
}

}  // namespace vc::guide
