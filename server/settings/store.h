// The run-time settings: text values under dotted lower-case keys in the
// settings table, with defaults, the rule that an empty value deletes a key,
// and a few typed settings (server id and name, hardware and upload
// preferences). Stateless over the query object, so safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/kept.h"
#include "base/log.h"
#include "settings/holds.h"
#include "settings/secrets.h"

namespace vc::db {
class SettingsQueries;
class Pool;
}  // namespace vc::db

namespace vc::settings {

inline constexpr std::string_view kProductName = "VellumCast";
inline constexpr int64_t kMaxUploadBps = 1000000000000;

// The remote upload policy stored under "network.upload".
struct UploadPreference {
  int64_t bps = 0;  // the ceiling in bits per second, 0 to kMaxUploadBps
  bool enforce = false;
  Status validate() const;
};
BOOST_DESCRIBE_STRUCT(UploadPreference, (), (bps, enforce))

// The hardware transcoding choice in force; no device means the backend's
// default adapter.
struct HardwareChoice {
  std::string backend;
  std::optional<int64_t> device;
  friend bool operator==(const HardwareChoice&, const HardwareChoice&) = default;
};

class Store {
 public:
  // `New`: a store over the settings statements of the process's query
  // object (which must outlive it). Without a box, secret values are stored
  // as given. With a logger, a sealed value the box cannot open is reported
  // once per setting.
  explicit Store(const db::SettingsQueries& q, std::shared_ptr<const SecretBox> box = nullptr,
                 std::optional<log::Logger> log = std::nullopt)
      : q_(&q), box_(std::move(box)), log_(std::move(log)) {}
  static Store New(const db::SettingsQueries& q, std::shared_ptr<const SecretBox> box = nullptr) {
    return Store(q, std::move(box));
  }

  // The stored value, or the fallback when the key has no row. A failed read
  // is returned as the error; the caller decides whether to go on with its
  // fallback. Secret values (IsSecretKey) are sealed at rest and come back
  // opened here, so read them through the store, never the raw statements.
  Result<std::string> get(const Context& ctx, std::string_view key,
                          std::string_view fallback) const;
  // Stores a non-empty value; an empty value deletes the key.
  Status set(const Context& ctx, std::string_view key, std::string_view value) const;
  // The same rule for every entry, all or nothing in one transaction.
  Status set_many(const Context& ctx, const std::map<std::string, std::string>& values) const;

  // The server's permanent identity (32 lower-case hex characters), made by
  // the first call; concurrent first calls all get the one that was stored.
  Result<std::string> server_id(const Context& ctx) const;
  // "server.name" when set, else default_server_name(); read errors count as unset.
  std::string server_name(const Context& ctx) const;
  // A name made from the computer's host name.
  static std::string default_server_name();
  // The naming rule for a given host name (absent: the lookup failed).
  static std::string server_name_from_host(std::optional<std::string_view> host);

  // The stored choice over the configured one; a configured device follows
  // only the configured backend.
  Result<HardwareChoice> hardware_preference(const Context& ctx,
                                             std::string_view configured_backend,
                                             std::optional<int64_t> configured_device) const;
  // Checks the pair and stores both keys in one transaction on the pool.
  Status set_hardware_preference(const Context& ctx, db::Pool& pool, std::string_view backend,
                                 std::optional<int64_t> device) const;

  // The upload preference in force; the defaults when none is stored.
  Result<UploadPreference> upload(const Context& ctx, int64_t default_bps,
                                  bool default_enforce) const;
  Status set_upload(const Context& ctx, int64_t bps, bool enforce) const;

  // The setting names of a bot-check provider's site key and secret key.
  static std::pair<std::string, std::string> challenge_keys(std::string_view provider);

  // Holds the named settings (keys, or dotted prefixes of groups of keys)
  // while one change reads, checks and stores them and tells the services
  // that follow them; copies of the store share their holds.
  [[nodiscard]] KeyHolds::Hold hold(std::initializer_list<std::string_view> names) const {
    return holds_->hold(names);
  }

 private:
  // The text to store for a value: sealed when the key is secret.
  Result<std::string> stored_form(std::string_view key, std::string_view value) const;

  // Warns, once per setting, that its sealed value cannot be opened.
  void warn_unopenable(std::string_view key) const;

  const db::SettingsQueries* q_;
  std::shared_ptr<const SecretBox> box_;  // may be null
  std::optional<log::Logger> log_;
  // Shared by copies of the store, so each setting is reported once.
  struct Warned {
    std::mutex mu;
    std::set<std::string, std::less<>> keys;  // guarded by mu
  };
  std::shared_ptr<Warned> warned_ = std::make_shared<Warned>();
  // The server's id and stored name, asked of every app that looks the
  // server up, kept until the store writes a setting; shared by copies, as
  // every write of these keys goes through a store.
  struct Kept {
    KeptValue<std::string> id;
    KeptValue<std::string> name;
    void changed() {
      id.changed();
      name.changed();
    }
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  std::shared_ptr<KeyHolds> holds_ = std::make_shared<KeyHolds>();
};

}  // namespace vc::settings
