/*
 * Keeps an in-memory table of connections to Radarr, Sonarr and Seerr, backed by database rows
 * whose API key and webhook token are sealed. Creating or changing a connection writes the row,
 * then puts a freshly built entry in the table; refresh then asks the app for its state and, for
 * Radarr and Sonarr, its whole library. mu_ guards the table and the changing parts of its
 * entries, and network and database calls run with it released, on a shared_ptr or values copied
 * out under it. Webhook events patch the library index at once and queue a refresh under the
 * separate queue_mu_, which the run loop carries out beside its periodic round. Paths reported by
 * an app are turned into local ones through the connection's path map before they are matched to
 * library folders.
 */
#include "integrations/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "base/path.h"
#include "base/text.h"
#include "base/worker.h"
#include "crypto/crypto.h"
#include "db/queries.h"
#include "library/library.h"
#include "settings/secrets.h"

namespace vc::integrations {
namespace {

// Cap on waiting ids. A request beyond it is dropped and left to the periodic round.
constexpr size_t kRefreshSlots = 16;
// How long run waits after the first queued id, so a burst of events from one app costs one read
// of its library.
constexpr Duration kGather = std::chrono::seconds(3);
// Counted from the end of a full round, so a slow round is not followed at once by another.
constexpr Duration kRefreshEvery = std::chrono::minutes(15);
// The labels the secrets are sealed under, so a sealed key never opens as
// a token or a setting.
constexpr std::string_view kKeyLabel = "integrations.api_key";
// Seal and open must be given the same label, so changing either one leaves the saved rows
// unreadable.
constexpr std::string_view kTokenLabel = "integrations.webhook_token";

// Sort rank for list: Radarr, then Sonarr, then everything else.
int kind_order(std::string_view kind) {
  if (kind == apps::kRadarr) return 0;
  if (kind == apps::kSonarr) return 1;
  return 2;
}

Error invalid(std::string message) {
  return Error::invalid(std::move(message));
}

// An error of the apps' own clients worded for people, kept as Invalid.
Error as_invalid(const Error& e) {
  return Error(e).with_kind(ErrorKind::Invalid);
}

// A full path on this server: POSIX, so beginning with "/".
bool is_full_local_path(std::string_view p) {
  // Checks the form only, not that the folder exists. "/mnt/films" passes; "films" and "C:\films"
  // do not.
  return !p.empty() && p.front() == '/';
}

}  // namespace

// The last four characters, with "=" padding skipped first because it tells keys apart poorly:
// "abcd1234==" gives "1234".
std::string api_key_hint(std::string_view key) {
  while (!key.empty() && key.back() == '=') key.remove_suffix(1);
  // Guards the subtraction below, which would wrap around for a key shorter than four characters.
  if (key.size() <= 4) return std::string(key);
  return std::string(key.substr(key.size() - 4));
}

// Reads up to three dotted numbers and leaves the rest at zero: "5.2.6.8376" gives 5, 2, 6, while
// "4" gives 4, 0, 0. Text that doesn't begin with a number gives all zeros rather than an error,
// so callers must decide what zero means.
std::array<int64_t, 3> version_parts(std::string_view version) {
  std::array<int64_t, 3> out{0, 0, 0};
  const char* p = version.data();
  const char* end = version.data() + version.size();
  for (size_t i = 0; i < 3 && p < end; ++i) {
    int64_t v = 0;
    auto r = std::from_chars(p, end, v);
    // A part that is no number, or is too large for 64 bits, stays zero and ends the reading; the
    // parts before it are kept.
    if (r.ec != std::errc()) break;
    out[i] = v;
    p = r.ptr;
    if (p >= end || *p != '.') break;
    ++p;
  }
  return out;
}

// A version that can't be read counts as 0.0.0 and is refused for Radarr and Sonarr. A kind that
// is neither passes unchecked.
Status supported(std::string_view kind, std::string_view version) {
  const auto [major, minor, patch] = version_parts(version);
  if (kind == apps::kRadarr && major < 5)
    return fail(
        invalid(fmt::format("Radarr {} is too old: VellumCast needs Radarr 5 or later", version)));
  // The patch number matters only for 4.0: 4.0.5 is refused, while 4.0.6, 4.1.0 and 5.0.0 pass.
  if (kind == apps::kSonarr && !(major > 4 || (major == 4 && (minor != 0 || patch >= 6))))
    return fail(invalid(
        fmt::format("Sonarr {} is too old: VellumCast needs Sonarr 4.0.6 or later", version)));
  return ok();
}

// Refuses exactly majors 1 and 2. Unlike the check for the other apps, a version that can't be
// read gives major 0 and passes.
Status seerr_supported(std::string_view version) {
  const auto major = version_parts(version)[0];
  if (major == 1 || major == 2)
    return fail(invalid(fmt::format(
        "Seerr {} is too old, or this is Overseerr or Jellyseerr: VellumCast needs Seerr 3 or "
        "later",
        version)));
  return ok();
}

// Stops at the first problem, mappings before targets. Only the local side of a mapping must begin
// with "/", since the other side is a path as the app writes it.
Status validate(const apps::PathMap& map, const std::vector<Target>& targets) {
  for (const auto& m : map) {
    if (trim(m.from).empty() || trim(m.to).empty())
      return fail(invalid("each path mapping needs both folders").wrap("path map"));
    if (!is_full_local_path(trim(m.to)))
      return fail(
          invalid(fmt::format("\"{}\" is not a full path on this server", m.to)).wrap("path map"));
  }
  std::vector<int64_t> seen;
  for (const auto& t : targets) {
    // Two targets for one library are refused even when their folders or profiles differ.
    if (std::find(seen.begin(), seen.end(), t.library_id) != seen.end())
      return fail(invalid("a library can have only one target per connection").wrap("targets"));
    seen.push_back(t.library_id);
    // A profile id below 1, such as a zero left unset, counts as no profile chosen.
    if (trim(t.root_folder).empty() || t.quality_profile_id < 1)
      return fail(invalid("each target needs a root folder and a quality profile").wrap("targets"));
  }
  return ok();
}

// Marks the error in two ways, by its kRefused identity and by the attached detail, and is_refused
// accepts either.
Error refused(int status, std::string reason) {
  auto detail = std::make_shared<AppFailure>();
  detail->source = AppFailure::Source::SeerrRefusal;
  detail->status = status;
  // Copied, not moved: the same string becomes the error's message below.
  detail->said = reason;
  return Error(kRefused).with_message(std::move(reason)).with_detail(std::move(detail));
}

// The detail is looked at as well, so an error that carries a Seerr refusal counts even when it is
// not kRefused itself.
bool is_refused(const Error& err) {
  if (err.is(kRefused)) return true;
  const auto* f = err.as<AppFailure>();
  return f != nullptr && f->source == AppFailure::Source::SeerrRefusal;
}

// The secret box is required, since no row could be opened or sealed without it. A missing HTTP
// client is replaced by a new one.
Result<std::unique_ptr<Service>> Service::create(Deps deps) {
  if (!deps.box) return fail(Error::internal("integrations need the secret box"));
  if (!deps.http) deps.http = apps::new_http_client();
  return std::unique_ptr<Service>(new Service(std::move(deps)));
}

Service::Service(Deps deps) : deps_(std::move(deps)) {}
Service::~Service() = default;

Status Service::available() const {
  return ok();
}

// Works on its own copy of the row and returns it with both secrets in the clear. build needs a
// row in this state, because it hands the key straight to the app's client.
Result<db::Integration> Service::open_row(db::Integration row) const {
  row.api_key = TRY(deps_.box->open(kKeyLabel, row.api_key));
  row.webhook_token = TRY(deps_.box->open(kTokenLabel, row.webhook_token));
  return row;
}

// Turns an opened row into a table entry without calling the app. Either seerr or arr is set,
// never both, and the other methods tell the kinds apart by testing which one it is. Status and
// index start empty, so the caller fills them, carries them over or refreshes. A path map or
// target list that doesn't decode fails the whole build.
Result<std::shared_ptr<Service::Conn>> Service::build(db::Integration row) const {
  auto c = std::make_shared<Conn>();
  auto maps = json::decode<apps::PathMap>(row.path_map);
  if (!maps) return fail(maps.error().wrap("path map"));
  auto targets = json::decode<std::vector<Target>>(row.targets);
  if (!targets) return fail(targets.error().wrap("targets"));
  c->maps = std::move(*maps);
  c->targets = std::move(*targets);
  if (row.kind == "seerr") {
    c->seerr.emplace(row.url, row.api_key, deps_.http);
    c->media = std::make_shared<memo::Map<std::string, MediaAnswer>>(std::chrono::seconds(60), 2000,
                                                                     deps_.clock);
  } else {
    c->arr.emplace(TRY(apps::ArrClient::create(row.kind, row.url, row.api_key, deps_.http)));
  }
  // Moved in last, because the clients above still read the address and key from it.
  c->row = std::move(row);
  return c;
}

// Builds the new table aside and swaps it in whole, so readers see either the old or the new one.
// A row that can't be opened or built is logged and skipped, and the others still load. Only a
// failing query fails the load, and it leaves the current table as it was.
Status Service::load(const Context& ctx) {
  auto rows = TRY(deps_.queries.get<db::IntegrationQueries>().list_integrations(ctx));
  std::map<int64_t, std::shared_ptr<Conn>> built;
  for (auto& row : rows) {
    // Copied for the warning below, because the row itself is moved away on the next line.
    const std::string name = row.name;
    auto opened = open_row(std::move(row));
    // An error from opening is passed on in build's result type, so both failures end in the same
    // warning.
    auto c = opened ? build(std::move(*opened))
                    : Result<std::shared_ptr<Conn>>(std::unexpected(opened.error()));
    if (!c) {
      deps_.log.warn("integration not loaded",
                     {{"integration", name}, {"err", c.error().message()}});
      continue;
    }
    built.emplace((*c)->row.id, std::move(*c));
  }
  std::unique_lock lock(mu_);
  conns_ = std::move(built);
  return ok();
}

// The caller must hold mu_, since refresh and the webhook code change the status under it. The key
// leaves only as its hint, and the webhook token is not copied at all.
Connection Service::view(const Conn& c) const {
  Connection v;
  v.id = c.row.id;
  v.kind = c.row.kind;
  v.name = c.row.name;
  v.url = c.row.url;
  v.api_key_hint = api_key_hint(c.row.api_key);
  v.path_map = c.maps;
  v.targets = c.targets;
  v.status = c.status;
  return v;
}

std::vector<Connection> Service::list() const {
  std::vector<Connection> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, c] : conns_) out.push_back(view(*c));
  }
  // Ordered by kind, then name, then id. The id settles equal names, so the order stays the same
  // from call to call.
  std::stable_sort(out.begin(), out.end(), [](const Connection& a, const Connection& b) {
    if (kind_order(a.kind) != kind_order(b.kind)) return kind_order(a.kind) < kind_order(b.kind);
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

std::optional<Connection> Service::get(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return view(*it->second);
}

// Asks the app itself and changes neither the table nor the database. Mistakes the admin can
// correct, such as a bad address, the wrong app or an old version, come back as Invalid; other
// failures keep the client's own error.
Result<CheckResult> Service::check(const Context& ctx, std::string_view kind,
                                   std::string_view address, std::string_view key) const {
  if (kind == "seerr") {
    auto base = apps::base_url(address);
    if (!base) return fail(as_invalid(base.error()));
    apps::SeerrClient client(*base, key, deps_.http);
    auto answered = client.status(ctx);
    // Something else at the address (Radarr, a web server) has no Seerr
    // status page: the admin's address is wrong, not the app broken.
    if (!answered && apps::status_of(answered.error()) == 404)
      return fail(invalid("that address doesn't answer as Seerr"));
    auto st = TRY(std::move(answered));
    TRY(seerr_supported(st.version));
    return CheckResult{.app_name = "Seerr", .version = st.version};
  }
  auto client = apps::ArrClient::create(kind, address, key, deps_.http);
  if (!client) return fail(as_invalid(client.error()));
  auto st = client->status(ctx);
  if (!st) {
    // An address that answers as the other app is the admin's to correct.
    if (st.error().as<apps::OtherApp>() != nullptr) return fail(as_invalid(st.error()));
    return fail(std::move(st).error());
  }
  TRY(supported(kind, st->version));
  return CheckResult{
      .app_name = st->app_name, .instance_name = st->instance_name, .version = st->version};
}

// Nothing is written until the app has answered with a supported version and the mappings and
// targets are valid, so a failure up to then leaves no trace. After that the order is row, table
// entry, first refresh.
Result<Connection> Service::create_connection(const Context& ctx, std::string_view kind,
                                              const ConnectionFields& fields) {
  if (!fields.name || trim(*fields.name).empty() || !fields.url || trim(*fields.url).empty() ||
      !fields.api_key || trim(*fields.api_key).empty())
    return fail(invalid("a name, address and API key are needed"));
  if (kind != apps::kRadarr && kind != apps::kSonarr && kind != "seerr")
    return fail(invalid(fmt::format("unknown kind \"{}\"", kind)));
  auto url = apps::base_url(*fields.url);
  if (!url) return fail(as_invalid(url.error()));
  apps::PathMap maps = fields.path_map.value_or(apps::PathMap{});
  std::vector<Target> targets = fields.targets.value_or(std::vector<Target>{});
  // One Seerr connection is allowed, and it keeps no mappings or targets, so any that were sent
  // are dropped. The lock ends with this block, before the app is called.
  if (kind == "seerr") {
    std::shared_lock lock(mu_);
    for (const auto& [_, c] : conns_)
      if (c->row.kind == "seerr")
        return fail(invalid("Seerr is connected already; change that connection instead"));
    maps.clear();
    targets.clear();
  }
  const std::string key(trim(*fields.api_key));
  auto checked = TRY(check(ctx, kind, *url, key));
  TRY(validate(maps, targets));

  auto token_bytes = TRY(crypto::random_bytes(32));
  // 32 random bytes become 43 characters without padding. admit_webhook later expects this text as
  // the password.
  const std::string token = crypto::base64url_encode(token_bytes, crypto::Padding::Unpadded);
  const std::string sealed_key = TRY(deps_.box->seal(kKeyLabel, key));
  const std::string sealed_token = TRY(deps_.box->seal(kTokenLabel, token));
  const std::string map_json = json::encode(maps);
  const std::string target_json = json::encode(targets);
  auto row = TRY(deps_.queries.get<db::IntegrationQueries>().create_integration(
      ctx, {.kind = kind,
            .name = trim(*fields.name),
            .url = *url,
            .api_key = sealed_key,
            .webhook_token = sealed_token,
            .path_map = map_json,
            .targets = target_json}));
  // The row returned by the insert holds the sealed values that were sent; build needs the plain
  // ones.
  row.api_key = key;
  row.webhook_token = token;
  auto c = TRY(build(std::move(row)));
  // The check above has just succeeded, so the entry shows as working from the moment it is in the
  // table.
  c->status.ok = true;
  c->status.app_name = checked.app_name;
  c->status.version = checked.version;
  c->status.checked_at = deps_.clock.now();
  const int64_t id = c->row.id;
  {
    std::unique_lock lock(mu_);
    conns_[id] = c;
  }
  // Runs before returning, so the answer already carries the item count. If it fails, the
  // connection stays and its status holds the error.
  refresh(ctx, id);
  auto v = get(id);
  if (!v) return fail(kNotFound);
  return *v;
}

// A field that is not given keeps its stored value. The row is read from the database rather than
// the table, so a connection that load had to skip can be reached here too, provided its secrets
// open.
Result<Connection> Service::update(const Context& ctx, int64_t id, const ConnectionFields& fields) {
  auto stored = deps_.queries.get<db::IntegrationQueries>().get_integration(ctx, id);
  if (!stored && stored.error().is(db::kNoRows)) return fail(kNotFound);
  db::Integration row = TRY(open_row(TRY(std::move(stored))));
  std::string name = row.name;
  std::string url = row.url;
  std::string key = row.api_key;
  if (fields.name) name = std::string(trim(*fields.name));
  if (fields.url) {
    auto u = apps::base_url(*fields.url);
    if (!u) return fail(as_invalid(u.error()));
    url = *u;
  }
  // A blank key means "keep the saved one", so a form can be sent back without it.
  const bool new_key = fields.api_key && !trim(*fields.api_key).empty();
  if (new_key) key = std::string(trim(*fields.api_key));
  // The saved key goes only to the address it was saved for.
  if (url != row.url && !new_key) {
    // The origin is scheme, host and port, with case ignored in the first two. Changing only the
    // path keeps the saved key, while another port asks for it again. An address that doesn't
    // parse counts as a different origin.
    auto was = boost::urls::parse_uri(row.url);
    auto now = boost::urls::parse_uri(url);
    const bool same_origin = was && now && iequals_ascii(was->scheme(), now->scheme()) &&
                             iequals_ascii(was->host(), now->host()) &&
                             was->port_number() == now->port_number();
    if (!same_origin) return fail(invalid("enter the API key again for the new address"));
  }
  // Decides both whether the app must be asked again and whether the library already read may be
  // kept.
  const bool new_app = url != row.url || key != row.api_key;
  if (new_app) TRY(check(ctx, row.kind, url, key));
  apps::PathMap maps = TRY_WRAP(json::decode<apps::PathMap>(row.path_map), "path map");
  std::vector<Target> targets = TRY_WRAP(json::decode<std::vector<Target>>(row.targets), "targets");
  // A given list replaces the stored one whole; nothing is merged.
  if (fields.path_map) maps = *fields.path_map;
  if (fields.targets) targets = *fields.targets;
  TRY(validate(maps, targets));

  const std::string sealed_key = TRY(deps_.box->seal(kKeyLabel, key));
  const std::string map_json = json::encode(maps);
  const std::string target_json = json::encode(targets);
  auto changed =
      deps_.queries.get<db::IntegrationQueries>().update_integration(ctx, id,
                                                                     {.name = name,
                                                                      .url = url,
                                                                      .api_key = sealed_key,
                                                                      .path_map = map_json,
                                                                      .targets = target_json});
  if (!changed && changed.error().is(db::kNoRows)) return fail(kNotFound);
  db::Integration fresh = TRY(std::move(changed));
  fresh.api_key = key;
  // The update doesn't write the token, so the one opened above is carried over and a webhook
  // already set up in the app keeps working.
  fresh.webhook_token = row.webhook_token;
  auto c = TRY(build(std::move(fresh)));
  {
    std::unique_lock lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      // The entry was built blank. Without these copies an edit would clear the shown status and
      // hand the webhook bucket a fresh allowance.
      c->status = it->second->status;
      c->down = it->second->down;
      c->bucket = it->second->bucket;
      // The same app: its library is keyed again under the new mappings
      // rather than read again, so a rename or a new mapping calls nothing.
      if (!new_app && it->second->index) {
        // Folder keys depend on the mappings, so they are worked out anew from the stored items.
        // The time stays that of the real read, because the data is no newer.
        auto idx = std::make_shared<Index>();
        idx->at = it->second->index->at;
        for (const auto& [_, m] : it->second->index->movies) add_movie(*idx, c->maps, m);
        for (const auto& [_, sr] : it->second->index->series) add_series(*idx, c->maps, sr);
        c->index = std::move(idx);
      }
    }
    conns_[id] = c;
  }
  // Seerr entries never have an index, so each update refreshes them. For the other apps this also
  // covers a library that has not been read successfully yet.
  if (new_app || !c->index) refresh(ctx, id);
  auto v = get(id);
  if (!v) return fail(kNotFound);
  return *v;
}

// The row goes first: if the delete fails, the connection stays in the table and keeps working.
Status Service::remove(const Context& ctx, int64_t id) {
  {
    std::shared_lock lock(mu_);
    if (!conns_.contains(id)) return fail(kNotFound);
  }
  TRY(deps_.queries.get<db::IntegrationQueries>().delete_integration(ctx, id));
  std::unique_lock lock(mu_);
  conns_.erase(id);
  return ok();
}

namespace {
// Files an item under its local folder and its TMDB id. A folder holds one id, the last one
// linked, while a TMDB id holds a list without duplicates, so linking an item again adds nothing.
// Earlier keys are not removed: an item that moved is also found under its old folder until a full
// read replaces the index.
template <class Index>
void link(Index& idx, const apps::PathMap& map, int64_t id, const std::string& app_path,
          int64_t tmdb) {
  // With "/movies" mapped to "/mnt/films", "/movies/Heat" is filed under the local_key form of
  // "/mnt/films/Heat". hint looks folders up in that same form, so both must keep using local_key.
  if (!app_path.empty()) idx.by_folder[apps::local_key(apps::to_local(map, app_path))] = id;
  if (tmdb >= 1) {
    auto& ids = idx.by_tmdb[tmdb];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
}
}  // namespace

void Service::add_movie(Index& idx, const apps::PathMap& map, apps::Movie m) {
  // Linked before the move below, which takes the path out of m.
  link(idx, map, m.id, m.path, m.tmdb_id);
  idx.movies[m.id] = std::move(m);
}

void Service::add_series(Index& idx, const apps::PathMap& map, apps::Series s) {
  link(idx, map, s.id, s.path, s.tmdb_id);
  idx.series[s.id] = std::move(s);
}

// Reads the whole library, and an error leaves no partial index. Not for Seerr entries, which have
// no arr client. The time is taken before the call, so the index is never dated newer than its
// data.
Result<std::shared_ptr<Service::Index>> Service::read_index(const Context& ctx,
                                                            const Conn& c) const {
  auto idx = std::make_shared<Index>();
  idx->at = deps_.clock.now();
  if (c.row.kind == apps::kRadarr) {
    for (auto& m : TRY(c.arr->movies(ctx))) add_movie(*idx, c.maps, std::move(m));
  } else {
    for (auto& s : TRY(c.arr->series(ctx))) add_series(*idx, c.maps, std::move(s));
  }
  return idx;
}

// Returns no error: the outcome goes into the entry's status, and an unknown id is ignored. The
// app is called without the lock, and the results are gathered in locals and written together at
// the end, so readers never see half a refresh.
void Service::refresh(const Context& ctx, int64_t id) {
  std::shared_ptr<Conn> c;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
  }
  std::string app_name;
  std::string version;
  int64_t items = 0;
  std::shared_ptr<Index> index;
  std::optional<std::vector<apps::SeerrUser>> seerr_users;
  std::string seerr_address;
  Status outcome = ok();
  if (c->seerr) {
    auto st = c->seerr->status(ctx);
    if (st) {
      version = st->version;
      app_name = "Seerr";
      auto users = c->seerr->users(ctx);
      if (users) {
        // For Seerr the item count is the number of its users.
        items = static_cast<int64_t>(users->size());
        seerr_users = std::move(*users);
        // Seerr's own address is only a nicety: its failure is no error.
        if (auto pub = c->seerr->public_settings(ctx)) seerr_address = pub->application_url;
      } else {
        outcome = fail(users.error());
      }
    } else {
      outcome = fail(st.error());
    }
  } else {
    auto st = c->arr->status(ctx);
    if (st) {
      app_name = st->app_name;
      version = st->version;
      auto read = read_index(ctx, *c);
      if (read) {
        index = std::move(*read);
        items = static_cast<int64_t>(index->movies.size() + index->series.size());
      } else {
        outcome = fail(read.error());
      }
    } else {
      outcome = fail(st.error());
    }
  }
  const Time now = deps_.clock.now();
  std::unique_lock lock(mu_);
  c->status.checked_at = now;
  c->status.ok = outcome.has_value();
  if (!outcome) {
    // Only the error, the ok flag and the time change on failure. The index, the counts and the
    // users from the last good read stay in use while the app is down.
    c->down = outcome.error();
    c->status.error = outcome.error().message();
    // Released before logging. The row can be read without the lock, because nothing changes it
    // once build has filled it.
    lock.unlock();
    deps_.log.warn("integration unreachable",
                   {{"integration", c->row.name}, {"err", outcome.error().message()}});
    return;
  }
  c->down.reset();
  c->status.error.clear();
  c->status.app_name = app_name;
  c->status.version = version;
  c->status.items = items;
  // Null for Seerr, which leaves the entry without an index.
  if (index) c->index = std::move(index);
  if (seerr_users) {
    c->seerr_users = std::move(*seerr_users);
    c->seerr_address = std::move(seerr_address);
  }
}

// Tests a connection with its saved key, so the admin need not type it again.
Result<CheckResult> Service::check_saved(const Context& ctx, int64_t id, std::string_view kind,
                                         std::string_view address) const {
  std::string key;
  std::string saved_url;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return fail(kNotFound);
    key = it->second->row.api_key;
    saved_url = it->second->row.url;
  }
  auto url = apps::base_url(address);
  if (!url) return fail(as_invalid(url.error()));
  // Stricter than update: the whole normalised address must match, path included, or the saved key
  // is not sent.
  if (*url != saved_url) return fail(kKeyElsewhere);
  return check(ctx, kind, *url, key);
}

namespace {
SeerrUser seerr_user_view(const apps::SeerrUser& u) {
  SeerrUser out{.id = u.id, .name = u.display_name};
  // Collects the distinct names that are not empty, in this order. A user called "anna" in both
  // Seerr and Plex is listed once; the comparison minds case, so "Anna" would be a second name.
  for (const std::string* n : {&u.username, &u.plex_username, &u.jellyfin_username, &u.email}) {
    if (n->empty() || std::find(out.names.begin(), out.names.end(), *n) != out.names.end())
      continue;
    out.names.push_back(*n);
  }
  out.can_request = u.can_request("movie") || u.can_request("tv");
  return out;
}
}  // namespace

// Asks Seerr anew each time and stores the answer in the entry. On failure the error is returned
// and the stored users stay as they were.
Result<std::vector<SeerrUser>> Service::seerr_users(const Context& ctx) {
  std::shared_ptr<Conn> c;
  {
    std::shared_lock lock(mu_);
    // The Seerr connection is the first, by id, with a Seerr client.
    for (const auto& [_, conn] : conns_) {
      if (conn->seerr) {
        c = conn;
        break;
      }
    }
  }
  if (!c) return fail(invalid("Seerr isn't connected"));
  auto users = TRY(c->seerr->users(ctx));
  std::vector<SeerrUser> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(seerr_user_view(u));
  std::unique_lock lock(mu_);
  // Moved only now, because the list to return was built from it above.
  c->seerr_users = std::move(users);
  return out;
}

// Never waits for the refresh itself. The same id may be queued many times; run folds the
// duplicates.
void Service::request_refresh(int64_t id) {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() >= kRefreshSlots) return;
    queue_.push_back(id);
  }
  queue_cv_.notify_one();
}

void Service::refresh_each(const Context& ctx, const std::vector<int64_t>& ids) {
  TaskSet tasks;
  // The tasks hold references to ctx, so they must all be joined before this returns.
  for (int64_t id : ids) tasks.spawn([this, &ctx, id] { refresh(ctx, id); });
  tasks.join();
}

// Blocks until the context ends. It starts with a full round, then serves queued ids as they come
// and all connections once the period has passed.
void Service::run(const Context& ctx) {
  auto all_ids = [this] {
    std::vector<int64_t> ids;
    std::shared_lock lock(mu_);
    for (const auto& [id, _] : conns_) ids.push_back(id);
    return ids;
  };
  auto wake = ctx.on_done([this] {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's test
    // and its sleep, where it would be lost.
    std::lock_guard lock(queue_mu_);
    queue_cv_.notify_all();
  });
  refresh_each(ctx, all_ids());
  auto next_all = deps_.clock.steady_now() + kRefreshEvery;
  while (!ctx.done()) {
    std::optional<int64_t> first;
    {
      std::unique_lock lock(queue_mu_);
      auto left = next_all - deps_.clock.steady_now();
      // An overdue round gives a negative time, which is raised to zero so the wait returns at
      // once.
      queue_cv_.wait_for(lock, std::max<Duration>(Duration::zero(), left),
                         [&] { return !queue_.empty() || ctx.done(); });
      if (ctx.done()) return;
      if (!queue_.empty()) {
        first = queue_.front();
        queue_.pop_front();
      }
    }
    // Nothing was queued, so the wait ran out. Queued ids are served before an overdue full round,
    // which follows once the queue is empty.
    if (!first) {
      if (deps_.clock.steady_now() >= next_all) {
        refresh_each(ctx, all_ids());
        next_all = deps_.clock.steady_now() + kRefreshEvery;
      }
      continue;
    }
    // Gather what else is asked for while the window is open, then refresh
    // each id once.
    std::vector<int64_t> ids{*first};
    // Five events for id 3 and one for id 7 within the window end as one refresh each. A false
    // result means the context ended, and the ids still waiting are dropped.
    if (!deps_.clock.sleep(ctx, kGather)) return;
    {
      std::lock_guard lock(queue_mu_);
      for (int64_t id : queue_)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      // Emptied under the same lock that read it, so an id asked for during the refresh below
      // stays queued for the next turn.
      queue_.clear();
    }
    refresh_each(ctx, ids);
  }
}

// Sorts an app's paths by the library they belong to. With "/tv" mapped to "/mnt/tv",
// "/tv/Show/e1.mkv" becomes "/mnt/tv/Show/e1.mkv" and goes to the series library at "/mnt/tv". A
// path that no fitting folder holds is only counted.
ScanPlan scan_paths(const std::vector<db::Library>& folders, std::string_view kind,
                    const apps::PathMap& map, const std::vector<std::string>& paths) {
  ScanPlan plan;
  for (const auto& p : paths) {
    // The local form is cleaned, so ".." cannot climb out of a folder.
    const std::string local = apps::to_local(map, p);
    bool taken = false;
    for (const auto& f : folders) {
      // Every library type other than "movie" is matched with Sonarr.
      const std::string_view fits = f.type == "movie" ? apps::kRadarr : apps::kSonarr;
      if (fits != kind || trim(f.path).empty() || !apps::inside(f.path, local)) continue;
      plan.paths[f.id].push_back(local);
      taken = true;
      // The first folder that holds the path takes it, so overlapping folders don't scan it twice.
      break;
    }
    if (!taken) ++plan.outside;
  }
  return plan;
}

Result<std::string> hook_url(std::string_view address, int64_t id) {
  auto base = apps::base_url(address);
  if (!base) return fail(as_invalid(base.error()));
  return fmt::format("{}/api/integrations/{}/webhook", *base, id);
}

// Takes HTTP Basic credentials, ignores the user name and compares the password with the
// connection's token. An unknown id, a Seerr connection, a malformed header and a wrong token all
// give the same answer, so the caller can't tell which ids exist. The bucket is touched only after
// the token matches, so refused calls don't use up the app's allowance.
Admission Service::admit_webhook(int64_t id, std::string_view authorization) {
  std::string password;
  bool basic = false;
  if (authorization.size() > 6 && iequals_ascii(authorization.substr(0, 6), "Basic ")) {
    auto decoded = crypto::base64_decode(trim(authorization.substr(6)), crypto::Padding::Padded);
    if (decoded) {
      // Split at the first colon, since a Basic user name can't contain one but a password may.
      auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        password = decoded->substr(colon + 1);
        basic = true;
      }
    }
  }
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second->arr || !basic ||
      !crypto::constant_time_equal(password, it->second->row.webhook_token))
    return Admission::Unauthorized;
  Bucket& b = it->second->bucket;
  const auto now = deps_.clock.steady_now();
  if (b.at) {
    const double secs = std::chrono::duration<double>(now - *b.at).count();
    // Refills five tokens a second up to 50: an empty bucket holds 10 after two seconds and is
    // full after ten.
    b.tokens = std::min(50.0, b.tokens + std::max(0.0, secs) * 5.0);
  }
  // Moved forward for throttled calls too. Fractions stay in the bucket, so quick retries still
  // add up to a whole token.
  b.at = now;
  if (b.tokens < 1.0) return Admission::Throttled;
  b.tokens -= 1.0;
  return Admission::Admitted;
}

// Acts on an event in three steps: it patches the index, asks for scans of the local paths, and
// queues a full read where the library has changed. It does not check credentials, so
// admit_webhook has to come first.
void Service::handle_event(const Context& ctx, int64_t id, const apps::Event& event) {
  std::string name;
  std::string kind;
  apps::PathMap map;
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    const Time now = deps_.clock.now();
    c.status.webhook.last_event_at = now;
    if (event.event_type == "Test") c.status.webhook.last_test_at = now;
    // Before the first good read there is nothing to patch.
    if (c.index) {
      if (event.movie && event.movie->id > 0 && !event.movie->folder_path.empty()) {
        apps::Movie m;
        // Starts from the known record, so what the event leaves out survives: a stored TMDB id of
        // 603 is kept when the event carries 0.
        if (auto have = c.index->movies.find(event.movie->id); have != c.index->movies.end())
          m = have->second;
        m.id = event.movie->id;
        m.path = event.movie->folder_path;
        if (!event.movie->title.empty()) m.title = event.movie->title;
        if (event.movie->tmdb_id != 0) m.tmdb_id = event.movie->tmdb_id;
        // Changes the shared index in place, which is why this block holds the lock exclusively.
        add_movie(*c.index, c.maps, std::move(m));
      }
      if (event.series && event.series->id > 0 && !event.series->path.empty()) {
        apps::Series s;
        if (auto have = c.index->series.find(event.series->id); have != c.index->series.end())
          s = have->second;
        s.id = event.series->id;
        s.path = event.series->path;
        if (!event.series->title.empty()) s.title = event.series->title;
        if (event.series->tmdb_id != 0) s.tmdb_id = event.series->tmdb_id;
        if (event.series->tvdb_id != 0) s.tvdb_id = event.series->tvdb_id;
        add_series(*c.index, c.maps, std::move(s));
      }
    }
    // Copied so that the database query and the scan requests below run without the lock.
    name = c.row.name;
    kind = c.row.kind;
    map = c.maps;
  }
  const std::vector<std::string> paths = event.paths();
  if (!paths.empty()) {
    auto folders = library::each_folder(ctx, deps_.queries);
    if (!folders) {
      deps_.log.warn("integration webhook: libraries", {{"err", folders.error().message()}});
      return;
    }
    ScanPlan plan = scan_paths(*folders, kind, map, paths);
    // The callback is optional. Without it paths are still sorted and counted, but no scan is
    // asked for.
    if (deps_.request_paths)
      for (auto& [library_id, local] : plan.paths)
        deps_.request_paths(library_id, std::move(local));
    if (plan.outside > 0) {
      std::unique_lock lock(mu_);
      // Looked up again, because the connection may have been removed or replaced while the lock
      // was released.
      if (auto it = conns_.find(id); it != conns_.end())
        it->second->status.webhook.outside += plan.outside;
    }
    deps_.log.info("integration webhook", {{"integration", name},
                                           {"event", event.event_type},
                                           {"paths", static_cast<int64_t>(paths.size())},
                                           {"outside", plan.outside}});
  } else {
    deps_.log.debug("integration webhook", {{"integration", name}, {"event", event.event_type}});
  }
  static constexpr std::string_view kChanging[] = {
      "Rename",      "Download",     "SeriesAdd",       "MovieAdded",
      "MovieDelete", "SeriesDelete", "MovieFileDelete", "EpisodeFileDelete"};
  // Events outside this list, "Test" among them, cause no reread of the library.
  if (std::find(std::begin(kChanging), std::end(kChanging), event.event_type) !=
      std::end(kChanging))
    request_refresh(id);
}

// Has the app itself register our address, with the connection's token as the password. The user
// name is fixed, and admit_webhook does not look at it.
Status Service::connect_webhook(const Context& ctx, int64_t id, std::string_view server_address) {
  std::shared_ptr<Conn> c;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return fail(kNotFound);
    c = it->second;
  }
  if (!c->arr) return fail(invalid("Seerr doesn't need a webhook"));
  const std::string url = TRY(hook_url(server_address, id));
  return c->arr->connect_webhook(ctx, url, "vellumcast", c->row.webhook_token);
}

// Takes the item paths from the stored index but asks the app anew for root folders, profiles and
// settings; any of these calls failing fails the whole answer. Seerr has none of them and gets an
// empty result.
Result<Details> Service::details(const Context& ctx, int64_t id) const {
  std::shared_ptr<Conn> c;
  std::vector<std::string> items;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return fail(kNotFound);
    c = it->second;
    if (c->index) {
      for (const auto& [_, m] : c->index->movies) items.push_back(m.path);
      for (const auto& [_, s] : c->index->series) items.push_back(s.path);
    }
  }
  Details out;
  if (!c->arr) return out;
  auto roots = TRY(c->arr->root_folders(ctx));
  out.quality_profiles = TRY(c->arr->quality_profiles(ctx));
  out.recycle_bin = TRY(c->arr->media_management(ctx)).recycle_bin;
  std::vector<db::Library> fitting;
  for (auto& f : TRY(library::each_folder(ctx, deps_.queries))) {
    const std::string_view fits = f.type == "movie" ? apps::kRadarr : apps::kSonarr;
    if (fits == c->row.kind && !trim(f.path).empty()) fitting.push_back(std::move(f));
  }
  std::vector<std::string> folders;
  for (const auto& f : fitting) folders.push_back(f.path);
  std::vector<std::string> root_paths;
  for (const auto& r : roots) {
    DetailsRootFolder d{.path = r.path, .local_path = apps::to_local(c->maps, r.path)};
    // The first library folder that holds the mapped root gives the id; if none does, the id keeps
    // its default.
    for (const auto& f : fitting)
      if (apps::inside(f.path, d.local_path)) {
        d.library_id = f.id;
        break;
      }
    const std::string key = apps::slashed(r.path);
    // Counted on the app's own paths, so a wrong or missing mapping doesn't change the number.
    for (const auto& item : items) d.items += apps::under(apps::slashed(item), key) ? 1 : 0;
    root_paths.push_back(r.path);
    out.root_folders.push_back(std::move(d));
  }
  out.suggestions = apps::suggest(root_paths, folders, items, c->maps);
  return out;
}

// Finds the TMDB and TVDB ids for a file by climbing from its folder towards the library's. For
// "/mnt/tv/Show/Season 1/e1.mkv" in "/mnt/tv" it tries "Season 1", then "Show", where the series
// is filed. Zero stands for an unknown id; movies have no TVDB id, and no match gives two zeros.
std::pair<int64_t, int64_t> Service::hint(const db::Library& library,
                                          std::string_view file_path) const {
  const std::string_view kind = library.type == "movie" ? apps::kRadarr : apps::kSonarr;
  const std::string stop = apps::local_key(library.path);
  const std::string start = apps::local_key(path::dir(apps::local_key(file_path)));
  std::shared_lock lock(mu_);
  // Ascending connection ids: the lowest wins when two apps keep a folder.
  for (const auto& [_, c] : conns_) {
    if (c->row.kind != kind || !c->index) continue;
    const Index& idx = *c->index;
    std::string folder = start;
    // The library's own folder is never looked up, so a file lying directly in it gets no hint.
    while (folder != stop && apps::under(folder, stop)) {
      if (auto it = idx.by_folder.find(folder); it != idx.by_folder.end()) {
        if (auto m = idx.movies.find(it->second); m != idx.movies.end())
          return {m->second.tmdb_id, 0};
        if (auto s = idx.series.find(it->second); s != idx.series.end())
          return {s->second.tmdb_id, s->second.tvdb_id};
      }
      std::string up(path::dir(folder));
      // The parent of the topmost folder is that folder itself, which would otherwise loop for
      // ever.
      if (up == folder) break;
      folder = std::move(up);
    }
  }
  return {0, 0};
}

}  // namespace vc::integrations
