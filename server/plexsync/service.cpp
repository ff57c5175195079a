/*
 * Signs an admin in to Plex, turns that sign-in into a stored server connection, and reads and
 * links the people and libraries behind it. start_sign_in puts a SignIn in sign_ins_,
 * sign_in_status polls it until its account is known, and connect makes the credential file and
 * the row from it. Later work loads the row with connection() and goes through open_owner, which
 * renews the token and proves account and server again. save_links refuses a stale generation and
 * moves it on with the new links. mu_ guards the sign-ins and the map of renewal locks and isn't
 * held during Plex calls.
 */
#include "plexsync/service.h"

#include <set>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"

namespace vc::plexsync {
namespace {

std::string or_default(std::string v, std::string_view d) {
  return v.empty() ? std::string(d) : std::move(v);
}

// False also for an error that isn't a Plex failure at all, such as one from the database.
bool is_plex_kind(const vc::Error& err, std::string_view kind) {
  const auto* p = plex::failure_of(err);
  return p && p->kind == kind;
}

// Carries the id alone, so a listener has to fetch the connection itself to see what changed.
json::value connection_payload(int64_t id) {
  return json::object{{"connectionId", id}};
}

// The same client with the pacer asked before each of its requests (and
// any hook it had after that).
std::shared_ptr<httpx::Client> paced(const std::shared_ptr<httpx::Client>& client, Pacer& pacer) {
  // Without a client there are no options to copy, so the null is handed back as it came.
  if (!client) return client;
  httpx::ClientOptions o = client->options();
  // The old hook is moved into the capture before the new one takes its place. The pacer is held
  // by reference, so a paced client mustn't be used after the Service that owns the pacer is gone.
  o.before_request = [&pacer, inner = std::move(o.before_request)](const Context& ctx) -> Status {
    // An error from the pacer ends the hook here, and the inner hook doesn't run.
    TRY(pacer.pace(ctx));
    return inner ? inner(ctx) : ok();
  };
  return std::make_shared<httpx::Client>(std::move(o));
}

}  // namespace

// Expects create to have checked o.queries, which is dereferenced at once. Members are built in
// the order the class declares them, not the order written here, so clock_ has to be declared
// before pacer_, which takes it.
Service::Service(ServiceOptions o, CredStore store)
    : q_(*o.queries),
      store_(std::move(store)),
      clients_(or_default(std::move(o.clients_url), kDefaultClientsUrl)),
      account_(or_default(std::move(o.account_url), kDefaultAccountUrl)),
      signin_(or_default(std::move(o.signin_url), kDefaultSignInUrl)),
      cloud_(o.cloud_client ? std::move(o.cloud_client)
                            : std::make_shared<httpx::Client>(httpx::ClientOptions{
                                  .timeout = std::chrono::seconds(15), .max_redirects = 0})),
      server_(o.server_clients ? std::move(*o.server_clients) : server_http_clients()),
      log_(o.log ? *o.log : log::default_logger()),
      clock_(o.clock ? *o.clock : system_clock()),
      bus_(o.bus),
      base_(o.base),
      pacer_(clock_, o.send_spacing),
      history_pages_(o.history_pages > 0 ? o.history_pages : kHistoryPages),
      watch_(o.watch) {
  // All three clients share one pacer, so the spacing holds across cloud and server requests
  // together and not per client.
  cloud_ = paced(cloud_, pacer_);
  server_.https = paced(server_.https, pacer_);
  server_.http = paced(server_.http, pacer_);
}

Service::~Service() {
  close();
}

Result<std::unique_ptr<Service>> Service::create(ServiceOptions options) {
  // Checked before anything else, as both the query below and the constructor dereference it.
  if (!options.queries) return fail(ErrorKind::Internal, "plex sync needs the database");
  auto store = TRY(CredStore::open(options.credentials_dir));
  auto refs = TRY(
      options.queries->get<db::PlexConnectionQueries>().list_plex_credential_refs(options.base));
  // Credentials the rows still name are kept. The others can be left from a removal that failed in
  // lose or disconnect, where the row had already let go of the file.
  const std::set<std::string> keep(refs.begin(), refs.end());
  // Taken before options is moved from; the reference is to the clock itself and stays good after
  // the move.
  Clock& clock = options.clock ? *options.clock : system_clock();
  const int64_t removed = TRY(store.reconcile(keep, std::chrono::seconds(60), clock.now()));
  std::unique_ptr<Service> s(new Service(std::move(options), std::move(store)));
  if (removed > 0)
    s->log_.info("plex: removed credentials no connection uses", {{"count", removed}});
  return s;
}

// ---- Connections -------------------------------------------------------------

Result<db::PlexConnection> Service::connection(const Context& ctx, int64_t id) {
  // Only a missing row becomes "connection_not_found"; other database errors pass through as they
  // are.
  auto row = q_.get<db::PlexConnectionQueries>().get_plex_connection(ctx, id);
  if (!row && row.error().is(db::kNoRows))
    return fail(sync_error(Kind::NotFound, "connection_not_found"));
  return row;
}

// Asked of the database each time, so the connection loses its authorization as soon as the admin
// who gave it loses the role. A user that can't be read counts as not authorized.
bool Service::authorized(const Context& ctx, const db::PlexConnection& row) {
  if (!row.authorized_by) return false;
  auto user = q_.get<db::UserQueries>().get_user(ctx, *row.authorized_by);
  return user && user->is_admin == 1;
}

Result<PlexConnection> Service::view(const Context& ctx, const db::PlexConnection& row) {
  auto users = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, row.id));
  auto libraries = TRY(q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, row.id));
  // Asked for the row's current generation, so it is about the links as they are now and not an
  // earlier set.
  const bool approved =
      TRY(q_.get<db::PlexConnectionQueries>().has_approved_plex_run(ctx, row.id, row.generation));
  PlexConnection v;
  v.id = row.id;
  v.machine_identifier = row.machine_identifier;
  v.name = row.name;
  v.origin = row.origin;
  v.server_version = row.server_version;
  // The same words in the same order as connection_state in sending.cpp, so the two views of a
  // connection agree.
  v.status = !row.credential_ref    ? "needs_reconnect"
             : authorized(ctx, row) ? "connected"
                                    : "needs_authorization";
  v.problem = row.problem;
  v.history_capability = row.history_capability;
  v.sync_enabled = row.sync_enabled == 1;
  v.has_approved_import = approved;
  v.generation = row.generation;
  v.linked_users = static_cast<int64_t>(users.size());
  v.linked_libraries = static_cast<int64_t>(libraries.size());
  return v;
}

Result<std::vector<PlexConnection>> Service::connections(const Context& ctx) {
  auto rows = TRY(q_.get<db::PlexConnectionQueries>().list_plex_connections(ctx));
  std::vector<PlexConnection> out;
  // One row that can't be viewed fails the whole list instead of leaving a gap in it.
  for (const auto& r : rows) out.push_back(TRY(view(ctx, r)));
  return out;
}

Status Service::disconnect(const Context& ctx, int64_t id) {
  auto row = TRY(connection(ctx, id));
  drop_preview(id);
  // Read before the delete, as these are the people to tell once the connection and its links are
  // gone.
  auto links = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, id));
  // The row goes before the file: if the delete fails, the row still names a credential that
  // exists. A file that can't be removed is just logged, and create sweeps it at the next start.
  TRY(q_.get<db::PlexConnectionQueries>().delete_plex_connection(ctx, id));
  if (row.credential_ref) {
    if (auto st = store_.remove(*row.credential_ref); !st)
      log_.warn("plex: could not remove a disconnected grant",
                {{"connection", id}, {"err", st.error()}});
  }
  publish_admins(ctx, id);
  std::vector<int64_t> people;
  for (const auto& l : links) people.push_back(l.user_id);
  publish_sending(ctx, id, people);
  log_.info("plex: disconnected", {{"connection", id}});
  return ok();
}

// Answers a held lock, one per connection, so callers renewing the same credential take turns
// while other connections go on. The caller keeps it for as long as the renewal lasts.
std::unique_lock<std::mutex> Service::renewal(int64_t connection_id) {
  std::shared_ptr<std::mutex> m;
  {
    // mu_ covers just the map lookup. Waiting for the connection's own mutex with mu_ held would
    // stop every sign-in until that renewal ended.
    std::lock_guard lock(mu_);
    auto& slot = renewals_[connection_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Entries are never removed, so the mutex outlives the lock taken on it.
  return std::unique_lock<std::mutex>(*m);
}

// The identifier must be the one the sign-in was made with; connect stores it beside the key so
// that open_owner can pass both again.
plex::Options Service::cloud_options(std::string client_id) const {
  return {.client_identifier = std::move(client_id),
          .product = std::string(kProduct),
          .http_client = cloud_,
          .max_response_bytes = 0};
}

// Keeps the identifier and product of the cloud options, so the server sees the same device as the
// cloud, and swaps in the client that fits the origin.
plex::Options Service::server_options(const plex::Options& from, const std::string& origin) const {
  return {.client_identifier = from.client_identifier,
          .product = from.product,
          .http_client = server_.for_origin(origin),
          .max_response_bytes = 0};
}

// Gives up a credential that can't work any more and answers the error the caller should fail
// with. The steps run in an order that leaves no row naming a removed file.
vc::Error Service::lose(const Context& ctx, std::string_view reason,
                        const db::PlexConnection& row) {
  if (row.credential_ref) {
    // If the row can't be cleared, the database error is answered and the file stays, since the
    // row still names it.
    if (auto st = q_.get<db::PlexConnectionQueries>().clear_plex_credential(ctx, reason, row.id,
                                                                            *row.credential_ref);
        !st)
      return st.error();
    // The row no longer names the file; a file left behind is swept at start.
    (void)store_.remove(*row.credential_ref);
  }
  // A preview was read with the credential that has just been given up, so it goes too.
  drop_preview(row.id);
  log_.warn("plex: connection needs a new sign-in",
            {{"connection", row.id}, {"reason", std::string(reason)}});
  return sync_error(Kind::Conflict, "needs_reconnect");
}

// Asks Plex whose token this is. It compares nothing itself: callers check the id and the
// restricted flag against the account they expect.
Result<plex::Account> Service::verify_account(const Context& ctx, const plex::Options& options,
                                              const plex::Credential& token) {
  auto c = TRY(plex::Client::create(account_, token.token(), options));
  return c->account(ctx);
}

// Proves that the origin answers as the expected machine. owner_server runs it before
// server_client takes a credential there.
Status Service::verify_server(const Context& ctx, const std::string& origin,
                              const std::string& machine_identifier,
                              const plex::Options& server_opts) {
  auto c = plex::Client::create(origin, "", server_opts);
  if (!c) return fail(sync_error(Kind::Invalid, "origin_not_allowed"));
  auto id = (*c)->verify_identity(ctx, machine_identifier);
  if (id) return ok();
  // The wrong server at the right address is the admin's input to correct, so it is Invalid and
  // not a Plex failure.
  if (is_plex_kind(id.error(), "identity_mismatch"))
    return fail(sync_error(Kind::Invalid, "server_identity_mismatch"));
  // The dial check refused the address the origin led to.
  if (const auto* p = plex::failure_of(id.error());
      p && p->kind == "transport" &&
      p->cause.find(kErrAddressNotAllowed.message) != std::string::npos)
    return fail(sync_error(Kind::Invalid, "origin_not_allowed"));
  return fail(plex_failed(id.error()));
}

Result<std::pair<std::shared_ptr<plex::Client>, std::vector<plex::LibrarySection>>>
Service::server_client(const Context& ctx, const std::string& origin, const plex::Credential& token,
                       const plex::Options& server_opts) {
  // Told apart from a refused token: here Plex listed the server but gave no credential for it.
  if (token.empty()) return fail(sync_error(Kind::Upstream, "server_credential_unavailable"));
  // Reading the libraries is also the test of the token. The error goes up as Plex gave it,
  // because owner_server looks for a 401 in it.
  std::shared_ptr<plex::Client> c = TRY(plex::Client::create(origin, token.token(), server_opts));
  auto sections = TRY(c->libraries(ctx));
  return std::make_pair(std::move(c), std::move(sections));
}

// Finds the server among the account's resources, proves the origin and opens it with a token that
// works there. The answer has no conn yet; open_owner sets it, and person_client needs it.
Result<Owner> Service::owner_server(const Context& ctx, const plex::Options& options,
                                    const plex::Credential& token, const plex::Account& account,
                                    const std::string& machine_identifier,
                                    const std::string& origin) {
  auto cloud = plex::Client::create(clients_, token.token(), options);
  if (!cloud) return fail(plex_failed(cloud.error()));
  auto resources = (*cloud)->resources(ctx);
  if (!resources) return fail(plex_failed(resources.error()));
  const plex::Resource* found = nullptr;
  int matches = 0;
  for (const auto& r : *resources)
    if (r.machine_identifier == machine_identifier) {
      ++matches;
      found = &r;
    }
  // Exactly one entry must match. With none, matches is 0 and the first test ends it before found,
  // still null, is read; with two it would be unclear whose credential to use.
  if (matches != 1 || !found->owned) return fail(sync_error(Kind::Conflict, "server_not_owned"));
  Owner o;
  o.cloud_opts = options;
  o.server_opts = server_options(options, origin);
  // Must stay ahead of server_client, so that the credential isn't taken to an address that hasn't
  // shown the right machine identifier.
  TRY(verify_server(ctx, origin, machine_identifier, o.server_opts));
  o.pms_token = found->credential;
  auto opened = server_client(ctx, origin, o.pms_token, o.server_opts);
  if (!opened) {
    const auto* p = plex::failure_of(opened.error());
    // Only a 401 leads to a second try with the owner's device credential. Another failure, such
    // as a server that is down, wouldn't be helped by a different token.
    if (p && p->kind == "authorization" && p->status_code == 401) {
      auto device = (*cloud)->owner_device_credential(ctx, account, *found);
      if (!device) return fail(plex_failed(device.error()));
      // Checked again, as the cloud was asked in between and the second credential goes to the
      // same address.
      TRY(verify_server(ctx, origin, machine_identifier, o.server_opts));
      o.pms_token = *device;
      opened = server_client(ctx, origin, o.pms_token, o.server_opts);
    }
  }
  if (!opened) return fail(plex_failed(opened.error()));
  o.cloud = token;
  o.account = account;
  // Copied because found points into the resource list, which ends with this function.
  o.resource = *found;
  o.pms = std::move(opened->first);
  o.sections = std::move(opened->second);
  return o;
}

// The way from a stored row to a working Owner. Failures that show the grant itself is finished go
// through lose, which clears it; passing ones are returned and leave it for the next call.
Result<Owner> Service::open_owner(const Context& ctx, const db::PlexConnection& row) {
  if (!row.credential_ref) return fail(sync_error(Kind::Conflict, "needs_reconnect"));
  if (!authorized(ctx, row)) return fail(sync_error(Kind::Conflict, "needs_authorization"));
  // Held until the function returns, so a renewal and the checks that follow it run one at a time
  // per connection.
  auto held = renewal(row.id);
  auto grant = store_.get(*row.credential_ref);
  // A credential that can't be read can't be renewed either, so the connection is set to need a
  // new sign-in.
  if (!grant) return fail(lose(ctx, "credential_unreadable", row));
  const plex::Options opts = cloud_options(grant->client_identifier);
  auto pin_client = plex::Client::create(clients_, "", opts);
  if (!pin_client) return fail(plex_failed(pin_client.error()));
  auto token = (*pin_client)->refresh_jwt(ctx, grant->key, clock_.now());
  if (!token) {
    // Just a refusal by Plex costs the credential. A timeout or an outage is reported and the next
    // call tries again with the same key.
    if (is_plex_kind(token.error(), "authorization"))
      return fail(lose(ctx, "authorization_lost", row));
    return fail(plex_failed(token.error()));
  }
  auto account = verify_account(ctx, opts, *token);
  if (!account) {
    if (is_plex_kind(account.error(), "authorization"))
      return fail(lose(ctx, "authorization_lost", row));
    return fail(plex_failed(account.error()));
  }
  // The token may be good and still belong to someone other than the owner the row was made for. A
  // restricted account is treated the same way.
  if (account->id != row.owner_plex_id || account->restricted)
    return fail(lose(ctx, "owner_changed", row));
  auto owner = owner_server(ctx, opts, *token, *account, row.machine_identifier, row.origin);
  if (!owner) {
    const auto* s = sync_error_of(owner.error());
    // Of the failures owner_server can give, this is the one that ends the connection; an
    // unreachable server or a wrong identity at the origin keeps it.
    if (s && s->code == "server_not_owned") return fail(lose(ctx, "server_not_owned", row));
    return fail(owner.error());
  }
  owner->conn = row;
  return owner;
}

// ---- Announcements -----------------------------------------------------------

std::vector<int64_t> Service::admin_ids(const Context& ctx) {
  std::vector<int64_t> out;
  auto users = q_.get<db::UserQueries>().list_users(ctx);
  if (!users) return out;  // nobody is told rather than everybody
  for (const auto& u : *users)
    if (u.is_admin == 1) out.push_back(u.id);
  return out;
}

void Service::publish_admins(const Context& ctx, int64_t connection_id) {
  if (!bus_) return;
  // One private event per admin instead of a single broadcast, so other users don't hear of the
  // connection.
  for (int64_t id : admin_ids(ctx))
    bus_->publish(events::kPlexChanged, connection_payload(connection_id),
                  events::Audience{.user_id = id, .private_ = true});
}

void Service::publish_sending(const Context& ctx, int64_t connection_id,
                              const std::vector<int64_t>& user_ids) {
  if (!bus_) return;
  // A set, so an admin who is also one of the people is told once. An empty user_ids leaves just
  // the admins.
  std::set<int64_t> to(user_ids.begin(), user_ids.end());
  for (int64_t id : admin_ids(ctx)) to.insert(id);
  for (int64_t id : to)
    bus_->publish(events::kPlexSendingChanged, connection_payload(connection_id),
                  events::Audience{.user_id = id, .private_ = true});
}

// ---- Sign-in -----------------------------------------------------------------

void Service::sweep_sign_ins() {
  const Time now = clock_.now();
  std::erase_if(sign_ins_, [&](const auto& kv) { return !(kv.second->pin.expires_at() > now); });
}

PlexSignIn Service::sign_in_view(const SignIn& s) const {
  PlexSignIn v;
  v.id = s.id;
  v.expires_at = s.pin.expires_at();
  // The account decides the status: until it is set the view has a page to open and no servers,
  // afterwards servers and no page.
  if (!s.account) {
    v.status = "pending";
    v.auth_url = s.pin.auth_url(signin_);
    return v;
  }
  v.status = "ready";
  for (const auto& r : s.servers) {
    PlexServer srv{r.machine_identifier, r.name, r.product_version, {}};
    for (const auto& c : r.connections) {
      // Relayed addresses are left out, and so are those clean_origin refuses. A server can
      // therefore be listed without an address.
      if (c.relay) continue;
      if (auto url = clean_origin(c.uri)) srv.addresses.push_back({*url, c.local});
    }
    v.servers.push_back(std::move(srv));
  }
  return v;
}

Result<PlexSignIn> Service::start_sign_in(const Context& ctx, const Requester& who) {
  {
    // The lock ends with this block, before the key and the pin are made, so a slow answer from
    // Plex doesn't hold up other sign-ins.
    std::lock_guard lock(mu_);
    sweep_sign_ins();
    if (sign_ins_.size() >= kMaxSignIns)
      return fail(sync_error(Kind::Conflict, "too_many_sign_ins"));
  }
  auto key = plex::DeviceKey::generate();
  if (!key) return fail(plex_failed(key.error()));
  auto s = std::make_shared<SignIn>();
  // Goes with the key for good: connect stores the two together, and each later renewal passes
  // both.
  s->client_id = "vellumcast-" + TRY(random_hex(16));
  s->id = TRY(random_hex(16));
  // take and forget_sign_in compare this, so a sign-in can be followed, used or cancelled just by
  // the one who started it.
  s->who = who;
  s->key = std::move(*key);
  auto c = plex::Client::create(clients_, "", cloud_options(s->client_id));
  if (!c) return fail(plex_failed(c.error()));
  auto pin = (*c)->create_pin(ctx, s->key, clock_.now());
  if (!pin) return fail(plex_failed(pin.error()));
  s->pin = std::move(*pin);
  // Built before the sign-in is in the map, where another call could already reach it.
  PlexSignIn v = sign_in_view(*s);
  std::lock_guard lock(mu_);
  sign_ins_[s->id] = s;
  return v;
}

// Lends a sign-in to one caller at a time. The busy flag does the work of a lock, so mu_ can be
// let go during the Plex calls that follow; the caller must run the release when done.
Result<std::pair<std::shared_ptr<Service::SignIn>, Service::Release>> Service::take(
    const Requester& who, const std::string& id) {
  std::lock_guard lock(mu_);
  sweep_sign_ins();
  auto it = sign_ins_.find(id);
  // Someone else's sign-in gets the same answer as one that doesn't exist, so its id can't be
  // confirmed.
  if (it == sign_ins_.end() || !(it->second->who == who))
    return fail(sync_error(Kind::NotFound, "sign_in_not_found"));
  if (it->second->busy) return fail(sync_error(Kind::Conflict, "sign_in_busy"));
  it->second->busy = true;
  auto s = it->second;
  // Holds its own pointer to the sign-in, so it works after the entry was erased. It locks mu_ and
  // must not be run by code that already holds it.
  Release release = [this, s] {
    std::lock_guard lock(mu_);
    s->busy = false;
  };
  return std::make_pair(std::move(s), std::move(release));
}

namespace {
// Runs fn on every way out of a scope, including the early returns of TRY. That is how
// sign_in_status and connect clear the busy flag on failure.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};
}  // namespace

Result<PlexSignIn> Service::sign_in_status(const Context& ctx, const Requester& who,
                                           const std::string& id) {
  auto [s, release] = TRY(take(who, id));
  OnExit done{release};
  // Once the account is known the answer comes from memory, and the pin isn't polled again.
  if (s->account) return sign_in_view(*s);
  const plex::Options opts = cloud_options(s->client_id);
  auto c = plex::Client::create(clients_, "", opts);
  if (!c) return fail(plex_failed(c.error()));
  auto polled = (*c)->poll_pin(ctx, s->key, s->pin, clock_.now());
  if (!polled) {
    // Plex can find the pin expired before the sweep does; the answer is the same as for a swept
    // one.
    if (is_plex_kind(polled.error(), "pin_expired")) {
      forget_sign_in(who, id);
      return fail(sync_error(Kind::NotFound, "sign_in_not_found"));
    }
    return fail(plex_failed(polled.error()));
  }
  // Not approved yet: the view still says "pending" and the caller asks again later.
  if (!polled->linked) return sign_in_view(*s);
  const plex::Credential token(std::move(polled->token));
  auto account = verify_account(ctx, opts, token);
  if (!account) return fail(plex_failed(account.error()));
  // A restricted account can't become an owner, as open_owner and connect refuse it too, so the
  // sign-in is ended here.
  if (account->restricted) {
    forget_sign_in(who, id);
    return fail(sync_error(Kind::Invalid, "restricted_account"));
  }
  auto cloud = plex::Client::create(clients_, token.token(), opts);
  if (!cloud) return fail(plex_failed(cloud.error()));
  auto resources = (*cloud)->resources(ctx);
  if (!resources) return fail(plex_failed(resources.error()));
  std::vector<plex::Resource> owned;
  // Servers merely shared with the account are left out, and connect accepts nothing that isn't in
  // this list.
  for (auto& r : *resources)
    if (r.owned) owned.push_back(std::move(r));
  {
    // Set last and together, so a failure above leaves the sign-in pending without half of its
    // data.
    std::lock_guard lock(mu_);
    s->account = *account;
    s->servers = std::move(owned);
  }
  return sign_in_view(*s);
}

// Succeeds for an unknown or already finished sign-in too, so cancelling twice does no harm.
Status Service::cancel_sign_in(const Requester& who, const std::string& id) {
  forget_sign_in(who, id);
  return {};
}

void Service::forget_sign_in(const Requester& who, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sign_ins_.find(id);
  // A call still working on the sign-in keeps it alive through its own pointer; erasing it here
  // only stops new calls from finding it.
  if (it != sign_ins_.end() && it->second->who == who) sign_ins_.erase(it);
}

std::string Service::history_capability(const Context& ctx, const plex::Client& server, Time now) {
  // Asks for a single entry, as only the fact of an answer matters. Just a refusal means
  // "unavailable"; other failures say nothing lasting about the server and give "unknown".
  auto h = server.history(ctx, 1, "", now, {.page_size = 1, .max_pages = 1, .max_items = 1});
  if (h) return "available";
  return is_plex_kind(h.error(), "authorization") ? "unavailable" : "unknown";
}

// Goes from cheap to costly: the sign-in in memory, the origin's form, the rows, then Plex, and
// last the credential and the row. A failure on the way leaves the sign-in in place for another
// try.
Result<PlexConnection> Service::connect(const Context& ctx, const Requester& who,
                                        const std::string& sign_in_id,
                                        const std::string& machine_identifier,
                                        const std::string& origin_text) {
  auto [s, release] = TRY(take(who, sign_in_id));
  OnExit done{release};
  if (!s->account) return fail(sync_error(Kind::Conflict, "sign_in_pending"));
  int matches = 0;
  // Each comparison adds 0 or 1; anything but exactly one owned server by this identifier is
  // refused.
  for (const auto& r : s->servers) matches += r.machine_identifier == machine_identifier;
  if (matches != 1) return fail(sync_error(Kind::Invalid, "server_not_owned"));
  auto origin = clean_origin(origin_text);
  if (!origin) return fail(sync_error(Kind::Invalid, "origin_not_allowed"));
  // Plain HTTP only to a literal address of the home network; names are
  // held to the same rule when dialled.
  if (origin->starts_with("http:")) {
    std::string host = *origin;
    host = host.substr(7);
    if (auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos)
      host = host.substr(0, colon);
    else if (host.starts_with("["))
      host = host.substr(1, host.find(']') - 1);
    // A host that doesn't parse as an address is a name and passes this test; a literal must lie
    // in the home network.
    if (auto a = netguard::Address::parse(host); a && !home_addr(*a))
      return fail(sync_error(Kind::Invalid, "origin_not_allowed"));
  }

  std::optional<db::PlexConnection> existing;
  auto found =
      q_.get<db::PlexConnectionQueries>().get_plex_connection_by_machine(ctx, machine_identifier);
  if (found) {
    // A known server can be connected again just by the account that owns its row; its links and
    // settings stay with that owner.
    if (found->owner_plex_id != s->account->id)
      return fail(sync_error(Kind::Conflict, "different_owner"));
    existing = *found;
  } else if (found.error().is(db::kNoRows)) {
    // The server is new here, so any row that exists belongs to a different one, and a second
    // server isn't taken.
    auto all = TRY(q_.get<db::PlexConnectionQueries>().list_plex_connections(ctx));
    if (!all.empty()) return fail(sync_error(Kind::Conflict, "one_server_only"));
  } else {
    return fail(found.error());
  }

  const plex::Options opts = cloud_options(s->client_id);
  auto pin_client = plex::Client::create(clients_, "", opts);
  if (!pin_client) return fail(plex_failed(pin_client.error()));
  // A new token from the sign-in's key, since sign_in_status didn't keep the one it polled. It
  // also shows that the key can renew before it is stored.
  auto token = (*pin_client)->refresh_jwt(ctx, s->key, clock_.now());
  if (!token) return fail(plex_failed(token.error()));
  auto account = verify_account(ctx, opts, *token);
  if (!account) return fail(plex_failed(account.error()));
  // The account must still be the one the sign-in showed, because the owner check above relied on
  // it.
  if (account->id != s->account->id || account->restricted)
    return fail(sync_error(Kind::Invalid, "identity_mismatch"));
  auto owner = TRY(owner_server(ctx, opts, *token, *account, machine_identifier, *origin));

  std::string version;
  auto bare = plex::Client::create(*origin, "", owner.server_opts);
  if (!bare) return fail(plex_failed(bare.error()));
  // The version is only for show: a failed read or a text over 64 bytes leaves it empty and
  // doesn't stop the connection.
  if (auto id = (*bare)->identity(ctx); id && id->version.size() <= 64) version = id->version;
  const std::string history = history_capability(ctx, *owner.pms, clock_.now());

  // Written before the row, so the row never names a credential that isn't there. If the row can't
  // be written, the file is removed again below.
  const std::string ref = TRY(store_.put(s->client_id, s->key));
  Result<db::PlexConnection> stored = [&]() -> Result<db::PlexConnection> {
    if (!existing)
      return q_.get<db::PlexConnectionQueries>().insert_plex_connection(
          ctx, {.machine_identifier = machine_identifier,
                .name = owner.resource.name,
                .origin = *origin,
                .credential_ref = ref,
                .owner_plex_id = account->id,
                .server_version = version,
                .history_capability = history,
                .authorized_by = who.user_id});
    // A reconnect keeps the row and its id. The owner is passed along with the id, so an update
    // that finds no such row changes nothing and is told as a different owner.
    auto n = TRY(q_.get<db::PlexConnectionQueries>().reconnect_plex_connection(
        ctx, {.name = owner.resource.name,
              .origin = *origin,
              .credential_ref = ref,
              .server_version = version,
              .history_capability = history,
              .admin = who.user_id,
              .id = existing->id,
              .owner_plex_id = account->id}));
    if (n == 0) return fail(sync_error(Kind::Conflict, "different_owner"));
    return q_.get<db::PlexConnectionQueries>().get_plex_connection(ctx, existing->id);
  }();
  if (!stored) {
    (void)store_.remove(ref);  // the failure below is what the admin needs to see
    return fail(stored.error());
  }
  // The old file goes only now that the row names the new one; the comparison keeps the new file
  // if both have the same ref.
  if (existing && existing->credential_ref && *existing->credential_ref != ref)
    (void)store_.remove(*existing->credential_ref);  // no row names it any more
  {
    // The sign-in is used up by success alone. s stays valid through its pointer, and the release
    // that still runs at the end touches nothing else.
    std::lock_guard lock(mu_);
    sign_ins_.erase(s->id);
  }
  drop_preview(stored->id);
  publish_admins(ctx, stored->id);
  log_.info(
      "plex: connected",
      {{"connection", stored->id}, {"reconnected", existing.has_value()}, {"history", history}});
  return view(ctx, *stored);
}

// ---- People and mapping ------------------------------------------------------

Result<std::vector<PlexPerson>> Service::read_people(const Context& ctx, const Owner& owner,
                                                     bool strict) {
  auto c = plex::Client::create(account_, owner.cloud.token(), owner.cloud_opts);
  if (!c) return fail(plex_failed(c.error()));
  PeopleInputs in;
  in.server = owner.resource;
  // A home list that is "unavailable" counts as an empty one; other failures end the read, since
  // people would be missing without notice.
  auto home = (*c)->auth_users(ctx, "/api/home/users");
  if (home)
    in.home = std::move(*home);
  else if (!is_plex_kind(home.error(), "unavailable"))
    return fail(plex_failed(home.error()));
  auto invited = (*c)->auth_users(ctx, "/api/users/");
  if (!invited) return fail(plex_failed(invited.error()));
  in.invited = std::move(*invited);
  auto shared = (*c)->shared_server_users(ctx, owner.resource.machine_identifier);
  if (!shared) return fail(plex_failed(shared.error()));
  // History accounts add to the people but aren't needed to list them, so a failure is normally
  // passed over. With strict, one that may pass on a retry is an error, so the caller doesn't take
  // people without their history for the full picture.
  auto history = owner.pms->history_accounts(ctx);
  if (history)
    in.history = std::move(*history);
  else if (strict && retryable_plex_error(history.error()))
    return fail(plex_failed(history.error()));
  return discover_people(owner.account, *shared, in);
}

Result<std::unique_ptr<plex::Client>> Service::person_server(const std::string& origin,
                                                             const plex::Credential& token,
                                                             const Owner& owner) {
  // An empty token, or one equal to either of the owner's, is refused. With it, work meant for
  // this person would be done as the owner.
  if (token.empty() || token == owner.pms_token || token == owner.cloud)
    return fail(plex::failure("identity_mismatch"));
  return plex::Client::create(origin, token.token(), owner.server_opts);
}

// Opens the server as one person, by the access discover_people gave them. Needs an Owner from
// open_owner, because the origin and machine come from owner.conn.
Result<std::unique_ptr<plex::Client>> Service::person_client(const Context& ctx, const Owner& owner,
                                                             const PlexPerson& person) {
  if (person.access == "owner") {
    // Skips person_server on purpose: it would refuse the owner's own token.
    return plex::Client::create(owner.conn.origin, owner.pms_token.token(), owner.server_opts);
  }
  if (person.access == "shared") {
    auto c = TRY(plex::Client::create(account_, owner.cloud.token(), owner.cloud_opts));
    auto token =
        TRY(c->shared_user_credential(ctx, owner.resource.machine_identifier, person.plex_user_id));
    return person_server(owner.conn.origin, token, owner);
  }
  if (person.access == "home") {
    auto c = TRY(plex::Client::create(account_, owner.cloud.token(), owner.cloud_opts));
    auto user_token = TRY(c->switch_home_user(ctx, person.plex_user_id, ""));
    auto account = TRY(verify_account(ctx, owner.cloud_opts, user_token));
    // Makes sure the switch led to the person asked for before their resources are read.
    if (account.id != person.plex_user_id) return fail(plex::failure("identity_mismatch"));
    auto cloud = TRY(plex::Client::create(clients_, user_token.token(), owner.cloud_opts));
    auto resources = TRY(cloud->resources(ctx));
    const plex::Resource* found = nullptr;
    int matches = 0;
    for (const auto& r : resources)
      if (r.machine_identifier == owner.conn.machine_identifier) {
        ++matches;
        found = &r;
      }
    // One entry, and not owned: a home member who owned the server would be the owner. Otherwise
    // control falls to the refusal at the end, as it does for an access value not handled above.
    if (matches == 1 && !found->owned)
      return person_server(owner.conn.origin, found->credential, owner);
  }
  return fail(plex::failure("user_access_unavailable"));
}

Result<Generational<PlexPerson>> Service::people(const Context& ctx, int64_t connection_id) {
  auto row = TRY(connection(ctx, connection_id));
  auto owner = TRY(open_owner(ctx, row));
  auto people = TRY(read_people(ctx, owner, false));
  auto links = TRY(q_.get<db::PlexConnectionQueries>().list_plex_user_links(ctx, connection_id));
  for (auto& p : people)
    for (const auto& l : links)
      if (l.plex_user_id == p.plex_user_id) p.linked_user_id = l.user_id;
  // The generation goes out with the list so that save_links can be given it back and notice
  // whether the links changed in between.
  return Generational<PlexPerson>{row.generation, std::move(people)};
}

Result<Generational<PlexSection>> Service::libraries(const Context& ctx, int64_t connection_id) {
  auto row = TRY(connection(ctx, connection_id));
  auto owner = TRY(open_owner(ctx, row));
  auto links = TRY(q_.get<db::PlexConnectionQueries>().list_plex_library_links(ctx, connection_id));
  Generational<PlexSection> out{row.generation, {}};
  for (const auto& s : owner.sections) {
    auto id = parse_int(s.id);
    // Sections of other types can't be linked, and save_links refuses them by the same test.
    if (!id || (s.type != "movie" && s.type != "show")) continue;
    // The 0 stands for no linked library until a link with this section is found.
    PlexSection sec{*id, s.title, s.type, 0};
    for (const auto& l : links)
      if (l.section_id == *id) sec.linked_library_id = l.library_id;
    out.items.push_back(std::move(sec));
  }
  return out;
}

// Call inside the transaction that changes the switches or links, so rows and counts change with
// them. A user_id of 0 covers everyone on the connection.
Status Service::drop_unsendable(const db::Queries& tx, const Context& ctx, int64_t connection_id,
                                int64_t user_id, const std::string& now) {
  // Pending marks are waiting rows to drop too.
  TRY(tx.spread_plex_send_marks(ctx));
  // Counted before the drop, while the rows still wait: 3 waiting rows of one person add 3 to
  // their "dropped".
  auto counts = TRY(tx.count_waiting_plex_sends_to_drop(ctx, connection_id, user_id));
  for (const auto& c : counts)
    TRY(tx.add_plex_send_count(ctx, c.connection_id, c.user_id, "dropped", c.count));
  return tx.drop_waiting_plex_sends_for(ctx, now, connection_id, user_id);
}

Result<PlexConnection> Service::save_links(const Context& ctx, int64_t connection_id,
                                           const PlexLinks& links) {
  {
    std::set<int64_t> plex_ids, users, sections;
    // A Plex person and a local user can each appear once, so the links pair them one to one.
    for (const auto& u : links.users)
      if (!plex_ids.insert(u.plex_user_id).second || !users.insert(u.user_id).second)
        return fail(sync_error(Kind::Invalid, "duplicate_link"));
    // Just the section must be unique; two sections may share one library.
    for (const auto& l : links.libraries)
      if (!sections.insert(l.section_id).second)
        return fail(sync_error(Kind::Invalid, "duplicate_link"));
  }
  auto row = TRY(connection(ctx, connection_id));
  // An early answer that spares the Plex calls. The check that counts is the one in the
  // transaction below.
  if (row.generation != links.generation)
    return fail(sync_error(Kind::Conflict, "stale_generation"));
  auto owner = TRY(open_owner(ctx, row));
  auto people = TRY(read_people(ctx, owner, false));

  std::vector<db::InsertPlexUserLinkParams> user_rows;
  for (const auto& u : links.users) {
    const PlexPerson* p = nullptr;
    for (const auto& person : people)
      if (person.plex_user_id == u.plex_user_id) p = &person;
    if (!p) return fail(sync_error(Kind::Invalid, "unknown_plex_user"));
    // Found but not usable; kept apart from "unknown_plex_user" so the admin can tell the two
    // cases.
    if (p->status != "ready") return fail(sync_error(Kind::Invalid, "plex_user_not_ready"));
    auto user = q_.get<db::UserQueries>().get_user(ctx, u.user_id);
    if (!user) {
      if (user.error().is(db::kNoRows)) return fail(sync_error(Kind::Invalid, "unknown_user"));
      return fail(user.error());
    }
    // Kind and ids are taken from what Plex just said, not from the request. A history account
    // below 1 means none is known and is stored as null.
    user_rows.push_back({.connection_id = connection_id,
                         .plex_user_id = p->plex_user_id,
                         .kind = p->kind,
                         .pms_account_id = p->history_account_id >= 1
                                               ? std::optional<int64_t>(p->history_account_id)
                                               : std::nullopt,
                         .user_id = u.user_id});
  }
  std::vector<db::InsertPlexLibraryLinkParams> library_rows;
  for (const auto& l : links.libraries) {
    const plex::LibrarySection* s = nullptr;
    // An id that isn't a number parses to nothing and so equals no section.
    for (const auto& sec : owner.sections)
      if (parse_int(sec.id) == l.section_id && (sec.type == "movie" || sec.type == "show"))
        s = &sec;
    if (!s) return fail(sync_error(Kind::Invalid, "unknown_section"));
    auto lib = q_.get<db::LibraryQueries>().get_library(ctx, l.library_id);
    if (!lib) {
      if (lib.error().is(db::kNoRows)) return fail(sync_error(Kind::Invalid, "unknown_library"));
      return fail(lib.error());
    }
    // Plex says "show" where the libraries here say "tv"; "movie" is the same in both.
    if ((s->type == "show" ? "tv" : s->type) != lib->type)
      return fail(sync_error(Kind::Invalid, "library_type_mismatch"));
    library_rows.push_back({.connection_id = connection_id,
                            .section_id = l.section_id,
                            .section_uuid = s->uuid,
                            .library_id = l.library_id});
  }

  const std::string now = stamp(clock_.now());
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Checks and moves the generation in one statement. Of two saves made from the same view the
    // second finds 0 rows and fails, so it can't overwrite the first.
    const int64_t n = TRY(tx.advance_plex_generation(ctx, connection_id, links.generation));
    if (n == 0) return fail(sync_error(Kind::Conflict, "stale_generation"));
    // Read before the delete, since the switches to carry over exist only on the old rows.
    auto old = TRY(tx.list_plex_user_links(ctx, connection_id));
    TRY(tx.delete_plex_user_links(ctx, connection_id));
    TRY(tx.delete_plex_library_links(ctx, connection_id));
    for (const auto& r : user_rows) TRY(tx.insert_plex_user_link(ctx, r));
    for (const auto& r : library_rows) TRY(tx.insert_plex_library_link(ctx, r));
    // The inserts above say nothing of the switch, so those that were on are set again with who
    // set them and when. The user, Plex person and kind of the old link go along, to find the same
    // pairing among the new rows.
    for (const auto& l : old)
      if (l.send_watched == 1)
        TRY(tx.carry_plex_send_switch(ctx, true, l.send_set_by, l.send_set_at, connection_id,
                                      l.user_id, l.plex_user_id, l.kind));
    // Has to come after the switches are carried, or rows of people who are still on would be
    // dropped as well.
    return drop_unsendable(tx, ctx, connection_id, 0, now);
  }));
  // A preview was made from the old links and no longer fits.
  drop_preview(connection_id);
  publish_admins(ctx, connection_id);
  publish_sending(ctx, connection_id, {});
  // Read again so the view shows the new generation, which the next save has to send.
  auto fresh = TRY(connection(ctx, connection_id));
  return view(ctx, fresh);
}

}  // namespace vc::plexsync
