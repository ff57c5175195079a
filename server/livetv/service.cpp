/*
 * Turns what a tuner reports over the network into stored sources and channels, and answers
 * questions about them from the database and the settings store. Adding and refreshing share one
 * path: the address is inspected, then reconcile writes the lineup inside a transaction, and the
 * source is read back for the caller. Both end by calling the lineup hook, which needs the service
 * lock free again. The other changes take the same lock and tell the change hook and the listeners
 * while they hold it. Access questions come down to one stored setting, combined with the viewer's
 * own permission.
 */
#include "livetv/service.h"

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::livetv {

namespace {

constexpr std::string_view kAccessKey = "livetv.access";
constexpr std::string_view kSetupKey = "livetv.setup_complete";
// In bytes, since it is compared with std::string::size(): a name of two-byte UTF-8 letters
// reaches the limit at 64 of them.
constexpr size_t kMaxName = 128;

// "5.1" → (5, 1); "7" → (7, 0). The guide number pattern holds already.
std::pair<int64_t, int64_t> split_number(std::string_view number) {
  // Without a dot, find gives npos and substr(0, npos) is the whole text. The check for npos below
  // matters because npos + 1 wraps to 0, which would read the major number again as the minor: "7"
  // would become (7, 7). The parts are compared as numbers, so "5.10" gives minor 10 and ranks
  // above "5.2", unlike in a text comparison.
  auto dot = number.find('.');
  int64_t major = parse_int(number.substr(0, dot)).value_or(0);
  int64_t minor = dot == std::string_view::npos ? 0 : parse_int(number.substr(dot + 1)).value_or(0);
  return {major, minor};
}

// An unrecognised setting closes access instead of opening it. The match is exact, so "Everyone"
// also becomes "none".
std::string normalised_access(std::string_view stored) {
  if (stored == "admins" || stored == "everyone") return std::string(stored);
  return "none";
}

}  // namespace

// Looks one level deep: the error itself, then the causes attached to it as detail. Causes of
// those causes are not searched. guide_auth builds errors of this shape.
bool failed_with(const Error& err, const Sentinel& s) {
  if (err.is(s)) return true;
  if (const auto* c = err.as<Causes>())
    for (const auto& cause : c->causes)
      if (cause.is(s)) return true;
  return false;
}

Result<std::string> new_id() {
  auto bytes = TRY(crypto::random_bytes(16));
  return crypto::hex_encode(bytes);
}

Source source_of(const db::LiveTvSource& row) {
  return Source{.id = row.id,
                .device = {.id = row.device_id,
                           .name = row.name,
                           .model = row.model,
                           .firmware = row.firmware,
                           .tuners = row.tuner_count},
                .name = row.name,
                .address = row.address,
                .enabled = row.enabled != 0,
                .refreshed_at = row.refreshed_at,
                .last_error = row.last_error};
}

Service::Service(db::Statements<db::LiveTvQueries> q, const settings::Store& store,
                 ClientMaker client, Clock& clock)
    : q_(q), store_(store), client_(std::move(client)), clock_(clock) {}

// Replaces the hook set before, whereas listen() adds to a list that notify walks in the order of
// registration.
void Service::set_change_hook(ChangeHook hook) {
  std::lock_guard lock(mu_);
  changed_ = std::move(hook);
}

void Service::listen(ChangeHook hook) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(hook));
}

void Service::on_lineup(LineupHook hook) {
  std::lock_guard lock(mu_);
  lineup_ = std::move(hook);
}

// ---- Reading ------------------------------------------------------------------

Status Service::available() const {
  return ok();
}

Result<std::vector<Source>> Service::sources(const Context& ctx) const {
  auto rows = TRY(q_.get<db::LiveTvQueries>().list_live_sources(ctx));
  std::vector<Source> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(source_of(r));
  return out;
}

Result<std::vector<Channel>> Service::channels(const Context& ctx, bool all) const {
  auto rows = TRY(q_.get<db::LiveTvQueries>().list_live_channels(ctx));
  auto sources = TRY(q_.get<db::LiveTvQueries>().list_live_sources(ctx));
  // Looked up once per channel below; a channel whose source is not in this map counts as having
  // its source switched off.
  std::unordered_map<std::string, bool> enabled;
  for (const auto& s : sources) enabled[s.id] = s.enabled != 0;
  std::vector<Channel> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto it = enabled.find(r.source_id);
    const bool source_on = it != enabled.end() && it->second;
    // Unavailable channels stay in the viewer's list, marked with their reason; being switched
    // off, protected or on a disabled source is what drops one.
    if (!all && (r.enabled == 0 || r.copy_protected != 0 || !source_on)) continue;
    std::string reason;
    // The first match wins, so a protected channel on a disabled source reports
    // "protected_channel". A channel that is merely switched off gets no reason: it can show
    // enabled false and available true.
    if (r.copy_protected != 0)
      reason = "protected_channel";
    else if (r.available == 0)
      reason = "unavailable";
    else if (!source_on)
      reason = "source_disabled";
    out.push_back(Channel{.id = std::move(r.id),
                          .source_id = std::move(r.source_id),
                          .number = std::move(r.number),
                          .name = std::move(r.name),
                          .enabled = r.enabled != 0,
                          .available = reason.empty(),
                          .reason = std::move(reason)});
  }
  return out;
}

Result<std::string> Service::read_access(const Context& ctx) const {
  auto stored = TRY(store_.get(ctx, kAccessKey, "admins"));
  return normalised_access(stored);
}

std::string Service::access(const Context& ctx) const {
  return read_access(ctx).value_or("none");
}

// The household rule is checked first, then the viewer's own permission, which applies to admins
// as well. With the rule "admins", a viewer who is not an admin gets false whatever live_tv()
// says. A failed settings read is returned as an error, not as a refusal.
Result<bool> Service::allows(const Context& ctx, bool admin, const access::Viewer& viewer) const {
  const std::string rule = TRY(read_access(ctx));
  if (rule == "everyone" || (rule == "admins" && admin)) return viewer.live_tv();
  return false;
}

bool Service::allowed(const Context& ctx, bool admin, const access::Viewer& viewer) const {
  return allows(ctx, admin, viewer).value_or(false);
}

// A failed read counts as not complete, the same as an unset value.
bool Service::setup_complete(const Context& ctx) const {
  auto v = store_.get(ctx, kSetupKey, "0");
  return v && *v == "1";
}

// Talks to the tuner and stores nothing; the first step that fails ends it. The client is handed
// back too, because add() stores the address the client reports, not the text that was typed.
Result<Service::Inspected> Service::inspect_address(const Context& ctx,
                                                    std::string_view address) const {
  auto client = TRY(client_(trim(address)));
  auto device = TRY(client.discover(ctx));
  auto lineup = TRY(client.lineup(ctx));
  return Inspected{std::move(client), std::move(device), std::move(lineup)};
}

Result<Inspection> Service::inspect(const Context& ctx, std::string_view address) const {
  auto found = TRY(inspect_address(ctx, address));
  return Inspection{std::move(found.device), static_cast<int64_t>(found.lineup.size())};
}

Result<GuideCredentials> Service::guide_auth(const Context& ctx) const {
  auto rows = TRY(q_.get<db::LiveTvQueries>().list_live_sources(ctx));
  GuideCredentials out;
  std::vector<tuner::Secret> kept;
  std::optional<Error> last;
  bool any_enabled = false;
  for (const auto& r : rows) {
    if (r.enabled == 0) continue;
    any_enabled = true;
    // Recorded before the tuner is contacted, so the ids also cover tuners that fail below. With
    // three enabled tuners and one answering, device_ids has three entries and the secret is built
    // from one.
    out.device_ids.push_back(r.device_id);
    auto client = client_(r.address);
    if (!client) {
      last = client.error();
      continue;
    }
    auto described = client->guide_auth(ctx);
    if (!described) {
      last = described.error();
      continue;
    }
    // Another device now answers at the stored address, so its secret is left out.
    if (described->first.id != r.device_id) {
      last = Error(tuner::kErrDifferentDevice);
      continue;
    }
    kept.push_back(std::move(described->second));
  }
  // One answer is enough for success. Having no enabled tuner is also a success, with no ids and a
  // secret joined from an empty list.
  if (!any_enabled || !kept.empty()) {
    out.secret = tuner::join(kept);
    return out;
  }
  // Nobody answered: the error is "no response" and the last failure too.
  Error err(tuner::kErrNoResponse);
  // last is set here: some tuner was enabled and none was kept, so each enabled one went through a
  // branch that recorded its error. Attaching it as a cause is what lets failed_with find it.
  auto causes = std::make_shared<Causes>();
  causes->causes.push_back(*last);
  err = std::move(err)
            .with_message(fmt::format("{}\n{}", tuner::kErrNoResponse.message, last->message()))
            .with_detail(std::move(causes));
  return fail(std::move(err));
}

// ---- Changing -----------------------------------------------------------------

Status Service::reconcile(const Context& ctx, const db::Queries& tx, std::string_view source_id,
                          const tuner::Device& device,
                          const std::vector<tuner::Channel>& lineup) const {
  // Taken once, so the channels of one lineup and the source's refresh carry the same time.
  const std::string now = db::format_time(clock_.now());
  // Must come before the upserts: channels missing from the new lineup then stay marked
  // unavailable, while in the opposite order the ones just read would be marked too. An empty
  // lineup leaves the source's channels all unavailable. Callers run this in a transaction, so a
  // failure halfway does not leave that marking behind.
  TRY(tx.unavailable_live_channels(ctx, source_id));
  for (const auto& c : lineup) {
    auto [major, minor] = split_number(c.number);
    TRY(tx.upsert_live_channel(ctx, {.id = TRY(new_id()),
                                     .source_id = std::string(source_id),
                                     .provider_key = c.key,
                                     .number = c.number,
                                     .name = c.name,
                                     .stream_path = c.path,
                                     .copy_protected = c.copy_protected,
                                     .major = major,
                                     .minor = minor,
                                     .last_seen_at = now}));
  }
  return tx.refreshed_live_source(ctx, device.model, device.firmware, device.tuners, now,
                                  source_id);
}

Result<Source> Service::read_source(const Context& ctx, std::string_view id) const {
  return source_of(TRY(q_.get<db::LiveTvQueries>().get_live_source(ctx, id)));
}

Result<Source> Service::add(const Context& ctx, std::string_view address, std::string_view name) {
  Result<Source> out;
  {
    // Held from the inspection to the commit, so two adds of one tuner cannot both pass the
    // duplicate check. The cost is that other changes wait for the network.
    std::lock_guard lock(mu_);
    auto found = TRY(inspect_address(ctx, address));
    auto stored = TRY(q_.get<db::LiveTvQueries>().list_live_sources(ctx));
    // Duplicates are found by device id, not address: a known tuner that answers at a new address
    // is refused here, and update() is the way to move it.
    for (const auto& s : stored)
      if (s.device_id == found.device.id) return fail(kErrAlreadyConfigured);
    std::string chosen(trim(name));
    if (chosen.empty()) chosen = found.device.name;
    // Checked after the fallback, so a name supplied by the device must fit as well.
    if (chosen.size() > kMaxName) return fail(kErrSourceName);
    const std::string id = TRY(new_id());
    // The source, its channels and the setup flag are stored together or not at all. The source
    // row goes in first because reconcile works on the rows of that id.
    TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      TRY(tx.create_live_source(ctx, {.id = id,
                                      .device_id = found.device.id,
                                      .name = chosen,
                                      .address = found.client.address(),
                                      .model = found.device.model,
                                      .firmware = found.device.firmware,
                                      .tuner_count = found.device.tuners}));
      TRY(reconcile(ctx, tx, id, found.device, found.lineup));
      return tx.set_setting(ctx, kSetupKey, "1");
    }));
    out = read_source(ctx, id);
  }
  // Outside the block above, because lineup_changed locks mu_ itself and std::mutex is not
  // recursive. It runs even if reading the source back failed, since the lineup is already
  // committed; earlier failures return before it.
  lineup_changed(ctx);
  return out;
}

Result<Source> Service::refresh(const Context& ctx, std::string_view id) {
  Result<Source> out;
  {
    std::lock_guard lock(mu_);
    auto row = TRY(q_.get<db::LiveTvQueries>().get_live_source(ctx, id));
    auto found = inspect_address(ctx, row.address);
    Status st = ok();
    if (!found)
      st = fail(found.error());
    else if (found->device.id != row.device_id)
      st = fail(tuner::kErrDifferentDevice);
    if (!st) {
      // What failed is shown on the tuner; the lineup stays as it was.
      (void)q_.get<db::LiveTvQueries>().failed_live_source(ctx, st.error().message(), id);
      return fail(st.error());
    }
    TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
      return reconcile(ctx, tx, id, found->device, found->lineup);
    }));
    out = read_source(ctx, id);
  }
  lineup_changed(ctx);
  return out;
}

Result<Source> Service::update(const Context& ctx, std::string_view id, std::string_view address,
                               std::string_view name, bool enabled) {
  std::lock_guard lock(mu_);
  auto row = TRY(q_.get<db::LiveTvQueries>().get_live_source(ctx, id));
  std::string chosen(trim(name));
  if (chosen.empty() || chosen.size() > kMaxName) return fail(kErrSourceName);
  auto client = TRY(client_(address));
  // Compared with the address as the client reports it, so a different spelling of the same
  // address is no move. Without a move the tuner is not contacted, and it can be renamed or
  // disabled while offline.
  const bool moved = client.address() != row.address;
  if (moved) {
    auto device = TRY(client.discover(ctx));
    if (device.id != row.device_id) return fail(tuner::kErrDifferentDevice);
  }
  TRY(q_.get<db::LiveTvQueries>().update_live_source(ctx, chosen, client.address(), enabled, id));
  // Sent after the update is stored. Renaming or enabling a source at its old address is not
  // announced.
  if (!enabled || moved) notify(id, "", kSourceChanged);
  return read_source(ctx, id);
}

Status Service::remove(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  // Announced before the delete, so the hooks run while the source's row has not yet been deleted
  // by this call.
  notify(id, "", kSourceRemoved);
  return q_.get<db::LiveTvQueries>().delete_live_source(ctx, id);
}

Status Service::enable_channel(const Context& ctx, std::string_view id, bool enabled) {
  std::lock_guard lock(mu_);
  // Read just for its error: if the channel cannot be read, nothing is changed or announced.
  TRY(q_.get<db::LiveTvQueries>().get_live_channel(ctx, id));
  TRY(q_.get<db::LiveTvQueries>().enable_live_channel(ctx, enabled, id));
  if (!enabled) notify("", id, kChannelDisabled);
  return ok();
}

Status Service::set_access(const Context& ctx, std::string_view value) {
  if (value != "none" && value != "admins" && value != "everyone") return fail(kErrAccessValue);
  std::lock_guard lock(mu_);
  TRY(store_.set(ctx, kAccessKey, value));
  // Both ids are empty, as the rule concerns every source and channel. The new value is stored
  // first, so a hook that reads the rule sees it.
  notify("", "", kAccessChanged);
  return ok();
}

void Service::notify(std::string_view source_id, std::string_view channel_id,
                     std::string_view reason) {
  // Called under mu_.
  if (changed_) changed_(source_id, channel_id, reason);
  for (const auto& l : listeners_) l(source_id, channel_id, reason);
}

void Service::lineup_changed(const Context& ctx) {
  LineupHook hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it is released, so the hook may itself use methods
    // that take mu_.
    hook = lineup_;
  }
  if (hook) hook(ctx.detach());
}

}  // namespace vc::livetv
