/*
 * Reads and writes settings as text rows, and builds the typed settings on top of them. Single and
 * batch writes pass through one sealing step for secret keys, and get reverses it; the hardware
 * pair is written by its own transaction straight to the statements, as it needs neither sealing
 * nor the rule that an empty value deletes. The server's id and name are kept in memory and shared
 * by copies of the store, so each path that writes rows which may hold them, or any other setting,
 * tells the kept values afterwards.
 */
#include "settings/store.h"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <climits>

#include "base/text.h"
#include "db/queries.h"
#include "hwdevice/backends.h"

namespace vc::settings {
namespace {

Status fill_random(uint8_t* buf, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the buffer is full.
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read random bytes"));
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

bool is_container_id(std::string_view s) {
  if (s.size() < 12 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A decimal integer with at most one leading sign; parse_int alone would
// also take a second sign after a "+".
Result<int64_t> parse_decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // For "+-1" the rest after the first sign is "-1", which is not all digits: invalid syntax.
  // "99999999999999999999" is all digits but does not fit 64 bits, so the error says out of range.
  bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  if (auto v = parse_int(s); v && well_formed) return *v;
  return fail(Error::invalid("parsing " + quote(s) + ": " +
                             (well_formed ? "value out of range" : "invalid syntax")));
}

}  // namespace

Status UploadPreference::validate() const {
  if (bps < 0 || bps > kMaxUploadBps)
    return fail(Error::invalid("remote upload bps must be between 0 and 1000000000000"));
  return ok();
}

Result<std::string> Store::stored_form(std::string_view key, std::string_view value) const {
  // Without a box a secret is stored as plain text, and get returns it as it is because it lacks
  // the sealed prefix.
  if (box_ && is_secret_key(key)) return box_->seal(key, value);
  return std::string(value);
}

Result<std::string> Store::get(const Context& ctx, std::string_view key,
                               std::string_view fallback) const {
  auto v = q_->get_setting(ctx, key);
  if (!v) {
    if (v.error().is(db::kNoRows)) return std::string(fallback);
    return fail(v.error());
  }
  // Only secret keys are sealed; any other value is returned as written,
  // even one that happens to begin like a sealed text.
  if (!is_secret_key(key) || !v->starts_with(kSealedPrefix)) return std::move(*v);
  if (!box_)
    return fail(Error(ErrorKind::Unavailable,
                      "setting " + std::string(key) + " is sealed and no settings key is loaded"));
  auto plain = box_->open(key, *v);
  if (!plain) {
    warn_unopenable(key);
    return fail(plain.error().wrap("setting " + std::string(key)));
  }
  return std::move(*plain);
}

void Store::warn_unopenable(std::string_view key) const {
  if (!log_) return;
  {
    // Copies of the store share this set, hence the lock; it is released before the logger is
    // called.
    std::lock_guard lock(warned_->mu);
    if (!warned_->keys.emplace(key).second) return;
  }
  // The name only: the stored text is the secret, sealed or not.
  log_->warn(
      "a sealed setting cannot be opened with the current settings.key and is treated "
      "as unset; enter it again",
      {{"setting", std::string(key)}});
}

Status Store::set(const Context& ctx, std::string_view key, std::string_view value) const {
  Status st = value.empty() ? q_->delete_setting(ctx, key)
                            : q_->set_setting(ctx, key, TRY(stored_form(key, value)));
  // This comes after the write: dropped earlier, the kept id and name could be read back from the
  // old row by another thread and stay stale.
  kept_->changed();
  return st;
}

Status Store::set_many(const Context& ctx, const std::map<std::string, std::string>& values) const {
  // The settings statements are part of a query object, which runs the
  // transaction; inside it the store still uses only its own statements.
  Status st = db::self(q_).transaction(ctx, [&](const db::Queries& whole) -> Status {
    // Statements must go through tx to be part of the transaction. Any error, a failed sealing
    // included, leaves the function early and undoes the entries already written.
    const db::SettingsQueries& tx = whole;
    for (const auto& [key, value] : values) {
      if (value.empty())
        TRY(tx.delete_setting(ctx, key));
      else
        TRY(tx.set_setting(ctx, key, TRY(stored_form(key, value))));
    }
    return ok();
  });
  kept_->changed();
  return st;
}

Result<std::string> Store::server_id(const Context& ctx) const {
  return kept_->id.get([&]() -> Result<std::string> {
    std::string existing = TRY(get(ctx, "server.id", ""));
    if (!existing.empty()) return existing;
    uint8_t raw[16];
    TRY(fill_random(raw, sizeof raw));
    std::string id;
    // Two digits for each byte, with a leading zero where needed (10 gives "0a"), so 16 bytes
    // always make 32 characters.
    for (uint8_t b : raw) id += fmt::format("{:02x}", b);
    // Two first calls may race here: the insert leaves a row that exists
    // alone, and both read back whichever was stored first.
    TRY(q_->add_setting(ctx, "server.id", id));
    return q_->get_setting(ctx, "server.id");
  });
}

std::string Store::server_name(const Context& ctx) const {
  auto name = kept_->name.get([&] { return get(ctx, "server.name", ""); });
  // An empty name and a failed read both end in the default name.
  if (name && !name->empty()) return *name;
  return default_server_name();
}

std::string Store::default_server_name() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text is terminated
  // even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return server_name_from_host(std::nullopt);
  return server_name_from_host(std::string_view(buf));
}

std::string Store::server_name_from_host(std::optional<std::string_view> host) {
  if (!host) return std::string(kProductName);
  std::string_view name = *host;
  // The final dot goes first, or "media.local." would keep its suffix. What is left may be empty
  // (".local") or look like a container id, 12 to 64 lower-case hex digits; the product name then
  // stands in.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() >= 6 && name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty() || is_container_id(name) || name == "localhost")
    return std::string(kProductName);
  return std::string(name);
}

Result<HardwareChoice> Store::hardware_preference(const Context& ctx,
                                                  std::string_view configured_backend,
                                                  std::optional<int64_t> configured_device) const {
  auto rows = TRY(q_->list_settings(ctx));
  // Null means no row, which differs from a row with an empty value: an empty stored backend still
  // overrides the configured one. Both pointers point into rows.
  const db::Setting* stored_backend = nullptr;
  const db::Setting* stored_device = nullptr;
  for (const auto& s : rows) {
    if (s.key == "transcode.hwaccel")
      stored_backend = &s;
    else if (s.key == "transcode.device")
      stored_device = &s;
  }
  HardwareChoice out;
  out.backend = stored_backend ? stored_backend->value : std::string(configured_backend);
  std::string device_text = "-1";
  // The configured device belongs to the configured backend. With "nvenc" and 1 configured, a
  // stored "qsv" leaves the device at "-1", the default adapter, while a stored "nvenc" keeps 1. A
  // stored device overrides either result.
  if (out.backend == configured_backend && configured_device && *configured_device != -1)
    device_text = std::to_string(*configured_device);
  if (stored_device) device_text = stored_device->value;
  auto device = parse_decimal(device_text);
  if (!device) return fail(device.error().wrap("stored hardware device"));
  if (*device != -1) out.device = *device;
  return out;
}

Status Store::set_hardware_preference(const Context& ctx, db::Pool& pool, std::string_view backend,
                                      std::optional<int64_t> device) const {
  TRY(hwdevice::validate(backend, device));
  auto tx = TRY(pool.begin(ctx));
  db::Queries q(*tx);
  // No device is written as "-1" rather than left out, so that it replaces a device stored earlier
  // and overrides a configured one.
  std::string device_text = device && *device != -1 ? std::to_string(*device) : "-1";
  // An empty backend is written as it is, not deleted: a stored key, even an
  // empty one, overrides the configured backend.
  for (auto [key, value] : {std::pair{"transcode.hwaccel", std::string(backend)},
                            std::pair{"transcode.device", device_text}}) {
    if (auto st = q.set_setting(ctx, key, value); !st) {
      [[maybe_unused]] auto rolled_back = tx->rollback();
      return st;
    }
  }
  Status st = tx->commit();
  kept_->changed();
  return st;
}

Result<UploadPreference> Store::upload(const Context& ctx, int64_t default_bps,
                                       bool default_enforce) const {
  UploadPreference defaults{default_bps, default_enforce};
  // The defaults are checked even when a stored value would replace them, so a default out of
  // range fails every call.
  TRY(defaults.validate());
  std::string text = TRY(get(ctx, "network.upload", ""));
  if (text.empty()) return defaults;
  auto stored = json::decode<UploadPreference>(text);
  if (!stored) return fail(stored.error().wrap("stored upload setting"));
  TRY(stored->validate());
  return *stored;
}

Status Store::set_upload(const Context& ctx, int64_t bps, bool enforce) const {
  UploadPreference p{bps, enforce};
  TRY(p.validate());
  // The encoded text is never empty, so set stores even a ceiling of 0 with enforce off instead of
  // deleting the key.
  return set(ctx, "network.upload", json::encode(p));
}

// The endings matter: is_secret_key makes the store seal the second name's value and leave the
// first one's readable.
std::pair<std::string, std::string> Store::challenge_keys(std::string_view provider) {
  return {fmt::format("auth.{}.site_key", provider), fmt::format("auth.{}.secret_key", provider)};
}

}  // namespace vc::settings
