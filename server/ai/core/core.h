// The AI gateway: the one implementation of Gateway the server builds. For
// each person and feature it decides from the server's switches, the
// person's access and own switches and the stored keys whether the feature
// may be used and on which key; it keeps the server key's monthly token
// limit and each person's share of it, asks the provider and counts every
// call. Nothing is cached: every operation reads its rows afresh, so a
// change applies to the next call. A call on the server's key holds the
// most it may use from its limit check until it is counted, so calls side
// by side cannot all pass one check: the month goes past its limit by no
// more than what the calls the check let through use beyond their holds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/core/settings.h"
#include "ai/gateway.h"
#include "ai/keystore/store.h"
#include "ai/provider/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/ai_queries.h"
#include "db/statements.h"

namespace vc::ai {

// The core's statements; QueryCore for the use sums and dropped keys
// reads written in place (db/ai_use_reads.h, db/ai_dropped_keys.h).
using CoreStatements = db::Statements<db::AiQueries, db::QueryCore>;

struct CoreOptions {
  std::optional<CoreStatements> queries;  // required
  const KeyStore* keys = nullptr;
  const ProviderClient* provider = nullptr;
  log::Logger log{nullptr};
  // Called whenever what a person sees of AI may have changed; 0 means
  // everyone. Serve publishes ai.changed with it.
  std::function<void(int64_t user_id)> changed;
  Clock* clock = nullptr;  // absent: the system clock
  // Months are counted in the process's local time zone (TZ).
  Duration timeout{0};        // one model call; 0: 120 s
  Duration check_timeout{0};  // checking a key; 0: 20 s
  Duration busy_budget{0};    // retrying a busy key transaction; 0: 10 s
};

// One month's budget for one person, in tokens.
struct Budget {
  int64_t limit = 0;
  int64_t share = 0;
  int64_t used = 0;
  int64_t mine = 0;
  Time until;             // the month's end
  int64_t last_call = 0;  // the newest call's id when the sums were read
  bool spent() const { return limit > 0 && used >= limit; }
  bool share_spent() const { return limit > 0 && mine >= share; }
  int64_t share_percent() const;
};

// The start and end of t's calendar month in the local time zone.
std::pair<Time, Time> month_of(Time t);
// limit × percent / 100, at least 1.
int64_t share_of(int64_t limit, int64_t percent);

// One person's view of the AI settings, read afresh for each operation.
struct View {
  db::AiSetting settings;
  std::vector<std::string> off;  // features the server turned off
  db::AiPerson person;
  std::vector<db::AiSwitch> switches;
  std::optional<db::AiKey> own;
  std::optional<db::AiKey> server;

  std::string access() const;
  bool own_usable() const;
  bool switch_on(std::string_view feature) const;
};

// The stored access, else server for an admin, none for an account with
// viewer limits, own for everyone else.
std::string access_of(std::string_view stored, bool admin, bool limited);
// The key as features see it, with the catalogue's price.
Key key_of(const db::AiKey& record);
// The key record a person would use for the feature, or the refusal.
Result<db::AiKey> resolve(const View& v, bool admin, std::string_view feature);

// The key operations' fixed refusals, compared with Error::is.
inline const Sentinel kErrNoSuchAccount{ErrorKind::NotFound, "ai: no such account"};
inline const Sentinel kErrNoSavedKey{ErrorKind::NotFound, "ai: no saved key"};
inline const Sentinel kErrAIOff{ErrorKind::Conflict, "ai: AI features are off on this server"};

// Asking the provider which models a saved key can use failed; the
// message is for people (the routes answer 502).
struct Unasked final : ErrorDetail {};
vc::Error unasked(std::string_view message);
bool is_unasked(const vc::Error& err);

KeyInfo key_info(const db::AiKey& record);

// What checking a key found: whether it works, else the problem
// ("refused", "no-credit", "unreachable" or "other") and a sentence for
// people; the models it may use when it works, in the provider's order.
struct KeyCheck {
  std::string provider;
  bool ok = false;
  std::string problem;
  std::string detail;
  std::vector<Model> models;
};

// A key checked once more and written to the key store, ready to become
// its ai_keys record: the record's values in their column order.
struct PreparedKey {
  std::string whose;  // "own" with user_id, or "server"
  std::optional<int64_t> user_id;
  std::string key_ref;  // empty for an address that takes no key
  std::string provider;
  std::string model;
  std::string model_name;
  int64_t pictures = 0;
  int64_t forms = 0;
  std::string last4;
  std::string address;
  std::string added_at;
};

// The provider, key and address a submitted key is checked and kept with.
struct Credential {
  std::string provider;
  Secret key;
  std::string address;  // only for a model the household runs itself
};

// The submitted provider, key and address as a credential, or an invalid
// error whose message is for people. "compatible" (a model the household
// runs, at an address) is allowed for the server's key only.
Result<Credential> credential(std::string_view provider, const Secret& key,
                              std::string_view address, bool compatible_allowed);

// The server's AI settings as the admin's pages read and change them: the
// Core of a server that has AI, or the Off form of one where it is not set
// up, whose every call answers its refusal.
class ServerSettings {
 public:
  virtual ~ServerSettings() = default;
  // Checks a submitted key with its provider (one call, nothing kept):
  // an invalid error for input the person can change, else the check.
  virtual Result<KeyCheck> check_key(const Context& ctx, std::string_view provider,
                                     const Secret& key, std::string_view address,
                                     bool compatible_allowed) const = 0;
  // The server's key (a model run at an address allowed); kErrAIOff while off.
  virtual vc::Status save_server_key(const Context& ctx, std::string_view provider,
                                     const Secret& key, std::string_view address,
                                     std::string_view model) const = 0;
  // Chooses another of the saved key's models; its file, last4 and any
  // refusal stay.
  virtual vc::Status set_key_model(const Context& ctx, std::optional<int64_t> user_id,
                                   std::string_view model) const = 0;
  // Deletes the key's file, then its record.
  virtual vc::Status remove_key(const Context& ctx, std::optional<int64_t> user_id) const = 0;
  // The models the person's (or the server's) key can use, a failure as
  // unasked.
  virtual Result<std::vector<Model>> key_models(const Context& ctx,
                                                std::optional<int64_t> user_id) const = 0;
  // Asks the provider again; a refused key that answers now is cleared and
  // announced. A key that still fails stays (or is now) marked, and the
  // recheck still succeeds.
  virtual vc::Status recheck_key(const Context& ctx, std::optional<int64_t> user_id) const = 0;
  // The admin's page: the settings, the server's key, every account with
  // its access and share, the limit and this month's use of the server key.
  virtual Result<ServerView> server(const Context& ctx) const = 0;
  // One account as the admin sees it; kErrNoSuchAccount without one.
  virtual Result<PersonView> person_view(const Context& ctx, int64_t user_id) const = 0;
  // Sets one account's access (none, own or server) and announces it to them.
  virtual vc::Status set_access(const Context& ctx, int64_t user_id,
                                std::string_view access) const = 0;
  // The server key's use in the month named "YYYY-MM", or this month for "".
  virtual Result<ServerUse> server_use_in(const Context& ctx, std::string_view month) const = 0;
  // Turns AI on with the features listed (the rest off), the server's key
  // when given, the access listed and the limit, all or nothing; everything
  // is checked before a write.
  virtual vc::Status turn_on(const Context& ctx, const TurnOnInput& in) const = 0;
  // Turns AI off; every switch, key, access and count stays.
  virtual vc::Status turn_off(const Context& ctx) const = 0;
  // Changes the switches named, own keys and the limit; kErrAIOff while off.
  virtual vc::Status update(const Context& ctx, const std::map<std::string, bool>& switches,
                            std::optional<bool> own_keys_allowed,
                            const std::optional<LimitInput>& limit) const = 0;
};

// The AI settings as every page reads and changes them: the server's, and
// each person's own page, switches and key. The Core of a server that has
// AI, or the Off form of one where it is not set up, whose person's page is
// off and whose every change fails as off.
class Settings : public ServerSettings {
 public:
  // A person's own page.
  virtual Result<PersonPage> mine(const Context& ctx, int64_t user_id, bool admin) = 0;
  // The person's own switch for the feature, whether or not AI is on.
  virtual Result<bool> switch_on(const Context& ctx, int64_t user_id,
                                 std::string_view feature) const = 0;
  // Writes the person's own switches, all or none, every entry checked first.
  virtual vc::Status set_switches(const Context& ctx, int64_t user_id,
                                  const std::map<std::string, bool>& switches) const = 0;
  // Whether the person may add a key of their own: AI on, access other
  // than none, own keys allowed; else the gateway's refusal.
  virtual vc::Status may_add_key(const Context& ctx, int64_t user_id) const = 0;
  // A person's own key: may_add_key, checked, kept, announced to them.
  virtual vc::Status save_own_key(const Context& ctx, int64_t user_id, std::string_view model,
                                  std::string_view provider, const Secret& key,
                                  std::string_view address) const = 0;
  // The person's own key as ServerSettings' key calls reach it: its models,
  // another of them chosen, checked again, removed.
  virtual Result<std::vector<Model>> own_key_models(const Context& ctx, int64_t user_id) const = 0;
  virtual vc::Status set_own_key_model(const Context& ctx, int64_t user_id,
                                       std::string_view model) const = 0;
  virtual vc::Status recheck_own_key(const Context& ctx, int64_t user_id) const = 0;
  virtual vc::Status remove_own_key(const Context& ctx, int64_t user_id) const = 0;
};

class Core final : public Gateway, public Settings {
 public:
  explicit Core(CoreOptions options);

  Result<Key> ready(const Context& ctx, const Person& person, std::string_view feature) override;
  Result<Reply> ask(const Context& ctx, const Person& person, std::string_view feature,
                    const Request& request) override;
  Result<Status> status(const Context& ctx, const Person& person) override;

  Result<KeyCheck> check_key(const Context& ctx, std::string_view provider, const Secret& key,
                             std::string_view address, bool compatible_allowed) const override;
  // Asks the provider which models the key may use, within check_timeout.
  KeyCheck check(const Context& ctx, const Credential& c) const;

  // Checks the key again, finds the chosen model exactly and writes the
  // key's file (none without a key); an invalid error with the check's
  // words, or "That model isn't one this key can use.", writes nothing.
  Result<PreparedKey> prepare_key(const Context& ctx, const Credential& c, std::string_view model,
                                  std::optional<int64_t> user_id) const;

  // A step run in the key's transaction after the record is replaced (the
  // settings saved with the key when AI is turned on).
  using FollowUp = std::function<vc::Status(const db::Queries& tx)>;
  // Replaces the record of the same kind with p in one transaction (retried
  // whole while the database is busy), then the follow-up in it. Any failure
  // removes p's file and leaves the old record and file; after the commit
  // the old file goes (a failure is left to the sweep).
  vc::Status store_key(const Context& ctx, const FollowUp& follow_up, const PreparedKey& p) const;
  vc::Status save_own_key(const Context& ctx, int64_t user_id, std::string_view model,
                          std::string_view provider, const Secret& key,
                          std::string_view address) const override;
  vc::Status save_server_key(const Context& ctx, std::string_view provider, const Secret& key,
                             std::string_view address, std::string_view model) const override;
  vc::Status set_key_model(const Context& ctx, std::optional<int64_t> user_id,
                           std::string_view model) const override;
  vc::Status remove_key(const Context& ctx, std::optional<int64_t> user_id) const override;
  // Removes the person's own key; having none is success. Called after an
  // account is deleted too, whose record went with it: the files of such
  // records are removed then (and by the sweep).
  vc::Status forget_key(const Context& ctx, int64_t user_id) const;

  // The account as the gateway sees it; kErrNoSuchAccount without one.
  Result<db::AiPerson> person(const Context& ctx, int64_t user_id) const;
  vc::Status may_add_key(const Context& ctx, int64_t user_id) const override;
  // The person's own key record, or the server's when absent;
  // kErrNoSavedKey without one.
  Result<db::AiKey> saved_key(const Context& ctx, std::optional<int64_t> user_id) const;
  // The models a saved key can use; a key the provider refuses, or whose
  // file is gone, is marked refused.
  Result<std::vector<Model>> saved_models(const Context& ctx, const db::AiKey& record) const;
  Result<std::vector<Model>> key_models(const Context& ctx,
                                        std::optional<int64_t> user_id) const override;
  vc::Status recheck_key(const Context& ctx, std::optional<int64_t> user_id) const override;
  Result<std::vector<Model>> own_key_models(const Context& ctx, int64_t user_id) const override;
  vc::Status set_own_key_model(const Context& ctx, int64_t user_id,
                               std::string_view model) const override;
  vc::Status recheck_own_key(const Context& ctx, int64_t user_id) const override;
  vc::Status remove_own_key(const Context& ctx, int64_t user_id) const override;

  Result<ServerView> server(const Context& ctx) const override;
  Result<PersonView> person_view(const Context& ctx, int64_t user_id) const override;
  vc::Status set_access(const Context& ctx, int64_t user_id,
                        std::string_view access) const override;
  Result<ServerUse> server_use_in(const Context& ctx, std::string_view month) const override;
  vc::Status turn_on(const Context& ctx, const TurnOnInput& in) const override;
  vc::Status turn_off(const Context& ctx) const override;
  vc::Status update(const Context& ctx, const std::map<std::string, bool>& switches,
                    std::optional<bool> own_keys_allowed,
                    const std::optional<LimitInput>& limit) const override;

  Result<PersonPage> mine(const Context& ctx, int64_t user_id, bool admin) override;
  Result<bool> switch_on(const Context& ctx, int64_t user_id,
                         std::string_view feature) const override;
  vc::Status set_switches(const Context& ctx, int64_t user_id,
                          const std::map<std::string, bool>& switches) const override;

  // Deletes key files no record names (an hour old at least) and call
  // records over 13 months old.
  vc::Status sweep(const Context& ctx) const;
  // Sweeps at once, then every 24 hours, until ctx ends.
  void run(const Context& ctx) const;

  Result<View> load(const Context& ctx, int64_t user_id, const db::AiSetting& settings) const;
  Result<Budget> budget(const Context& ctx, int64_t user_id, const db::AiSetting& settings) const;
  // The budget afresh: before with the calls made since it was read added,
  // or read whole when there is none or the month has turned since.
  Result<Budget> budget_after(const Context& ctx, int64_t user_id, const db::AiSetting& settings,
                              const std::optional<Budget>& before) const;

 private:
  struct Call {
    Usage usage;
    std::string outcome;
    Duration took{0};
    const vc::Error* error = nullptr;
  };

  Time now() const { return clock_->now(); }
  // Removes the files whose records went with deleted accounts.
  vc::Status remove_dropped_keys(const Context& ctx) const;
  // fn in one transaction, the whole of it retried while the database is busy.
  vc::Status in_tx(const Context& ctx,
                   const std::function<vc::Status(const db::Queries&)>& fn) const;
  Result<std::vector<PersonView>> people(const Context& ctx, const std::optional<db::AiKey>& server,
                                         const db::AiSetting& settings) const;
  Result<std::map<int64_t, int64_t>> shares(const Context& ctx,
                                            const db::AiSetting& settings) const;
  Result<ServerUse> server_use(const Context& ctx, Time start, Time end,
                               const db::AiSetting& settings) const;
  void refuse(const Context& ctx, const db::AiKey& record, std::string_view kind) const;
  void key_changed(const db::AiKey& record) const;
  void count(const Context& ctx, const db::AiSetting& settings, int64_t user_id,
             std::string_view feature, const db::AiKey& record, std::string_view run,
             const Call& call, const std::optional<Budget>& before) const;
  // The tokens the server key's calls in flight hold, and what one holds.
  struct Held {
    int64_t all = 0;
    std::map<int64_t, int64_t> mine;  // by person: calls outside runs
  };
  struct Hold {
    int64_t user_id = 0;
    int64_t tokens = 0;
    bool share = false;  // counted in the person's share
  };
  class Holding;
  // The budget with the calls in flight added, checked, and the call's
  // hold added when it may go ahead; the refusal otherwise.
  Result<Budget> check_and_hold(const Context& ctx, const db::AiSetting& settings, const Key& key,
                                const Hold& hold);
  void release(const Hold& hold);
  // The budget as a call is checked: the person's sums as last read here
  // carried forward by the calls made since (a short read by the primary
  // key), read whole the first time, once the month has turned or when the
  // limit or share changed. Called with meter_mu_ held, so that a call
  // counted meanwhile is in the sums or in the holds.
  Result<Budget> current_budget(const Context& ctx, int64_t user_id,
                                const db::AiSetting& settings) const;
  // Notes the month's limit reached and tells everyone: always when this
  // call took the month there (crossed), else only when nothing was noted
  // for this month yet. Whether it was noted.
  bool note_limit_reached(const Context& ctx, std::string_view at, bool crossed) const;

  CoreOptions o_;
  Clock* clock_;
  mutable std::mutex meter_mu_;
  Held held_;  // guarded by meter_mu_
  // Each person's budget as last read; guarded by meter_mu_.
  mutable std::map<int64_t, Budget> read_;
};

// The answer text as a form: one fenced block stripped, then one JSON
// object, or none.
std::optional<std::string> form_of(std::string_view text);
// Words for people about a refused key.
std::string refused_words(std::string_view provider, std::string_view refusal);

}  // namespace vc::ai
