// The request half of the integrations service: asking for a movie or some
// seasons of a show, deciding, cancelling, the lists, settling requests
// once the library holds their titles, and carrying approved ones out in
// Radarr or Sonarr.
#include "integrations/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>

#include "base/path.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "integrations/service.h"
#include "settings/store.h"
#include "tmdb/client.h"

namespace vc::integrations {
namespace {

// The most rows mine() reads for one person.
constexpr int64_t kMineLimit = 200;

// The text form of a request's seasons column, which season_list reads back: {1, 2} becomes [1,2],
// and an empty list, as for a movie, becomes [].
std::string seasons_json(const std::vector<int64_t>& seasons) {
  json::array a;
  for (int64_t s : seasons) a.push_back(s);
  return json::serialize(json::value(std::move(a)));
}

// std::unique drops only neighbouring equals, so the sort must come first: {3, 1, 3} becomes {1,
// 3}.
void sort_unique(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Today in UTC, in the form of stored air dates.
std::string today(Clock& clock) {
  // The zero padding makes text order the same as date order, as in 2024-03-01 before 2024-10-01.
  const Time t = clock.now().utc();
  return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
}

// Sort key for open(): what needs a decision comes first, then what failed, then the rest.
int wait_rank(std::string_view status) {
  if (status == "pending") return 0;
  if (status == "failed") return 1;
  return 2;
}

// Narrower than open_request, which also counts failed ones: a failed request is neither settled
// by settle() nor allowed to absorb a new ask in ask().
bool open_status(std::string_view status) {
  return status == "pending" || status == "approved";
}

}  // namespace

// Never fails: text that is not a JSON array gives an empty list, and elements that are not
// integers are skipped, so [1,"x",3] gives {1, 3}.
std::vector<int64_t> season_list(std::string_view json_text) {
  std::vector<int64_t> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(json_text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_int64()) out.push_back(e.as_int64());
  return out;
}

// Reads only the first four characters, so "2001-05-04" gives 2001. A shorter text, a non-digit
// among the four or "0000" gives nothing.
std::optional<int64_t> year_of(std::string_view date) {
  if (date.size() < 4) return std::nullopt;
  int64_t y = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    y = y * 10 + (c - '0');
  }
  if (y <= 0) return std::nullopt;
  return y;
}

// Empty codecs and a height of zero or less leave their part out. Film.mkv with h264, no audio
// codec and 1080 reads "Film.mkv · H264 · 1080p".
std::string describe(std::string_view p, std::string_view video_codec, std::string_view audio_codec,
                     int64_t height) {
  std::vector<std::string> parts{std::string(path::base(p))};
  if (!video_codec.empty()) parts.push_back(to_upper_ascii(video_codec));
  if (!audio_codec.empty()) parts.push_back(to_upper_ascii(audio_codec));
  if (height > 0) parts.push_back(fmt::format("{}p", height));
  return fmt::format("{}", fmt::join(parts, " · "));
}

// "failed" is not final, as decide() and cancel() still accept it.
bool final_status(std::string_view status) {
  return status == "declined" || status == "available" || status == "cancelled";
}

// One title's ask at a time: the holder's walk and insert are seen whole
// by the next.
class Service::AskHold {
 public:
  // Blocks until no other holder has the key, then takes it. The check and the push happen under
  // one lock, so two waiters cannot both get through. The keys live in memory, so the hold works
  // only among users of the same Service.
  AskHold(Service& s, std::string key) : s_(s), key_(std::move(key)) {
    std::unique_lock lock(s_.asking_mu_);
    s_.asking_cv_.wait(lock, [&] {
      return std::find(s_.asking_.begin(), s_.asking_.end(), key_) == s_.asking_.end();
    });
    s_.asking_.push_back(key_);
  }
  ~AskHold() { release(); }
  void release() {
    // ask() releases early and the destructor runs later. By then another ask may hold the same
    // key, and a second erase would take away its hold.
    if (released_) return;
    released_ = true;
    {
      std::unique_lock lock(s_.asking_mu_);
      s_.asking_.erase(std::find(s_.asking_.begin(), s_.asking_.end(), key_));
    }
    // Asks for different titles wait on the same condition variable; waking just one might wake
    // the wrong title's waiter and leave the right one asleep.
    s_.asking_cv_.notify_all();
  }
  AskHold(const AskHold&) = delete;
  AskHold& operator=(const AskHold&) = delete;

 private:
  // A plain reference, so the service must outlive the hold.
  Service& s_;
  std::string key_;
  bool released_ = false;
};

// Both are kept as raw pointers and must outlive their use here. Either may be null: without a bus
// announce() does nothing, and without a client lookup() refuses.
void Service::configure(const tmdb::Client* tmdb, events::Bus* bus) {
  std::unique_lock lock(mu_);
  tmdb_ = tmdb;
  bus_ = bus;
}

// Falls back to the stricter "admins" whenever the store is absent, the read fails or the value is
// anything but exactly "everyone".
std::string Service::approval(const Context& ctx) const {
  if (deps_.settings == nullptr) return "admins";
  auto v = deps_.settings->get(ctx, kApprovalKey, "admins");
  return v && *v == "everyone" ? "everyone" : "admins";
}

Status Service::set_approval(const Context& ctx, std::string_view value) {
  if (value != "admins" && value != "everyone")
    return fail(Error::invalid("approval is admins or everyone"));
  if (deps_.settings == nullptr) return fail(Error(ErrorKind::Unavailable, "no settings store"));
  return deps_.settings->set(ctx, kApprovalKey, value);
}

// Says first for Radarr, then for Sonarr, whether one is connected with at least one target. ask()
// refuses on a false here, even for a title the app already holds.
std::pair<bool, bool> Service::takes_requests() const {
  std::shared_lock lock(mu_);
  bool radarr = false, sonarr = false;
  for (const auto& [_, c] : conns_) {
    if (!c->arr || c->targets.empty()) continue;
    if (c->row.kind == apps::kRadarr) radarr = true;
    if (c->row.kind == apps::kSonarr) sonarr = true;
  }
  return {radarr, sonarr};
}

// Looser than takes_requests(): a connection without targets counts as well.
bool Service::has_arr() const {
  std::shared_lock lock(mu_);
  for (const auto& [_, c] : conns_)
    if (c->arr) return true;
  return false;
}

// The shared pointer keeps the connection alive after the lock is gone. Null means requests are
// kept in this server's own database; ask(), cancel(), mine() and for_media() choose their path by
// it.
std::shared_ptr<Service::Conn> Service::seerr_conn() const {
  std::shared_lock lock(mu_);
  for (const auto& [_, c] : conns_)
    if (c->seerr) return c;
  return nullptr;
}

bool Service::seerr() const {
  return seerr_conn() != nullptr;
}

// Copies the bus pointer under the lock and publishes after letting go, so mu_ is not held while
// the bus works. The event is addressed to the person who made the request.
void Service::announce(int64_t request_id, int64_t user_id, std::string_view status) const {
  events::Bus* bus = nullptr;
  {
    std::shared_lock lock(mu_);
    bus = bus_;
  }
  if (bus == nullptr) return;
  bus->publish(kRequestsChanged,
               RequestsChanged{.request_id = request_id, .status = std::string(status)},
               events::Audience{.user_id = user_id});
}

// Gives the title, year and poster that ask() stores with a request, and checks on the way that
// the title and its seasons exist. The client pointer is copied out first, so no lock is held
// during the TMDB call.
Result<Service::Looked> Service::lookup(const Context& ctx, std::string_view media_type,
                                        int64_t tmdb_id,
                                        const std::vector<int64_t>& seasons) const {
  const tmdb::Client* client = nullptr;
  {
    std::shared_lock lock(mu_);
    client = tmdb_;
  }
  if (client == nullptr || client->key().empty())
    return fail(Error::invalid("this server has no TMDB key"));
  // An unknown id is the asker's mistake, so it becomes an invalid-input error; other TMDB errors
  // pass through unchanged.
  auto not_found = [](Error e) {
    if (e.is(tmdb::kErrNotFound)) return Error::invalid("TMDB has no such item");
    return e;
  };
  // A missing poster is stored as null, not as empty text.
  auto poster = [](const std::string& p) {
    return p.empty() ? std::nullopt : std::optional<std::string>(p);
  };
  if (media_type == "tv") {
    auto show = client->get_tv(ctx, tmdb_id);
    if (!show) return fail(not_found(std::move(show).error()));
    // One unlisted season refuses the whole ask: seasons 1 and 9 of a show with three seasons fail
    // on 9, and nothing is requested.
    for (int64_t s : seasons) {
      const bool listed =
          std::any_of(show->seasons.begin(), show->seasons.end(),
                      [&](const tmdb::SeasonSummary& x) { return x.season_number == s; });
      if (!listed) return fail(Error::invalid(fmt::format("{} has no season {}", show->name, s)));
    }
    return Looked{.title = show->name,
                  .year = year_of(show->first_air_date),
                  .poster = poster(show->poster_path)};
  }
  if (media_type == "movie") {
    auto movie = client->get_movie(ctx, tmdb_id);
    if (!movie) return fail(not_found(std::move(movie).error()));
    return Looked{.title = movie->title,
                  .year = year_of(movie->release_date),
                  .poster = poster(movie->poster_path)};
  }
  // ask() relies on this refusal, because its own check of the connected apps skips unknown media
  // types.
  return fail(Error::invalid("mediaType is movie or tv"));
}

// A movie is held once one present file is counted; a show only when every season named is
// complete by its aired episodes.
Result<bool> Service::in_library(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                                 const std::vector<int64_t>& seasons) const {
  const Statements& q = deps_.queries;
  if (media_type == "movie")
    return TRY(q.get<db::RequestQueries>().count_present_movie_files_by_tmdb(ctx, tmdb_id)) > 0;
  // Without this an empty list would pass the loop below and count as held.
  if (seasons.empty()) return false;
  const std::string day = today(deps_.clock);
  auto rows = TRY(q.get<db::RequestQueries>().list_season_availability_by_tmdb(
      ctx, std::string_view(day), tmdb_id));
  // A season can come back in more than one row; the fullest row wins and they are not added up.
  // With 5 and 7 available out of 10 aired, the season has 7 and is not held.
  std::map<int64_t, db::SeasonAvailability> best;
  for (auto& r : rows) {
    auto [it, added] = best.emplace(r.number, r);
    if (!added && r.available_count > it->second.available_count) it->second = r;
  }
  for (int64_t s : seasons) {
    auto it = best.find(s);
    if (it == best.end()) return false;
    // 8 available of 8 aired is held, 7 of 8 is not. The first test keeps 0 of 0 from passing, so
    // a season with nothing aired can still be asked for.
    if (it->second.available_count <= 0 || it->second.available_count < it->second.aired_count)
      return false;
  }
  return true;
}

// Settling happens when a request is read: a pending or approved one whose title is now held is
// written as available and announced. If the library cannot be read, the stored status stands. The
// row passed in keeps its old status, so callers must use the returned one.
std::string Service::settle(const Context& ctx, const db::RequestRow& row) {
  if (!open_status(row.status)) return row.status;
  auto held = in_library(ctx, row.media_type, row.tmdb_id, season_list(row.seasons));
  if (!held || !*held) return row.status;
  // If this write fails nothing is announced, but the caller still gets "available"; the row stays
  // open, so the next read tries again.
  if (deps_.queries.get<db::RequestQueries>().set_request_status(ctx, "available", row.note,
                                                                 std::nullopt, row.id))
    announce(row.id, row.user_id, "available");
  return "available";
}

Result<Request> Service::view(const Context& ctx, const Person& person, const db::RequestRow& row) {
  Request out;
  // Settling comes first, since the download look-up below depends on the settled status, not on
  // row.status.
  out.status = settle(ctx, row);
  out.id = row.id;
  out.requested_by = row.user_name;
  out.mine = person.id == row.user_id;
  out.seasons = season_list(row.seasons);
  out.note = row.note.value_or("");
  out.created_at = db::parse_time(row.created_at);
  out.media_type = row.media_type;
  out.tmdb_id = row.tmdb_id;
  out.title = row.title;
  out.year = row.year.value_or(0);
  out.poster_path = row.poster_path.value_or("");
  // A title not found in the library, or a failed look-up, leaves the local id at its default and
  // does not fail the view.
  if (row.media_type == "movie") {
    if (auto m =
            deps_.queries.get<db::RequestQueries>().get_library_movie_by_tmdb(ctx, row.tmdb_id))
      out.movie_id = m->id;
  } else if (auto s = deps_.queries.get<db::RequestQueries>().get_library_show_by_tmdb(
                 ctx, row.tmdb_id)) {
    out.show_id = s->id;
  }
  if (out.status == "approved") out.download = request_download(ctx, row);
  return out;
}

// Finds the first connected app of this kind whose index holds the title, and that app's own id
// for it. A connection whose index is not loaded is skipped. The result shares ownership of the
// connection, so it stays usable after the lock is released.
std::optional<Service::Found> Service::by_tmdb(std::string_view kind, int64_t tmdb_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [_, c] : conns_) {
    if (!c->arr || c->row.kind != kind || !c->index) continue;
    auto it = c->index->by_tmdb.find(tmdb_id);
    if (it != c->index->by_tmdb.end() && !it->second.empty()) return Found{c, it->second.front()};
  }
  return std::nullopt;
}

// Where a new title is added: the first target of the first connection of this kind that has one.
std::optional<std::pair<std::shared_ptr<Service::Conn>, Target>> Service::target(
    std::string_view kind) const {
  std::shared_lock lock(mu_);
  for (const auto& [_, c] : conns_)
    if (c->arr && c->row.kind == kind && !c->targets.empty())
      return std::pair{c, c->targets.front()};
  return std::nullopt;
}

// Gives the first matching item in the app's queue, so a request for several seasons shows one
// download, not a sum.
std::optional<Download> Service::request_download(const Context& ctx, const db::RequestRow& row) {
  const bool tv = row.media_type == "tv";
  auto found = by_tmdb(tv ? apps::kSonarr : apps::kRadarr, row.tmdb_id);
  if (!found) return std::nullopt;
  const auto seasons = season_list(row.seasons);
  for (const auto& item : queue(ctx, found->conn)) {
    // For a show the season must match too: season 3 in the queue is not reported on a request for
    // seasons 1 and 2.
    const bool ours =
        tv ? item.series_id == found->item &&
                 std::find(seasons.begin(), seasons.end(), item.season_number) != seasons.end()
           : item.movie_id == found->item;
    if (ours) return download_from(item);
  }
  return std::nullopt;
}

// Returns the id of the connection used along with the outcome, so carry_out() can store it even
// when sending failed; 0 means no app could take the request.
std::pair<int64_t, Status> Service::send(const Context& ctx, const db::RequestRow& row) {
  const bool tv = row.media_type == "tv";
  const std::string_view kind = tv ? apps::kSonarr : apps::kRadarr;
  std::vector<int64_t> seasons = season_list(row.seasons);
  sort_unique(seasons);
  // A title the app already has is set to monitored and searched for; adding is only for titles
  // found in no index.
  if (auto found = by_tmdb(kind, row.tmdb_id)) {
    const apps::ArrClient& app = *found->conn->arr;
    // The lambda catches the early returns of TRY, so the forget and refresh below run after a
    // failure as well, when some of the steps may already have taken effect.
    Status st = [&]() -> Status {
      if (!tv) {
        TRY(app.set_movies_monitored(ctx, {found->item}, true));
        return app.search_movies(ctx, {found->item});
      }
      TRY(app.monitor_seasons(ctx, found->item, seasons, true));
      // Stops at the first season that fails; searches already sent for earlier seasons are not
      // undone.
      for (int64_t s : seasons) TRY(app.search_season(ctx, found->item, s));
      return ok();
    }();
    forget(*found->conn, found->item);
    request_refresh(found->conn->row.id);
    return {found->conn->row.id, std::move(st)};
  }
  if (auto t = target(kind)) {
    const auto& [conn, where] = *t;
    Status st = [&]() -> Status {
      if (!tv) {
        TRY(conn->arr->add_movie(ctx, row.tmdb_id, where.root_folder, where.quality_profile_id));
        return ok();
      }
      const tmdb::Client* client = nullptr;
      {
        std::shared_lock lock(mu_);
        client = tmdb_;
      }
      if (client == nullptr) return fail(Error::invalid("this server has no TMDB key"));
      // Sonarr is given a TheTVDB id, so the show's TMDB id is translated first; 0 means TMDB
      // lists none.
      const int64_t tvdb = TRY(client->tvdb_id(ctx, row.tmdb_id));
      if (tvdb == 0)
        return fail(Error::invalid("TMDB has no TheTVDB ID for this show, which Sonarr needs"));
      TRY(conn->arr->add_series(ctx, tvdb, where.root_folder, where.quality_profile_id, seasons));
      return ok();
    }();
    request_refresh(conn->row.id);
    return {conn->row.id, std::move(st)};
  }
  return {0, fail(Error::invalid("no Radarr or Sonarr is set to take requests for this library"))};
}

// Sends the request and writes the outcome to its row: approved, or failed with the error text as
// the note. It returns nothing, so callers read the row again to learn the result. The row is
// loaded here, which lets it include seasons ask() has just joined.
void Service::carry_out(const Context& ctx, int64_t id) {
  auto row = deps_.queries.get<db::RequestQueries>().get_request(ctx, id);
  if (!row) return;
  auto [conn, st] = send(ctx, *row);
  std::string status = "approved";
  std::optional<std::string> note;
  if (!st) {
    deps_.log.warn("request failed",
                   {{"request", id}, {"title", row->title}, {"err", st.error().message()}});
    status = "failed";
    if (!st.error().message().empty()) note = st.error().message();
  }
  // A connection id of 0 is stored as null.
  if (auto w = deps_.queries.get<db::RequestQueries>().set_request_status(
          ctx, status, note, conn > 0 ? std::optional<int64_t>(conn) : std::nullopt, id);
      !w)
    deps_.log.warn("request status", {{"request", id}, {"err", w.error().message()}});
  announce(id, row->user_id, status);
}

// Refuses what cannot be met, then walks the title's open requests to see which seasons they
// already cover, and inserts a row for the rest. Asked.created is false when an existing request
// answers the ask, whether unchanged or widened.
Result<Asked> Service::ask(const Context& ctx, const Person& person, std::string_view media_type,
                           int64_t tmdb_id, std::vector<int64_t> seasons) {
  if (auto c = seerr_conn()) return ask_seerr(ctx, c, person, media_type, tmdb_id, seasons);
  const bool tv = media_type == "tv";
  // An unknown media type passes this check and is refused by lookup().
  if (media_type == "tv" || media_type == "movie") {
    const auto [radarr, sonarr] = takes_requests();
    if (!(tv ? sonarr : radarr))
      return fail(Error::invalid(
          fmt::format("requests for {} aren't set up on this server", tv ? "shows" : "movies")));
  }
  // Done before the hold is taken, so a slow TMDB answer does not keep other asks for the title
  // waiting.
  const Looked found = TRY(lookup(ctx, media_type, tmdb_id, seasons));
  if (!tv) seasons.clear();
  if (tv && seasons.empty()) return fail(Error::invalid("pick at least one season"));
  // Asking for {2, 1, 2} counts as {1, 2}.
  sort_unique(seasons);

  const Statements& q = deps_.queries;
  const bool everyone = approval(ctx) == "everyone";
  // The checks, the walk and the insert of one title are held against
  // another ask of it; carrying out happens after the release.
  AskHold hold(*this, fmt::format("{}/{}", media_type, tmdb_id));
  // On this and other early returns the hold's destructor frees the title.
  if (TRY(in_library(ctx, media_type, tmdb_id, seasons)))
    return fail(Error::invalid("it's in your library already"));
  // The seasons no open request covers yet. Asking for {1, 2, 3} while another person's request
  // has {1} leaves {2, 3} for the new row.
  std::vector<int64_t> wanted = seasons;
  for (const auto& row :
       TRY(q.get<db::RequestQueries>().list_requests_for_media(ctx, media_type, tmdb_id))) {
    if (!open_status(row.status)) continue;
    const std::vector<int64_t> had = season_list(row.seasons);
    std::vector<int64_t> left;
    for (int64_t s : wanted)
      if (std::find(had.begin(), had.end(), s) == had.end()) left.push_back(s);
    const bool own = row.user_id == person.id;
    // Any open request for a movie answers the ask, whoever made it. For a show, another person's
    // request does so only when it covers all that is left.
    if (!tv || (!own && left.empty())) {
      hold.release();
      return Asked{.created = false, .request = TRY(view(ctx, person, row))};
    }
    // The asker's own request is widened when it still waits, or when the asker needs no approval:
    // {1, 2} plus {2, 3} becomes {1, 2, 3}. Otherwise an approved request is left as it is, so the
    // added seasons go into a new request that needs its own decision.
    if (own && (row.status == "pending" || person.admin || everyone)) {
      std::vector<int64_t> joined = had;
      joined.insert(joined.end(), left.begin(), left.end());
      sort_unique(joined);
      TRY(q.get<db::RequestQueries>().set_request_seasons(ctx, seasons_json(joined), row.id));
      hold.release();
      // Already approved, so it is sent again to have the added seasons fetched.
      if (row.status == "approved") carry_out(ctx, row.id);
      auto again = TRY(q.get<db::RequestQueries>().get_request(ctx, row.id));
      return Asked{.created = false, .request = TRY(view(ctx, person, again))};
    }
    // Reached only by the asker's own approved request when it already covers everything asked
    // for.
    if (left.empty()) {
      hold.release();
      return Asked{.created = false, .request = TRY(view(ctx, person, row))};
    }
    wanted = std::move(left);
  }
  const std::string seasons_text = seasons_json(wanted);
  const db::Request made =
      TRY(q.get<db::RequestQueries>().create_request(ctx, {.user_id = person.id,
                                                           .media_type = media_type,
                                                           .tmdb_id = tmdb_id,
                                                           .title = found.title,
                                                           .year = found.year,
                                                           .poster_path = found.poster,
                                                           .seasons = seasons_text}));
  // The row now exists, so the next ask for this title finds it in its walk. Releasing here keeps
  // that ask from waiting on Radarr or Sonarr.
  hold.release();
  if (person.admin || everyone) {
    (void)q.get<db::RequestQueries>().decide_request(ctx, person.id, made.id);
    carry_out(ctx, made.id);
  } else {
    // carry_out() announces its own outcome, so only a waiting request is announced here.
    announce(made.id, person.id, "pending");
  }
  // Read again because carry_out() may have changed the status and note since the insert.
  auto row = TRY(q.get<db::RequestQueries>().get_request(ctx, made.id));
  return Asked{.created = true, .request = TRY(view(ctx, person, row))};
}

// A failed request can be decided again, so approving it is how sending is retried. An approved
// one is refused, which keeps it from being sent twice this way.
Result<Request> Service::decide(const Context& ctx, const Person& person, int64_t id, bool approve,
                                std::string_view note) {
  const Statements& q = deps_.queries;
  auto row = q.get<db::RequestQueries>().get_request(ctx, id);
  if (!row) {
    // Only a missing row becomes not found; other database errors are passed on as they are.
    if (row.error().is(db::kNoRows)) return fail(Error(kNotFound));
    return fail(std::move(row).error());
  }
  if (row->status != "pending" && row->status != "failed")
    return fail(Error::invalid(fmt::format("this request is {} already", row->status)));
  TRY(q.get<db::RequestQueries>().decide_request(ctx, person.id, id));
  if (approve) {
    carry_out(ctx, id);
  } else {
    // A note of nothing but white space is stored as null.
    const std::string_view trimmed = trim(note);
    TRY(q.get<db::RequestQueries>().set_request_status(
        ctx, "declined",
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed)),
        std::nullopt, id));
    announce(id, row->user_id, "declined");
  }
  auto now = TRY(q.get<db::RequestQueries>().get_request(ctx, id));
  return view(ctx, person, now);
}

Status Service::cancel(const Context& ctx, const Person& person, int64_t id) {
  if (auto c = seerr_conn()) return cancel_seerr(ctx, c, person, id);
  const Statements& q = deps_.queries;
  auto row = q.get<db::RequestQueries>().get_request(ctx, id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(Error(kNotFound));
    return fail(std::move(row).error());
  }
  // Someone else's request gets the same answer as a missing one, so the reply does not reveal
  // that the id exists.
  if (row->user_id != person.id && !person.admin) return fail(Error(kNotFound));
  // An approved request has already been handed to Radarr or Sonarr, and nothing here takes it
  // back, so it cannot be cancelled.
  if (row->status != "pending" && row->status != "failed")
    return fail(Error::invalid("only a request that is waiting can be cancelled"));
  TRY(q.get<db::RequestQueries>().set_request_status(ctx, "cancelled", std::nullopt, std::nullopt,
                                                     id));
  announce(id, row->user_id, "cancelled");
  return ok();
}

// One request that cannot be viewed fails the whole list.
Result<std::vector<Request>> Service::mine(const Context& ctx, const Person& person) {
  if (auto c = seerr_conn()) return mine_seerr(ctx, c, person);
  std::vector<Request> out;
  for (const auto& row :
       TRY(deps_.queries.get<db::RequestQueries>().list_user_requests(ctx, person.id, kMineLimit)))
    out.push_back(TRY(view(ctx, person, row)));
  return out;
}

Result<std::vector<Request>> Service::open(const Context& ctx, const Person& person) {
  std::vector<Request> out;
  for (const auto& row : TRY(deps_.queries.get<db::RequestQueries>().list_open_requests(ctx))) {
    Request r = TRY(view(ctx, person, row));
    // view() may have just settled the request, in which case it no longer belongs among the open
    // ones.
    if (r.status != "available") out.push_back(std::move(r));
  }
  // The stable sort keeps the query's order within a rank: approved A, pending B, failed C,
  // pending D comes out as B, D, C, A.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) {
    return wait_rank(a.status) < wait_rank(b.status);
  });
  return out;
}

// The return type has no room for an error, so a failed read looks the same as a title without
// requests. Rows keep the query's order, which readers such as title_state take as newest first.
std::vector<RequestState> Service::for_media(const Context& ctx, const Person& person,
                                             std::string_view media_type, int64_t tmdb_id) {
  if (auto c = seerr_conn()) return seerr_for_media(ctx, c, person, media_type, tmdb_id);
  std::vector<RequestState> out;
  auto rows =
      deps_.queries.get<db::RequestQueries>().list_requests_for_media(ctx, media_type, tmdb_id);
  if (!rows) return out;
  for (const auto& row : *rows) {
    // Lighter than view(): the status is settled in the same way, but no local id or download is
    // looked up.
    RequestState s{.id = row.id,
                   .status = settle(ctx, row),
                   .requested_by = row.user_name,
                   .mine = row.user_id == person.id,
                   .seasons = season_list(row.seasons),
                   .note = row.note.value_or(""),
                   .created_at = db::parse_time(row.created_at)};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vc::integrations
