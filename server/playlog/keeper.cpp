/*
 * Turns log records and activity events into numbered database lines, each filed under one play.
 * Two sources feed the queue ch_: keep, on the thread that logs, and activity, which compares an
 * event with the play's last one in plays_. The thread in run empties it: write gathers batches,
 * flush hands them to store, and store looks up the play of lines that name only a session. start
 * must come before run, as it sets the options the rest reads without a lock. mu_ guards the
 * session cache and the follows and is not held while resolving, queueing or storing.
 */
#include "playlog/keeper.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "activity/records.h"
#include "base/text.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "playlog/scrub.h"

namespace vc::playlog {
namespace {

using std::chrono::milliseconds;

constexpr int kInfo = static_cast<int>(log::Level::Info);
constexpr int kWarn = static_cast<int>(log::Level::Warn);
// A jump is a position this far from where the play should be, either way.
constexpr int64_t kJumpMs = 15'000;
// A wait that begins this soon after a jump is reported as after it.
constexpr Duration kAfterJump = std::chrono::seconds(10);
constexpr Duration kBusyBudget = std::chrono::seconds(60);
constexpr Duration kPruneEvery = std::chrono::hours(1);
constexpr Duration kOrphanAge = std::chrono::hours(24);
// A play whose stop event was lost (the follower's queue drops events when
// full) would stay followed for the life of the process: one silent this
// long is forgotten.
constexpr Duration kSilentFollow = std::chrono::hours(1);

// The plain text of an attribute's value.
std::string value_text(const log::AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return "";
        else if constexpr (std::is_same_v<V, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string>)
          return x;
        else if constexpr (std::is_same_v<V, Duration>)
          return format_duration(x);
        else if constexpr (std::is_same_v<V, Time>)
          return format_rfc3339_milli(x.local());
        else if constexpr (std::is_same_v<V, log::Group>)
          return "";
        else
          return fmt::format("{}", x);
      },
      v);
}

struct Taken {
  std::vector<std::string> texts;
  std::string stderr_text;
};

// Walks one attribute, and a group's members with the group's name in front: "play" inside a group
// "req" arrives as "req.play" and is plain text, not the play's id. When a key comes twice the
// later value wins, so a call's own play replaces the one bound to its logger.
void visit(const log::Attr& a, const std::string& prefix, Entry& e, Taken& t) {
  const std::string key = prefix + a.key;
  if (const auto* g = std::get_if<log::Group>(&a.value)) {
    for (const auto& m : *g) visit(m, key + ".", e, t);
    return;
  }
  if (key == "play") {
    e.play = value_text(a.value);
  } else if (key == "session") {
    e.session = value_text(a.value);
  } else if (key == "stderr") {
    t.stderr_text = value_text(a.value);
  } else if (!dropped(key)) {
    t.texts.push_back(key + "=" + clean_text(value_text(a.value)));
  }
}

// Whether a record names a play or a session, looked at before anything is
// scrubbed: most records name neither and must cost next to nothing.
bool names_play(std::span<const log::Attr> attrs) {
  // A group's members carry its name in front, so only top-level keys can
  // be exactly "play" or "session".
  // Compared as views: the lengths first, then the bytes of a known
  // length, with no look for the literal's end.
  constexpr std::string_view kPlay = "play", kSession = "session";
  for (const auto& a : attrs)
    if (const std::string_view key = a.key; key == kPlay || key == kSession) return true;
  return false;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string wait_data(int64_t position_ms, int64_t waited_ms, std::optional<int64_t> after) {
  return json::encode(
      Wait{.position_ms = position_ms, .waited_ms = waited_ms, .after_seek_ms = after});
}

}  // namespace

// Cuts to whole seconds and takes a negative position as 0. 3,725,999 ms is 3725 s: 3725 / 3600 =
// 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5 give "1:02:05".
std::string position(int64_t ms) {
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::keep(const log::Record& r) {
  // This runs inside the caller's log call, so a record below info or without a play or session
  // must end here, before anything is copied or scrubbed.
  if (r.level < kInfo || !attached() || !names_play(r.attrs)) return;
  Entry e{.at = r.time, .level = r.level};
  Taken t;
  // The logger's bound attributes come first in the record, then the call's.
  for (const auto& a : r.attrs) visit(a, "", e, t);
  if (e.play.empty() && e.session.empty()) return;
  // Copied before e is moved into the queue, as the converter lines below carry the same names.
  const std::string session = e.session, play = e.play;
  e.area = std::string(area_of(r.message));
  e.line = clean_text(r.message);
  for (const auto& text : t.texts) {
    e.line += ' ';
    e.line += text;
  }
  queue(std::move(e));
  if (t.stderr_text.empty()) return;
  // The last lines of the converter's output, blank ones skipped.
  const std::string_view out = trim_space(t.stderr_text);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t nl = out.find('\n', start);
    pieces.push_back(
        out.substr(start, nl == std::string_view::npos ? out.size() - start : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const size_t first = pieces.size() > kConverterLines ? pieces.size() - kConverterLines : 0;
  for (size_t i = first; i < pieces.size(); ++i) {
    const std::string_view piece = trim_space(pieces[i]);
    if (piece.empty()) continue;
    queue(Entry{.at = r.time,
                .level = r.level,
                .area = "ffmpeg",
                .line = clean_text(piece),
                .session = session,
                .play = play});
  }
}

void Keeper::queue(Entry e) {
  if (!attached()) return;
  if (!ch_.try_push(e)) return;  // full: the line is lost, silently
  if (queued_.fetch_add(1, std::memory_order_relaxed) % kBatchSize == kBatchSize - 1)
    wake_.notify_one();
}

// Fills in what the caller left out and raises attached_ last. Its release pairs with the acquire
// in attached(), so a thread that finds capture on also sees the finished options.
void Keeper::start(Options options) {
  o_ = std::move(options);
  if (!o_.gateway) o_.gateway = std::make_shared<ai::Off>();
  if (!o_.clock) o_.clock = &system_clock();
  attached_.store(true, std::memory_order_release);
}

Time Keeper::now() const {
  return o_.clock ? o_.clock->now() : Time::now();
}

const log::Logger& Keeper::logger() const {
  return o_.log ? *o_.log : log::default_logger();
}

void Keeper::run(const Context& ctx) {
  // The subscription lives only while run does, so the keeper, which the
  // process logger keeps, never outlives the bus holding one.
  std::jthread follower;
  // subscribe runs on this thread, in the lambda's capture, so the subscription stands before the
  // follower's thread starts. ctx can be held by reference because the follower is joined before
  // run returns.
  if (o_.bus)
    follower =
        std::jthread([this, &ctx, sub = o_.bus->subscribe()]() mutable { follow(ctx, sub); });
  write(ctx);
  // Joined before capture goes off: the follower may still queue a line after write has done its
  // last flush.
  if (follower.joinable()) follower.join();
  attached_.store(false, std::memory_order_release);
  // What came in while the follower ended.
  std::vector<Entry> rest;
  for (Entry e; ch_.try_pop(e);) rest.push_back(std::move(e));
  flush(rest);
}

// Keeps two timetables. Flushes go by the steady clock, so lines are stored at the pace of
// batch_every even when the options' clock stands still; pruning goes by the options' clock and
// first comes due an hour after the start.
void Keeper::write(const Context& ctx) {
  // Taking wake_mu_ before the notice keeps the end from falling between the writer's test of
  // ctx.done() and its sleep, where it would go unheard until the next flush.
  auto wake = ctx.on_done([this] {
    std::lock_guard lock(wake_mu_);
    wake_.notify_all();
  });
  std::vector<Entry> batch;
  Time next_prune = now().add(kPruneEvery);
  auto next_flush = std::chrono::steady_clock::now() + o_.batch_every;
  while (!ctx.done()) {
    for (Entry e; ch_.try_pop(e);) {
      batch.push_back(std::move(e));
      if (batch.size() >= kBatchSize) flush(batch);
    }
    if (std::chrono::steady_clock::now() >= next_flush) {
      flush(batch);
      next_flush = std::chrono::steady_clock::now() + o_.batch_every;
    }
    if (now() >= next_prune) {
      // Set before pruning, so a prune that fails is tried again in an hour and not on the next
      // turn.
      next_prune = now().add(kPruneEvery);
      if (auto st = prune(ctx); !st && !ctx.done())
        logger().warn("could not prune play log lines", {{"err", st.error()}});
    }
    std::unique_lock lock(wake_mu_);
    wake_.wait_until(lock, next_flush, [&] { return ctx.done(); });
  }
  for (Entry e; ch_.try_pop(e);) batch.push_back(std::move(e));
  flush(batch);
}

// Stores the batch and empties it, after a failure too: those lines are lost, but the batch can't
// grow without end. The warning names neither a play nor a session, so keep ignores it even when
// this logger feeds the keeper; otherwise a failing store would make new lines to store.
void Keeper::flush(std::vector<Entry>& batch) {
  if (batch.empty()) return;
  // The last flush at shutdown still writes: its context is not the root's.
  if (auto st = store(Context{}, batch); !st)
    logger().warn("could not keep a play's log lines",
                  {{"lines", static_cast<int64_t>(batch.size())}, {"err", st.error()}});
  batch.clear();
}

std::string Keeper::play_of(const Entry& e) {
  if (!e.play.empty()) return e.play;
  if (e.session.empty()) return "";
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(e.session); it != sessions_.end()) return it->second;
  }
  if (!o_.resolve) return "";
  // Outside mu_: the resolver takes the playback manager's own lock. A miss
  // is not cached, so the session's next line asks again.
  std::string play = o_.resolve(e.session);
  if (play.empty()) return "";
  std::lock_guard lock(mu_);
  // order_ gets a session only when the map did, so both hold the same names. Past 1024 the
  // session added first leaves, however lately it was used, and its next line asks the resolver
  // again.
  if (sessions_.emplace(e.session, play).second) {
    order_.push_back(e.session);
    if (order_.size() > kCachedSessions) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
  }
  return play;
}

// Finds each line's play before the transaction, so the resolver is not called while one is open,
// nor again on a retry. Kept points into batch, which must stay unchanged until this returns.
Status Keeper::store(const Context& ctx, const std::vector<Entry>& batch) {
  struct Kept {
    std::string play;
    const Entry* e;
  };
  std::vector<Kept> kept;
  for (const auto& e : batch) {
    std::string play = play_of(e);
    if (!play.empty()) kept.push_back({std::move(play), &e});
  }
  if (kept.empty() || !o_.queries) return ok();
  return db::retry_busy(ctx, kBusyBudget, [&] {
    return o_.queries->transaction(ctx, [&](const db::Queries& tx) -> Status {
      for (const auto& [play, e] : kept) {
        const std::string at = db::format_time(e->at);
        const db::PlayLogPlay head = TRY(tx.start_play_log(ctx, play, at));
        std::optional<std::string> data;
        if (!e->data.empty()) data = e->data;
        TRY(tx.add_play_log_line(ctx, {play, head.next_n, at, e->level, e->area, e->line, data}));
        int64_t k = head.kept + 1;
        if (k > kKeptLines) {
          if (const int64_t n = TRY(tx.first_play_log_line_after(ctx, play, kKeptHead)); n != 0) {
            TRY(tx.delete_play_log_line(ctx, play, n));
            k = head.kept;
          }
        }
        // next_n goes up whatever was deleted, so numbers are not used again and a gap shows where
        // lines left.
        TRY(tx.set_play_log_count(ctx, head.next_n + 1, k, play));
      }
      return ok();
    });
  });
}

Status Keeper::prune(const Context& ctx) {
  if (!o_.queries) return ok();
  TRY(o_.queries->get<db::PlayLogQueries>().prune_orphan_play_logs(
      ctx, db::format_time(now().add(-kOrphanAge))));
  return ok();
}

void Keeper::follow(const Context& ctx, events::Subscription& sub) {
  while (!ctx.done()) {
    auto ev = sub.next(ctx, std::chrono::minutes(1));
    if (!ev) {
      if (ctx.done() || sub.ended()) break;
      // Quiet: still forget follows that fell silent.
      const Time t = now();
      std::lock_guard lock(mu_);
      std::erase_if(plays_, [&](const auto& p) { return t.since(p.second.at) > kSilentFollow; });
      continue;
    }
    activity(*ev);
  }
  sub.cancel();
}

// Compares an event with the follow of the same play and queues a line for what changed. Times are
// the keeper's clock when the event is handled. The follow is copied out, changed without the lock
// and put back at the end, which relies on one thread at a time calling this.
void Keeper::activity(const events::Event& ev) {
  const bool started = ev.type == events::kActivityStarted;
  const bool stopped = ev.type == events::kActivityStopped;
  if (!started && !stopped && ev.type != events::kActivityUpdated) return;
  activity::PlayEvent p;
  if (!json::from_value(ev.payload(), p) || p.play_id.empty()) return;
  const Time t = now();
  const auto line = [&](int level, std::string area, std::string text, std::string data = "") {
    queue(Entry{.at = t,
                .level = level,
                .area = std::move(area),
                .line = std::move(text),
                .data = std::move(data),
                .play = p.play_id});
  };

  std::optional<Follow> had;
  {
    std::lock_guard lock(mu_);
    std::erase_if(plays_, [&](const auto& f) {
      return f.first != p.play_id && t.since(f.second.at) > kSilentFollow;
    });
    if (auto it = plays_.find(p.play_id); it != plays_.end()) {
      // Too old to compare with: an update then starts a new follow instead of showing a false
      // jump.
      if (t.since(it->second.at) > kSilentFollow)
        plays_.erase(it);
      else
        had = it->second;
    }
  }

  if (started) {
    line(kInfo, "play", "play started at " + position(p.position_ms));
    Follow f{.state = p.state, .pos = p.position_ms, .at = t};
    if (p.state == "buffering") {
      f.wait_from = t;
      f.wait_pos = p.position_ms;
    }
    std::lock_guard lock(mu_);
    plays_[p.play_id] = f;
    return;
  }
  if (stopped) {
    std::string text = "play stopped at " + position(p.position_ms);
    if (!p.reason.empty()) text += ": " + p.reason;
    if (!p.message.empty()) text += " (" + clean_text(p.message) + ")";
    line(kInfo, "play", std::move(text));
    std::lock_guard lock(mu_);
    plays_.erase(p.play_id);
    return;
  }
  // No start was seen, or the follow was forgotten. Without an earlier position there is no jump
  // to find, so the event is only remembered. wait_from stays zero even when the play is
  // buffering, and the end of that wait gets no line.
  if (!had) {
    std::lock_guard lock(mu_);
    plays_[p.play_id] = Follow{.state = p.state, .pos = p.position_ms, .at = t};
    return;
  }
  Follow f = *had;
  // Where the play should be by now; only a playing one moves on. From 100,000 ms, ten seconds
  // later 110,000 is expected: 125,000 is exactly 15,000 off and no jump, 125,001 is one.
  int64_t expected = f.pos;
  if (f.state == "playing")
    expected += std::chrono::duration_cast<milliseconds>(t.since(f.at)).count();
  if (std::llabs(p.position_ms - expected) > kJumpMs) {
    line(kInfo, "seek",
         fmt::format("jumped from {} to {}", position(f.pos), position(p.position_ms)));
    f.seek_to = p.position_ms;
    f.seek_at = t;
  }
  // Looked at after the jump, so a wait that arrives in the same event finds seek_at already set
  // and counts as after it.
  const bool buffering = p.state == "buffering";
  if (buffering && f.state != "buffering") {
    f.wait_from = t;
    f.wait_pos = p.position_ms;
  } else if (!buffering && f.state == "buffering" && !f.wait_from.is_zero()) {
    const int64_t waited = std::chrono::duration_cast<milliseconds>(t.since(f.wait_from)).count();
    std::string text = fmt::format("waited {:.1f} s at {}", static_cast<double>(waited) / 1000.0,
                                   position(f.wait_pos));
    std::optional<int64_t> after;
    // The limit is inclusive: a wait that begins 10.000 s after the jump still belongs to it, one
    // at 10.001 s does not.
    if (!f.seek_at.is_zero() && f.wait_from <= f.seek_at.add(kAfterJump)) {
      text += ", after a jump to " + position(f.seek_to);
      after = f.seek_to;
    }
    line(kWarn, "play", std::move(text), wait_data(f.wait_pos, waited, after));
    f.wait_from = Time{};
  }
  // The reported position, not the expected one, is the base of the next comparison, so small
  // drifts do not add up to a jump.
  f.state = p.state;
  f.pos = p.position_ms;
  f.at = t;
  std::lock_guard lock(mu_);
  plays_[p.play_id] = f;
}

}  // namespace vc::playlog
