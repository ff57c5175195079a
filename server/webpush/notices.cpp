/*
 * Tells subscribed browsers about new episodes, and keeps the subscriptions and the server's
 * signing key that this needs. A timed loop lists the due subscriptions, groups them by person,
 * reads what is new for that person since each browser's cursor, and sends one message per
 * browser. The result of the send decides whether the cursor moves, the subscription is deleted,
 * or its push host is left alone for a while. The key, the client and the host waits are shared
 * between threads under one mutex, which is not held while a message is sent. Names are resolved
 * through glibc's asynchronous look-up, so that a slow answer can be given up on.
 */
#include "webpush/notices.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <csignal>

#include <boost/url/parse.hpp>
#include <condition_variable>

#include "access/service.h"
#include "base/json.h"
#include "base/text.h"
#include "catalogue/viewing.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "settings/store.h"

namespace vc::webpush {
namespace {

using namespace std::chrono_literals;

// One look-up in flight. glibc's helper thread calls back when it is done;
// a caller that stopped waiting leaves the record for that callback to free.
struct PendingLookup {
  // The request's ar_name points into this string, so the record must not move or be freed while
  // glibc still works on it.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu
};

// Runs on a thread glibc starts. Under the mutex, either done is set first and the waiter frees
// the record, or abandoned is set first and this callback does.
void lookup_done(sigval v) {
  auto* p = static_cast<PendingLookup*>(v.sival_ptr);
  std::unique_lock lock(p->mu);
  p->done = true;
  if (p->abandoned) {
    // The mutex lives inside the record, so it has to be unlocked before the delete.
    lock.unlock();
    if (p->cb.ar_result) freeaddrinfo(p->cb.ar_result);
    delete p;
    return;
  }
  p->cv.notify_all();
}

bool ip_literal(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

std::string episode_code(int64_t season, int64_t number) {
  return fmt::format("S{} E{}", season, number);
}

// Builds the message for a single show. The count, not the list's length, decides the title,
// because the list may hold fewer episodes than were counted.
Notice show_push(const catalogue::NewEpisodeGroup& g) {
  Notice m;
  m.title = (g.count <= 1 ? std::string("New episode") : fmt::format("{} new episodes", g.count)) +
            " · " + cut_title(g.show.title, 80);
  if (g.episodes.empty()) {
    m.body = episode_code(g.open.season, g.open.number);
  } else {
    const auto& first = g.episodes.front();
    const auto& last = g.episodes.back();
    // The list is shorter than the count, so its last entry can't be given as the end of the
    // range. With 30 counted and 10 listed from S1 E3, the body is "From S1 E3".
    if (g.count > 1 && g.count > static_cast<int64_t>(g.episodes.size())) {
      m.body = "From " + episode_code(first.season, first.number);
    } else if (first.season != last.season) {
      // Both seasons are named when the range crosses one, as in "S1 E10 to S2 E1".
      m.body = episode_code(first.season, first.number) + " to " +
               episode_code(last.season, last.number);
    } else if (first.number == last.number) {
      m.body = episode_code(first.season, first.number);
      if (!first.title.empty()) m.body += " · " + cut_title(first.title, 80);
    } else {
      // Within one season the second code drops its season: episodes 3 to 5 of season 2 give "S2
      // E3 to E5".
      m.body = fmt::format("{} to E{}", episode_code(first.season, first.number), last.number);
    }
  }
  m.path =
      fmt::format("/shows/{}/seasons/{}/episodes/{}", g.show.id, g.open.season, g.open.episode_id);
  // One tag per show, while a message about several shows uses a tag of its own.
  m.tag = fmt::format("new-episodes:{}", g.show.id);
  return m;
}

}  // namespace

// Shortens text to at most n code points, counting the ellipsis, and never splits a UTF-8
// sequence. Text that already fits comes back unchanged and untrimmed.
std::string cut_title(std::string_view text, size_t n) {
  // Byte offsets of each code point's start.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= n) return std::string(text);
  // Keeps n - 1 code points to leave room for the ellipsis: with n = 80, the cut falls where the
  // 80th code point starts. Trimming can then shorten it further, so no space stands before the
  // ellipsis.
  const size_t keep = n == 0 ? 0 : starts[n - 1];
  return std::string(trim(text.substr(0, keep))) + "…";
}

// One show gets the detailed message; more are summed up with at most two names. Five shows give
// "A, B and 3 more shows". send_to() doesn't call this with an empty list.
Notice push_message(const std::vector<catalogue::NewEpisodeGroup>& shows) {
  if (shows.size() == 1) return show_push(shows[0]);
  Notice m;
  int64_t total = 0;
  for (const auto& g : shows) total += g.count;
  m.title = fmt::format("{} new episodes", total);
  const std::string a = shows.empty() ? "" : cut_title(shows[0].show.title, 80);
  const std::string b = shows.size() < 2 ? "" : cut_title(shows[1].show.title, 80);
  if (shows.size() == 2) {
    m.body = a + " and " + b;
  } else if (shows.size() == 3) {
    m.body = a + ", " + b + " and 1 more show";
  } else if (shows.size() >= 4) {
    m.body = fmt::format("{}, {} and {} more shows", a, b, shows.size() - 2);
  }
  m.path = "/";
  m.tag = "new-episodes";
  return m;
}

std::string push_host(std::string_view endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return "";
  // host_address() gives an IPv6 address without its brackets, the form inet_pton accepts. An
  // endpoint that doesn't parse gives an empty host.
  if (u->host_type() == boost::urls::host_type::ipv6) return std::string(u->host_address());
  return std::string(u->host());
}

bool PushWaits::left_alone(const std::string& host, Time t) const {
  auto it = waits_.find(host);
  // The end of the wait is exclusive: at exactly until, the host is tried again.
  return it != waits_.end() && t < it->second.until;
}

// Waits double from kFirstPushWait (one, two, then four times it) up to kLongestPushWait. An entry
// whose time has passed stays in the map, so the doubling goes on until heard() erases it.
Duration PushWaits::leave(const std::string& host, Duration retry_after, Time t) {
  Duration step = kFirstPushWait;
  if (auto it = waits_.find(host); it != waits_.end() && it->second.step > Duration::zero())
    step = std::min<Duration>(it->second.step * 2, kLongestPushWait);
  // A wait the push service asked for wins over the step, but the step is stored all the same, so
  // the next failure without one still backs off further.
  const Duration wait = retry_after > Duration::zero() ? retry_after : step;
  waits_[host] = PushWait{.until = t.add(wait), .step = step};
  return wait;
}

void PushWaits::heard(const std::string& host) {
  waits_.erase(host);
}

// Returns a resolver that starts the look-up in the background and waits for it, checking the
// context and the deadline at least about every 50 ms. It gives addresses as text, or Timeout or
// Unavailable.
httpx::Resolver system_lookup(Duration timeout) {
  return [timeout](const Context& ctx,
                   const std::string& host) -> Result<std::vector<std::string>> {
    auto* p = new PendingLookup;
    p->host = host;
    p->hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing an address once for each type.
    p->hints.ai_socktype = SOCK_STREAM;
    p->cb.ar_name = p->host.c_str();
    p->cb.ar_request = &p->hints;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = lookup_done;
    ev.sigev_value.sival_ptr = p;
    gaicb* list[1] = {&p->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &ev) != 0) {
      // Nothing was started, so no callback will come to free the record.
      delete p;
      return fail(Error(ErrorKind::Unavailable, "could not start a name look-up"));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(p->mu);
    while (!p->done) {
      if (ctx.done() || std::chrono::steady_clock::now() >= deadline) {
        // Set while the mutex is held. The callback can't look at the flag until this return
        // unlocks it, and from then on the record belongs to the callback.
        p->abandoned = true;  // the callback frees it
        return fail(Error(ErrorKind::Timeout, "look up " + host + ": no answer in time"));
      }
      p->cv.wait_for(lock, 50ms);
    }
    // Unlocked before own takes the record: own is destroyed first, and would otherwise destroy a
    // mutex that is still locked.
    lock.unlock();
    std::unique_ptr<PendingLookup> own(p);
    const int rc = gai_error(&p->cb);
    std::vector<std::string> out;
    if (rc == 0) {
      for (addrinfo* a = p->cb.ar_result; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* src = a->ai_family == AF_INET
                              ? static_cast<const void*>(
                                    &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(
                                    &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (inet_ntop(a->ai_family, src, text, sizeof text) != nullptr) out.emplace_back(text);
      }
    }
    if (p->cb.ar_result) freeaddrinfo(p->cb.ar_result);
    if (rc != 0)
      return fail(Error(ErrorKind::Unavailable, "look up " + host + ": " + gai_strerror(rc)));
    return out;
  };
}

// Fills in what the options leave out: the default logger, a rule that allows only addresses
// netguard calls public, the system look-up and the system clock.
Notices::Notices(NoticesOptions o)
    : q_(o.queries),
      settings_(o.settings),
      access_(o.access),
      log_(o.log ? *o.log : log::default_logger()),
      allow_(o.allow ? std::move(o.allow) : Allow([](std::string_view ip) {
        return netguard::Public(netguard::parse_hop(ip));
      })),
      lookup_(o.lookup ? std::move(o.lookup) : system_lookup(kPushLookupTime)),
      tls_(std::move(o.tls)),
      clock_(o.clock ? o.clock : &system_clock()),
      subject_(std::move(o.subject)) {}

Result<Keys> Notices::keys(const Context& ctx) {
  // Held through the reads and writes of the setting, so two first callers can't each make a key
  // and store one over the other.
  std::lock_guard lock(mu_);
  if (keys_) return *keys_;
  const std::string stored = TRY(settings_.get(ctx, kVapidKeySetting, ""));
  if (!stored.empty()) {
    auto k = Keys::parse(stored);
    if (k) {
      // A value an earlier run stored unprotected is written back sealed.
      auto raw = q_.get<db::SettingsQueries>().get_setting(ctx, kVapidKeySetting);
      // If the raw read fails, the rewrite is skipped and the parsed key is used anyway. If the
      // rewrite itself fails, the call fails and nothing is cached, so the next call tries again.
      if (raw && !raw->starts_with(settings::kSealedPrefix)) {
        if (auto st = settings_.set(ctx, kVapidKeySetting, stored); !st)
          return fail(st.error().wrap("store the Web Push key"));
      }
      keys_ = *k;
      return *k;
    }
    // An unreadable value isn't fatal: a new key is made below and replaces it.
    log_.warn(kUnreadableVapidKey);
  }
  Keys k = TRY(Keys::make());
  if (auto st = settings_.set(ctx, kVapidKeySetting, k.stored()); !st)
    return fail(st.error().wrap("store the Web Push key"));
  log_.info("made the server's Web Push key", {{"public_key", k.public_key()}});
  // Cached only after the store succeeded, so a key that was not saved is never handed out.
  keys_ = k;
  return k;
}

// Applies the address rule before any connection is made. A literal address is tested directly; a
// name is looked up within kPushLookupTime.
Status Notices::reachable(const Context& ctx, std::string_view host) const {
  if (ip_literal(host)) {
    if (allow_(host)) return ok();
    return fail(Error(kErrNotAllowed));
  }
  CancelSource bounded(ctx, kPushLookupTime);
  auto addrs = TRY(lookup_(bounded.context(), std::string(host)));
  if (addrs.empty()) return fail(Error(ErrorKind::Unavailable, "no address"));
  // Every address must pass, since a connection could go to any of them; one refused address among
  // several refuses the host.
  for (const auto& a : addrs)
    if (!allow_(a)) return fail(Error(kErrNotAllowed));
  return ok();
}

Result<std::vector<db::PushSubscription>> Notices::subscriptions(const Context& ctx,
                                                                 int64_t user_id) const {
  return q_.get<db::PushSubscriptionQueries>().list_push_subscriptions(ctx, user_id);
}

Result<db::PushSubscription> Notices::subscribe(const Context& ctx,
                                                db::InsertPushSubscriptionParams s,
                                                const catalogue::Viewing& viewing) {
  const Time now = clock_->now();
  s.created_at = db::format_time(now);
  db::PushSubscription row;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Deleting comes before counting, so a browser that subscribes again doesn't use up a second
    // place under the limit. The call names no user, so the endpoint's row goes whoever it
    // belonged to.
    TRY(tx.delete_push_subscription_by_endpoint(ctx, s.endpoint));
    if (TRY(tx.count_push_subscriptions(ctx, s.user_id)) >= kMostPushBrowsers)
      return fail(Error(kErrPushLimit));
    const catalogue::NewEpisodes feed =
        TRY(catalogue::new_episodes(ctx, tx, viewing, std::nullopt, now));
    // Starts the browser at the feed's present cursor, so it hears only of what arrives later and
    // not of the backlog.
    s.after_arrival = parse_int(feed.cursor).value_or(0);
    row = TRY(tx.insert_push_subscription(ctx, s));
    return ok();
  }));
  log_.info("web push subscription added", {{"user", s.user_id},
                                            {"subscription", row.public_id},
                                            {"push_service", push_host(s.endpoint)}});
  return row;
}

// The delete takes the user's id along with the public one. False means that no row matched.
Result<bool> Notices::unsubscribe(const Context& ctx, int64_t user_id, std::string_view public_id) {
  if (TRY(q_.get<db::PushSubscriptionQueries>().delete_push_subscription(ctx, user_id,
                                                                         public_id)) == 0)
    return false;
  log_.info("web push subscription removed",
            {{"user", user_id}, {"subscription", std::string(public_id)}});
  return true;
}

bool Notices::left_alone(const std::string& host, Time t) const {
  std::lock_guard lock(mu_);
  return waiting_.left_alone(host, t);
}

Result<std::shared_ptr<const Client>> Notices::sender(const Context& ctx) {
  // keys() locks mu_ itself, so it has to finish before the lock below is taken.
  Keys k = TRY(keys(ctx));
  std::lock_guard lock(mu_);
  if (!client_) {
    // The client resolves names as the address test does, within its time.
    httpx::Resolver bounded = [lookup = lookup_](const Context& c, const std::string& host) {
      CancelSource src(c, kPushLookupTime);
      return lookup(src.context(), host);
    };
    client_ = std::make_shared<const Client>(k, new_http_client(allow_, tls_, std::move(bounded)),
                                             subject_, *clock_);
  }
  return client_;
}

// Runs a pass every kPushEvery until the context ends; the first comes one full period after the
// start. Due times are on the steady clock, so changing the wall clock doesn't shift them.
void Notices::run(const Context& ctx) {
  auto next = clock_->steady_now() + kPushEvery;
  while (!ctx.done()) {
    const auto now = clock_->steady_now();
    if (next > now && !clock_->sleep(ctx, next - now)) return;
    if (ctx.done()) return;
    check(ctx);
    next += kPushEvery;
    // A pass that overran starts the next at once; the ticks it missed are
    // dropped.
    if (const auto after = clock_->steady_now(); next < after) next = after;
  }
}

void Notices::check(const Context& ctx) {
  // One time serves the whole pass. A host put on a wait is therefore skipped for the rest of it,
  // for other people's browsers too.
  const Time t = clock_->now();
  auto rows = q_.get<db::PushSubscriptionQueries>().list_push_subscribers(ctx, db::format_time(t));
  if (!rows) {
    if (!ctx.done())
      log_.warn("could not list browsers for new-episode notifications",
                {{"err", rows.error().message()}});
    return;
  }
  // Leaves before sender(), so a pass with no one to notify doesn't make a key or a client.
  if (rows->empty()) return;
  auto client = sender(ctx);
  if (!client) {
    log_.warn("could not make the Web Push sender", {{"err", client.error().message()}});
    return;
  }
  size_t i = 0;
  while (i < rows->size() && !ctx.done()) {
    size_t j = i;
    std::vector<db::ListPushSubscribersRow> person;
    // Takes a run of neighbouring rows with the same user, which relies on the list keeping a
    // person's rows together.
    while (j < rows->size() && (*rows)[j].user_id == (*rows)[i].user_id)
      person.push_back((*rows)[j++]);
    send_to(ctx, **client, person, t);
    i = j;
  }
}

void Notices::send_to(const Context& ctx, const Client& client,
                      const std::vector<db::ListPushSubscribersRow>& rows, Time t) {
  const int64_t user = rows.front().user_id;
  const bool admin = rows.front().is_admin != 0;
  access::Viewer viewer;
  if (!access_) {
    // Without an access service only administrators are notified, with a default viewer.
    if (!admin) return;
  } else {
    auto v = access_->viewer_for(ctx, user, admin);
    if (!v) {
      log_.warn("could not read what a person can see; their notifications wait",
                {{"user", user}, {"err", v.error().message()}});
      return;
    }
    viewer = std::move(*v);
  }
  const Context feed_ctx = access::with_viewer(ctx, viewer);
  const catalogue::Viewing viewing{.person = user, .viewer = viewer};
  // Keyed by cursor, so browsers of one person that have got equally far share one read of the
  // feed.
  std::map<int64_t, catalogue::NewEpisodes> answers;
  for (const auto& row : rows) {
    if (ctx.done()) return;
    const std::string host = push_host(row.endpoint);
    {
      std::lock_guard lock(mu_);
      // The cursor stays put, so a later pass still finds these episodes.
      if (waiting_.left_alone(host, t)) continue;
    }
    auto it = answers.find(row.after_arrival);
    if (it == answers.end()) {
      auto feed =
          catalogue::new_episodes(feed_ctx, q_, viewing, std::to_string(row.after_arrival), t);
      if (!feed) {
        log_.warn("could not read new episodes for notifications",
                  {{"user", user}, {"err", feed.error().message()}});
        return;
      }
      it = answers.emplace(row.after_arrival, std::move(*feed)).first;
    }
    const catalogue::NewEpisodes& answer = it->second;
    // A cursor that doesn't parse counts as no movement.
    const int64_t next = parse_int(answer.cursor).value_or(row.after_arrival);
    if (answer.shows.empty()) {
      // Nothing to show, but the feed has moved on: the cursor follows, without a time of use
      // because no message was sent.
      if (next != row.after_arrival) advance(ctx, row.id, next, std::nullopt);
      continue;
    }
    auto keys = parse_key(row.p256dh, row.auth);
    if (!keys) {
      remove(ctx, "its keys are unreadable", row);
      continue;
    }
    const std::string message = json::encode(push_message(answer.shows));
    Sent sent = client.send(ctx, message, kPushTtl, "low", row.endpoint, keys->p256dh, keys->auth);
    // Tested before the outcome, because an address that isn't allowed ends the subscription
    // instead of being retried or skipped like other failures.
    if (sent.error && sent.error->is(kErrNotAllowed)) {
      remove(ctx, "its push service now leads somewhere that isn't on the internet", row);
      continue;
    }
    switch (sent.outcome) {
      case Outcome::Delivered: {
        {
          std::lock_guard lock(mu_);
          waiting_.heard(host);
        }
        // Moves the cursor past what was sent and records the pass's time as the last use.
        advance(ctx, row.id, next, db::format_time(t));
        break;
      }
      case Outcome::Gone:
        remove(ctx, "its push service says it has gone", row);
        break;
      case Outcome::RetryLater: {
        Duration wait;
        {
          std::lock_guard lock(mu_);
          // The cursor is left alone, so the next try covers these episodes and any that arrived
          // meanwhile.
          wait = waiting_.leave(host, sent.retry_after, t);
        }
        log_.warn("a push service didn't take a notification; trying it again later",
                  {{"push_service", host},
                   {"status", sent.status},
                   {"wait", Duration(std::chrono::round<std::chrono::seconds>(wait))},
                   {"err", sent.error ? sent.error->message() : ""}});
        break;
      }
      case Outcome::Rejected:
        // Moves on without recording a use: the service refused this message, and an unmoved
        // cursor would bring it back on the next pass.
        advance(ctx, row.id, next, std::nullopt);
        log_.warn("a push service refused a notification",
                  {{"push_service", host},
                   {"status", sent.status},
                   {"err", sent.error ? sent.error->message() : ""}});
        break;
    }
  }
}

void Notices::advance(const Context& ctx, int64_t id, int64_t next,
                      std::optional<std::string> used) {
  std::optional<std::string_view> when;
  // A view into used, which lives until the call below has finished.
  if (used) when = *used;
  if (auto st =
          q_.get<db::PushSubscriptionQueries>().advance_push_subscription(ctx, next, when, id);
      !st && !ctx.done())
    log_.warn("could not move a browser's notification cursor", {{"err", st.error().message()}});
}

// Deletes the row and logs why. Only the push service's host is logged, not the endpoint, which is
// the address messages to that browser are sent to.
void Notices::remove(const Context& ctx, std::string_view reason,
                     const db::ListPushSubscribersRow& row) {
  if (auto st = q_.get<db::PushSubscriptionQueries>().delete_push_subscription_by_id(ctx, row.id);
      !st) {
    if (!ctx.done())
      log_.warn("could not remove a browser's notifications", {{"err", st.error().message()}});
    return;
  }
  log_.info("removed a browser's new-episode notifications: " + std::string(reason),
            {{"user", row.user_id}, {"push_service", push_host(row.endpoint)}});
}

}  // namespace vc::webpush
