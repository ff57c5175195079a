#include "guide/store.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "base/worker.h"
#include "crypto/crypto.h"
#include "db/queries.h"
#include "guide/art.h"
#include "metadata/normalize.h"

namespace vc::guide {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  std::array<utf8proc_uint8_t, 4> buf{};
  for (char32_t c : s) {
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
  }
  return out;
}

std::string nfkc(std::string_view s) {
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &dst, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return std::string(s);
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

bool letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool ends_with(const std::u32string& s, std::u32string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

std::string canonical(std::string_view name) {
  std::u32string upper;
  for (char32_t c : decode(trim(name)))
    upper.push_back(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  std::u32string s = decode(nfkc(encode(upper)));
  if (auto sp = s.find(U' '); sp != std::u32string::npos && sp > 0) {
    bool number = true;
    for (size_t i = 0; i < sp; ++i)
      if (!((s[i] >= U'0' && s[i] <= U'9') || s[i] == U'.')) number = false;
    if (number) s = s.substr(sp + 1);
  }
  std::u32string kept;
  for (char32_t c : s)
    if (letter_or_digit(c)) kept.push_back(c);
  for (;;) {
    std::u32string t = kept;
    while (!t.empty() && t.back() >= U'0' && t.back() <= U'9') t.pop_back();
    for (std::u32string_view suffix : {U"HD", U"DT", U"LD", U"CD"})
      if (ends_with(t, suffix)) t.resize(t.size() - suffix.size());
    if (t == kept || t.size() < 2) break;
    kept = std::move(t);
  }
  return encode(kept);
}

NameMatch match_name(std::string_view lineup_name, const std::vector<std::string>& feed_names) {
  const std::string c = canonical(lineup_name);
  if (to_lower_ascii(trim(lineup_name)) == "unknown" || c.empty()) return {"number", false};
  const size_t c_len = decode(c).size();
  for (const auto& name : feed_names) {
    const std::string f = canonical(name);
    if (f.empty()) continue;
    const size_t f_len = decode(f).size();
    if (f == c || (f_len >= 3 && c_len >= 3 &&
                   (f.find(c) != std::string::npos || c.find(f) != std::string::npos)))
      return {"name", false};
  }
  return {"number", true};
}

std::string feed_name(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!n.empty() && !(n[0] >= '0' && n[0] <= '9')) return n;
  return names.empty() ? std::string() : names.front();
}

std::string programme_id(std::string_view channel_id, int64_t start) {
  std::string data = "silicondust";
  data.push_back('\0');
  data.append(channel_id);
  data.push_back('\0');
  data += std::to_string(start);
  return crypto::sha256_hex(data).substr(0, 24);
}

std::string search_text(std::string_view title, std::string_view episode_title) {
  return std::string(trim(metadata::normalize(title) + " " + metadata::normalize(episode_title)));
}

Status backfill_search(const Context& ctx, db::Statements<db::LiveTvGuideQueries> q) {
  auto rows = TRY(q.get<db::LiveTvGuideQueries>().list_programmes_unsearchable(ctx));
  if (rows.empty()) return ok();
  return q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    std::vector<std::string> ids;
    for (const auto& r : rows) {
      TRY(tx.set_programme_search(ctx, search_text(r.title, r.episode_title), r.id));
      ids.push_back(r.id);
    }
    return tx.index_programme_search(ctx, json::encode(ids));
  });
}

Result<std::string> register_art(const Context& ctx, const db::LiveTvGuideQueries& q,
                                 std::string_view url, int64_t used_until,
                                 std::string_view picture_base) {
  if (url.empty() || !art_allowed(url, picture_base)) return std::string();
  std::string key = art_key(url);
  TRY(q.upsert_guide_art(ctx, key, url, used_until));
  return key;
}

namespace {

// The pictures one save registers, each address once: its key, or "" for a
// refused one, and the latest use it was registered with. A row keeps the
// later of its own and a new use, so one upsert of the latest use leaves
// what one upsert per programme would. The rows are written when the list
// grows past kHeld addresses and at the end of the save, so what is held
// does not grow with the feed.
class ArtRegister {
 public:
  ArtRegister(const Context& ctx, const db::Queries& tx, std::string_view picture_base)
      : ctx_(ctx), tx_(tx), picture_base_(picture_base) {}

  Result<std::string> add(const std::string& url, int64_t used_until) {
    if (url.empty()) return std::string();
    auto it = held_.find(url);
    if (it == held_.end()) {
      if (held_.size() >= kHeld) TRY(flush());
      Held h{.key = art_allowed(url, picture_base_) ? art_key(url) : std::string(),
             .used_until = used_until};
      it = held_.emplace(url, std::move(h)).first;
    } else {
      it->second.used_until = std::max(it->second.used_until, used_until);
    }
    return it->second.key;
  }

  // Writes every held address's row; add already checked and keyed it.
  Status flush() {
    for (const auto& [url, h] : held_)
      if (!h.key.empty()) TRY(tx_.upsert_guide_art(ctx_, h.key, url, h.used_until));
    held_.clear();
    return ok();
  }

 private:
  static constexpr size_t kHeld = 4096;
  struct Held {
    std::string key;  // "" when refused
    int64_t used_until = 0;
  };
  const Context& ctx_;
  const db::Queries& tx_;
  std::string_view picture_base_;
  std::unordered_map<std::string, Held> held_;  // by address
};

// What a programme's row holds that is worked out from its fields.
struct Derived {
  std::string search;      // search_text of the titles
  std::string categories;  // as a JSON array
};

Derived derived(const xmltv::Programme& p) {
  return {.search = search_text(p.title, p.episode_title),
          .categories = json::encode(p.categories)};
}

// A programme's row but for its id and channel, which are each lineup
// copy's, written over row; its pictures registered. The text is copied,
// not moved: row keeps what its strings had allocated from one programme
// to the next, and the programme's own strings are freed by the thread
// that made them.
Status row_of(ArtRegister& art, const xmltv::Programme& p, const Derived& d,
              db::LiveTvProgramme& row) {
  const int64_t stop = p.stop.unix();
  row.picture = TRY(art.add(p.picture, stop));
  row.poster = TRY(art.add(p.poster, stop));
  row.start_at = p.start.unix();
  row.end_at = stop;
  row.title = p.title;
  row.episode_title = p.episode_title;
  row.season = p.season;
  row.episode = p.episode;
  row.episode_label = p.episode_label;
  row.air_date = p.air_date;
  row.is_new = p.is_new;
  row.is_live = p.live;
  row.is_repeat = p.repeat;
  row.hd = p.hd;
  row.rating = p.rating;
  row.categories = d.categories;
  row.kind = p.kind;
  row.series_key = p.series_key;
  row.description_source = p.description.empty() ? "" : "provider";
  row.description = p.description;
  row.picture_source = row.picture.empty() ? "" : "provider";
  row.search = d.search;
  return ok();
}

// Writes the row over the stored one of its id, else in its place: a
// refresh lists mostly the programmes it listed before, and a row that
// stays where the indexes have it costs one record's rewrite where a delete
// and an insert change every index twice.
// Whether the row is a new one, which the search index has yet to hold.
// Into a guide that held no programme, every row is new.
Result<bool> write_row(const Context& ctx, const db::Queries& tx, const db::LiveTvProgramme& row,
                       bool empty_guide) {
  if (!empty_guide && TRY(tx.rewrite_programme(ctx, row)) > 0) return false;
  if (TRY(tx.insert_programme_if_new(ctx, row)) > 0) return true;
  TRY(tx.delete_programme(ctx, row.id));
  TRY(tx.insert_new_programme(ctx, row));
  return true;
}

// Programmes as the reader hands them over, with what is worked out from
// each (on the reading thread).
struct Batch {
  std::vector<xmltv::Programme> programmes;
  std::vector<Derived> derived;  // one a programme
};

// The save's writes inside its transaction, channel by channel as the feed
// names them and programme by programme as they come, each written over
// the stored row of its id; every lineup channel's guide row is written at
// the end. A feed channel's lineup copies lose, at the end, what they had
// ending after its first programme's start that this save did not write
// again: the same rows a delete of them all before the first write would
// have left.
class FeedWriter {
 public:
  FeedWriter(const Context& ctx, const db::Queries& tx, int64_t now, const SaveOptions& options,
             std::vector<db::LiveTvChannel> lineup, bool empty_guide)
      : ctx_(ctx),
        tx_(tx),
        now_(now),
        options_(options),
        lineup_(std::move(lineup)),
        art_(ctx, tx, options_.picture_base),
        empty_guide_(empty_guide) {}

  Status channel(const xmltv::Channel& c) {
    // The first channel of a number is the one matched.
    if (c.lcn.empty() || !by_number_.emplace(c.lcn, c.id).second) return ok();
    Listing l{.channel = c};
    for (const auto& ch : lineup_)
      if (ch.number == c.lcn) l.copies.push_back(ch.id);
    if (!l.copies.empty()) listings_.emplace(c.id, std::move(l));
    return ok();
  }

  Status programmes(const Batch& batch) {
    for (size_t i = 0; i < batch.programmes.size(); ++i)
      TRY(take(batch.programmes[i], batch.derived[i]));
    if (written_.size() < kIndexRows) return ok();
    return index_written();
  }

  Status take(const xmltv::Programme& p) { return take(p, derived(p)); }

  Status take(const xmltv::Programme& p, const Derived& d) {
    auto it = listings_.find(p.channel);
    if (it == listings_.end()) return ok();
    Listing& l = it->second;
    if (!l.started) {
      l.started = true;
      l.cut = p.start.unix();
    }
    l.last_stop = p.stop.unix();
    l.starts.push_back(p.start.unix());
    TRY(row_of(art_, p, d, row_));
    for (const auto& id : l.copies) {
      row_.id = programme_id(id, row_.start_at);
      row_.channel_id = id;
      if (TRY(write_row(ctx_, tx_, row_, empty_guide_))) written_.push_back(row_.id);
      ++l.inserted;
    }
    return ok();
  }

  // The search index given the rows inserted since the last time, in one
  // statement: one index write every kIndexRows rows, not one a programme.
  // A row rewritten in place kept its search text, channel, start and end.
  Status index_written() {
    if (written_.empty()) return ok();
    TRY(tx_.index_new_programmes(ctx_, json::encode(written_)));
    written_.clear();
    return ok();
  }

  // Channels whose programmes are written again whole: what they had from
  // this save is replaced from their new first programme on.
  Status redo(const std::vector<std::string>& channels,
              const std::vector<xmltv::Programme>& programmes) {
    for (const auto& id : channels)
      if (auto it = listings_.find(id); it != listings_.end())
        it->second = Listing{.channel = it->second.channel, .copies = it->second.copies};
    for (const auto& p : programmes) TRY(take(p));
    return ok();
  }

  // The guide rows, the lineup channels the feed left out, reminders and
  // expiry.
  Result<SaveResult> finish() {
    TRY(index_written());
    SaveResult out;
    for (const auto& ch : lineup_) {
      auto number = by_number_.find(ch.number);
      auto it = number == by_number_.end() ? listings_.end() : listings_.find(number->second);
      if (it == listings_.end()) {
        ++out.missing;
        TRY(tx_.upsert_guide_channel(ctx_, ch.id, "", "", "", "", 0));
        TRY(tx_.delete_channel_programmes_after(ctx_, ch.id, now_));
        continue;
      }
      const Listing& l = it->second;
      ++out.matched;
      const NameMatch m = match_name(ch.name, l.channel.names);
      if (m.flagged) ++out.flagged;
      const int64_t logo_until = std::max(now_ + 48 * 3600, l.started ? l.last_stop : 0);
      std::string logo = TRY(art_.add(l.channel.logo, logo_until));
      TRY(tx_.upsert_guide_channel(ctx_, ch.id, l.channel.id, feed_name(l.channel.names), logo,
                                   m.matched_by, m.flagged ? 1 : 0));
      if (!l.started) {
        TRY(tx_.delete_channel_programmes_after(ctx_, ch.id, now_));
      } else {
        TRY(tx_.delete_channel_programmes_after_except(ctx_, ch.id, l.cut, start_list(l.starts)));
      }
    }
    for (const auto& [id, l] : listings_) out.programmes += l.inserted;
    TRY(art_.flush());
    if (options_.reconcile) out.people = TRY(options_.reconcile(ctx_, tx_, lineup_, now_));
    TRY(tx_.expire_programmes(ctx_, now_ - 6 * 3600));
    return out;
  }

 private:
  // A matched feed channel and what this save wrote of it.
  struct Listing {
    xmltv::Channel channel;
    std::vector<std::string> copies;  // the lineup channels of its number
    bool started = false;
    int64_t cut = 0;              // the first programme's start
    int64_t last_stop = 0;        // the last programme's end
    int64_t inserted = 0;         // rows, over every copy
    std::vector<int64_t> starts;  // of the programmes written
  };

  // As a JSON array.
  static std::string start_list(const std::vector<int64_t>& starts) {
    std::string out = "[";
    for (int64_t s : starts) {
      if (out.size() > 1) out.push_back(',');
      out += std::to_string(s);
    }
    return out + "]";
  }

  const Context& ctx_;
  const db::Queries& tx_;
  int64_t now_;
  const SaveOptions& options_;
  std::vector<db::LiveTvChannel> lineup_;
  ArtRegister art_;
  std::unordered_map<std::string, std::string> by_number_;  // number → feed channel id
  std::unordered_map<std::string, Listing> listings_;       // by feed channel id
  // The index writes out what a statement gave it as a segment of its own,
  // and merges its segments as they pile up, so fewer, larger writes merge
  // less; each write reads back the rows it indexes, which at about 1 KB a
  // row are still in the save's page cache (8 MiB) when there are 4,096 of
  // them. A week of a household's feed (about 100,000 rows) enters the
  // index in 25 writes rather than 50.
  static constexpr size_t kIndexRows = 4096;

  std::vector<std::string> written_;  // ids inserted since index_written last ran
  bool empty_guide_ = false;          // no programme was stored when the save began
  db::LiveTvProgramme row_;           // the row being written, reused
};

// The document read on a thread of its own while the save's thread writes
// what it gave: the reader runs at most kAhead hand-overs ahead, so what
// waits between them stays a few batches whatever the feed's size. Each
// channel comes before any programme of it, in the reader's order.
class ReadAhead final : public xmltv::Sink {
 public:
  using Item = std::variant<xmltv::Channel, Batch>;

  ReadAhead(const FeedReader& read, const xmltv::Keep& keep, Time from, Time to) {
    tasks_.spawn([this, &read, keep, from, to] {
      xmltv::Parser parser(keep, from, to, *this);
      Result<xmltv::Feed> feed = read(parser);
      std::lock_guard lock(mu_);
      feed_ = std::move(feed);
      done_ = true;
      changed_.notify_all();
    });
  }
  // Stops the reader when the writer ends early, and waits for it.
  ~ReadAhead() {
    stop();
    tasks_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next hand-over; none once the reader has finished (or failed) and
  // what it gave before has been taken.
  std::optional<Item> next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || done_; });
    if (items_.empty() || (feed_ && !*feed_)) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  // What the reader returned, once next() gave none.
  Result<xmltv::Feed> finish() {
    tasks_.join();
    std::lock_guard lock(mu_);
    return std::move(*feed_);
  }

  // The writer is done with a batch: it goes back to the reading thread,
  // which frees its programmes and fills its lists again. Freed on the
  // writer's thread, each of their strings would wait on the lock of the
  // allocator that made it, which the reader holds as it allocates.
  void give_back(Batch batch) {
    std::lock_guard lock(mu_);
    spent_.push_back(std::move(batch));
  }

  // The writer failed: the reader stops at its next hand-over.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    items_.clear();
    changed_.notify_all();
  }

  // On the reading thread.
  Status channel(const xmltv::Channel& c) override { return put(c); }
  Status programmes(std::vector<xmltv::Programme>& programmes) override {
    std::deque<Batch> spent;
    {
      std::lock_guard lock(mu_);
      spent.swap(spent_);
    }
    Batch b{.programmes = std::move(programmes)};
    if (!spent.empty()) {
      // The parser's next batch, and this one's derived fields, go into the
      // lists of one the writer gave back; the rest of them is freed here.
      programmes = std::move(spent.front().programmes);
      programmes.clear();
      b.derived = std::move(spent.front().derived);
      b.derived.clear();
    }
    b.derived.reserve(b.programmes.size());
    for (const auto& p : b.programmes) b.derived.push_back(derived(p));
    spent.clear();
    return put(std::move(b));
  }

 private:
  static constexpr size_t kAhead = 2;

  Status put(Item item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return items_.size() < kAhead || stopped_; });
    // The writer's own error is what the save returns; this one only ends
    // the reading.
    if (stopped_) return fail(Error(ErrorKind::Canceled, "the save stopped"));
    items_.push_back(std::move(item));
    changed_.notify_all();
    return ok();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> items_;                   // guarded by mu_
  bool done_ = false;                        // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::optional<Result<xmltv::Feed>> feed_;  // guarded by mu_; set when done_
  std::deque<Batch> spent_;                  // guarded by mu_; written, to be freed
  TaskSet tasks_;                            // last: joined before the rest goes
};

}  // namespace

Result<SaveResult> save_feed(const Context& ctx, db::Transactions q, Time now,
                             const std::vector<xmltv::Channel>& channels,
                             const std::vector<xmltv::Programme>& programmes,
                             const SaveOptions& options) {
  SaveResult out;
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    FeedWriter w(ctx, tx, now.unix(), options, TRY(tx.list_live_channels(ctx)),
                 TRY(tx.guide_listed_through(ctx)) == 0);
    for (const auto& c : channels) TRY(w.channel(c));
    for (const auto& p : programmes) TRY(w.take(p));
    out = TRY(w.finish());
    return ok();
  }));
  return out;
}

Result<SaveResult> ingest_feed(const Context& ctx, db::Transactions q, Time now,
                               const FeedReader& read, const xmltv::Keep& keep, Time from, Time to,
                               const SaveOptions& options) {
  SaveResult out;
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    FeedWriter w(ctx, tx, now.unix(), options, TRY(tx.list_live_channels(ctx)),
                 TRY(tx.guide_listed_through(ctx)) == 0);
    Result<xmltv::Feed> feed = fail(Error::internal("no feed"));
    {
      // The parsing and the writing each keep a core busy; the writer's
      // error stops the reader (the destructor) and is the save's.
      ReadAhead streamed(read, keep, from, to);
      while (auto item = streamed.next()) {
        if (auto* batch = std::get_if<Batch>(&*item)) {
          TRY(w.programmes(*batch));
          streamed.give_back(std::move(*batch));
        } else {
          TRY(w.channel(std::get<xmltv::Channel>(*item)));
        }
      }
      feed = streamed.finish();
    }
    if (!feed) return fail(feed.error());
    int64_t overlaps = feed->overlaps, dropped = feed->dropped;
    if (!feed->unordered.empty()) {
      const std::set<std::string, std::less<>> again(feed->unordered.begin(),
                                                     feed->unordered.end());
      xmltv::Parser collected([&](const xmltv::Channel& c) { return again.contains(c.id); }, from,
                              to);
      auto whole = TRY(read(collected));
      overlaps += whole.overlaps;
      dropped += whole.dropped;
      TRY(w.redo(feed->unordered, whole.programmes));
    }
    out = TRY(w.finish());
    out.overlaps = overlaps;
    out.dropped = dropped;
    return ok();
  }));
  return out;
}

}  // namespace vc::guide
