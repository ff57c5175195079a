// Requests while a Seerr is connected: asking, the person's list,
// cancelling and a title's requests are Seerr's, made and read as the
// person's linked Seerr user and shown in the server's own request shapes.
// Seerr's answers about a title are cached briefly; a problem report can
// become a Seerr issue; a deleted title's record is cleared.
#include <fmt/format.h>

#include <algorithm>

#include "apps/app_client.h"
#include "base/text.h"
#include "base/worker.h"
#include "db/queries.h"
#include "events/events.h"
#include "integrations/service.h"

namespace vc::integrations {
namespace {

// A page waits this long on Seerr's record of a title; a person's own
// request and its look-up wait as long as any call to Seerr may.
constexpr Duration kMediaWait = std::chrono::seconds(2);
constexpr Duration kMediaFresh = std::chrono::seconds(60);
// Failures are kept for less time than answers, so a page tries again 15 s after an error but
// trusts a good record for 60 s.
constexpr Duration kMediaErrorFresh = std::chrono::seconds(15);
constexpr int64_t kSeerrMine = 100;
constexpr size_t kTitleTasks = 4;

// Gives for example "movie:603". The type is part of the key because TMDB numbers movies and shows
// separately, so one number can mean two titles. The media cache and titles_ both use this form.
std::string seerr_key(std::string_view media_type, int64_t tmdb_id) {
  return fmt::format("{}:{}", media_type, tmdb_id);
}

// Any number without a case of its own, 1 included, is shown as pending.
std::string shown_status(int64_t status) {
  switch (status) {
    case 2:
      return "approved";
    case 3:
      return "declined";
    case 4:
      return "failed";
    case 5:
      return "available";
    default:
      return "pending";
  }
}

// 0, 1 and 7 leave a season open to request; any other status counts as taken.
bool taken(int64_t season_status) {
  return season_status != 0 && season_status != 1 && season_status != 7;
}

// Only the text is lowered, so the word must be passed in lower case or it never matches.
bool contains_any_case(std::string_view text, std::string_view word) {
  return to_lower_ascii(text).find(word) != std::string::npos;
}

// A look-up that ran out of its wait is Seerr not answering in time, said
// in words (an unreachable app's), not a context's deadline.
Error late(Error err, Duration wait) {
  // Both kinds of timeout are reworded; any other error passes through unchanged, so its HTTP
  // status can still be read by the caller. With kMediaWait the text says 2 s.
  if (!err.is(ErrorKind::Timeout) && !err.is(ErrorKind::DeadlineExceeded)) return err;
  return Error(ErrorKind::Timeout,
               fmt::format("Seerr did not answer within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

}  // namespace

// Recasts Seerr's download entry as an app's queue item, so that download_from serves both
// sources. A completed entry also gets the importPending state, which the copied fields alone
// would not express.
Download download_from_seerr(const apps::DownloadStatus& d) {
  apps::QueueItem item{.size = d.size,
                       .size_left = d.size_left,
                       .estimated_completion_time = d.estimated_completion_time,
                       .status = d.status};
  if (d.status == "completed") item.tracked_download_state = "importPending";
  return download_from(item);
}

// Turns Seerr's reply to a request into words for the person. An error that is not an app's reply,
// such as a lost connection, is returned as it came, and so is a reply whose status has no case
// here.
Error seerr_refusal(const Error& err) {
  const auto* reply = err.as<apps::AppError>();
  if (reply == nullptr) return err;
  switch (reply->status) {
    case 202:
      return refused(409,
                     "Nothing left to request: Seerr has every season you picked requested or "
                     "available already.");
    case 403:
      // A 403 has several causes that only the message tells apart, so its words are searched. A
      // message that matches none of them is passed on to the person as Seerr wrote it.
      if (contains_any_case(reply->message, "quota"))
        return refused(403,
                       "You've reached your request limit in Seerr. You can ask again once it "
                       "resets.");
      if (contains_any_case(reply->message, "blocklist") ||
          contains_any_case(reply->message, "blacklist"))
        return refused(403, "This is on Seerr's blocklist, so it can't be requested.");
      return refused(403, "Seerr doesn't let you request this: " + reply->message);
    case 409:
      return refused(409, "This is requested in Seerr already.");
    default:
      return err;
  }
}

// Builds the issue's text from the person's note, or from a stock sentence for the kind when the
// note is blank. A note of spaces with kind "audio" and details "a.mkv" gives "Problem with the
// sound", an empty line, "File: a.mkv" and the closing line.
std::string issue_message(std::string_view kind, std::string_view note, std::string_view details) {
  std::string text(trim(note));
  if (text.empty()) {
    if (kind == "video")
      text = "Problem with the picture";
    else if (kind == "audio")
      text = "Problem with the sound";
    else if (kind == "subtitles")
      text = "Problem with the subtitles";
    else
      text = "Something is wrong with this file";
  }
  if (!details.empty()) text += "\n\nFile: " + std::string(details);
  return text + "\nReported in VellumCast.";
}

// Returns Seerr's record of a title from the connection's cache, or else by a look-up whose result
// is cached either way, with one exception for an ended context. The wait argument decides how
// long the look-up may take, whether a cached failure is final and whether the call is shared with
// others. A good answer also feeds titles_ through remember.
Result<apps::Media> Service::seerr_media(const Context& ctx, const std::shared_ptr<Conn>& c,
                                         std::string_view media_type, int64_t tmdb_id,
                                         MediaWait wait) {
  const std::string key = seerr_key(media_type, tmdb_id);
  if (auto hit = c->media->get(key)) {
    if (hit->ok()) return *hit->media;
    // A person asking now is worth another call: the kept failure may be a
    // page's shorter wait running out.
    if (wait == MediaWait::Page) return fail(*hit->err);
  }
  {
    std::shared_lock lock(mu_);
    // Fails at once when the last check found Seerr down, so pages don't each wait out the limit.
    // It comes after the cache, so a record still fresh is served during an outage. Without
    // checked_at no check has finished, and the call is tried.
    if (c->status.checked_at && !c->status.ok && c->down) return fail(*c->down);
  }
  if (wait == MediaWait::Asked) {
    // On the person's own request, bounded by the app client's time limit
    // of each call (a movie's request has the same), not the pages' flight.
    auto got = c->seerr->lookup(ctx, media_type, tmdb_id);
    if (!got) {
      Error err = late(std::move(got).error(), apps::kAppTimeout);
      // When the caller's own context has ended, the failure says nothing about Seerr. Keeping it
      // would show other people an error for 15 s.
      if (!ctx.done()) c->media->set_for(key, {.err = err}, kMediaErrorFresh);
      return fail(std::move(err));
    }
    c->media->set_for(key, {.media = *got}, kMediaFresh);
    remember(*got);
    return std::move(*got);
  }
  // Pages that want the same title at the same time share one look-up. The connection's row id is
  // in the flight key because the flight, unlike the media cache, belongs to the whole service.
  // The lambda takes its own string for the type and its own pointer to the connection, so it
  // doesn't depend on the caller's view.
  auto loaded = memo::Do<apps::Media>(flight_, ctx, fmt::format("{}/media/{}", c->row.id, key),
                                      [this, c, key, type = std::string(media_type),
                                       tmdb_id](const Context& lc) -> Result<apps::Media> {
                                        CancelSource bounded(lc, kMediaWait);
                                        auto got =
                                            c->seerr->lookup(bounded.context(), type, tmdb_id);
                                        if (!got) {
                                          Error err = late(std::move(got).error(), kMediaWait);
                                          c->media->set_for(key, {.err = err}, kMediaErrorFresh);
                                          return fail(std::move(err));
                                        }
                                        c->media->set_for(key, {.media = *got}, kMediaFresh);
                                        remember(*got);
                                        return std::move(*got);
                                      });
  return loaded;
}

// Forgets the title's record on every connection, so the next read asks Seerr again. A shared lock
// is enough because conns_ itself isn't changed. titles_ is left alone: a request or a deletion
// doesn't change a name, year or poster.
void Service::drop_seerr(std::string_view media_type, int64_t tmdb_id) {
  const std::string key = seerr_key(media_type, tmdb_id);
  std::shared_lock lock(mu_);
  for (const auto& [_, c] : conns_)
    if (c->media) c->media->Delete(key);
}

void Service::remember(const apps::Media& m) {
  // A record without an id or a name is not kept, since info_for would take the blank entry as an
  // answer and not look the title up.
  if (m.id == 0 || m.label().empty()) return;
  titles_.set(seerr_key(m.media_type, m.id),
              {.title = m.label(), .year = year_of(m.date()).value_or(0), .poster = m.poster_path});
}

// Finds a title's name, year and poster for a request. The look-up is made for its side effect, as
// seerr_media fills titles_ on a fresh answer. If it fails, the result is blank and the request is
// still listed, only without its title.
Service::SeerrTitle Service::info_for(const Context& ctx, const std::shared_ptr<Conn>& c,
                                      std::string_view media_type, int64_t tmdb_id) {
  const std::string key = seerr_key(media_type, tmdb_id);
  if (auto t = titles_.get(key)) return *t;
  (void)seerr_media(ctx, c, media_type, tmdb_id);
  return titles_.get(key).value_or(SeerrTitle{});
}

RequestState Service::seerr_state(const Context& ctx, int64_t seerr_user,
                                  std::string_view media_type, int64_t tmdb_id,
                                  const apps::MediaRequest& r) const {
  RequestState s{.id = r.id,
                 .status = shown_status(r.status),
                 .seasons = r.season_numbers(),
                 .created_at = r.created_at.value_or(Time{})};
  if (r.requested_by) {
    s.requested_by = r.requested_by->display_name;
    // An id below 1 matches no one, even if a requester carries the same number.
    s.mine = seerr_user >= 1 && r.requested_by->id == seerr_user;
  }
  // The server's own library overrides Seerr's open states: an approved request whose seasons are
  // already held is shown as available. If the library can't be read, Seerr's status stands.
  // Declined and failed requests are left as they are.
  if (s.status == "pending" || s.status == "approved") {
    auto held = in_library(ctx, media_type, tmdb_id, s.seasons);
    if (held && *held) s.status = "available";
  }
  return s;
}

// Joins one Seerr request with its title, the library's own movie or show id, and its download.
// Each part is optional: whatever can't be found is left unset, and the request is returned all
// the same.
Request Service::seerr_request(const Context& ctx, const std::shared_ptr<Conn>& c,
                               int64_t seerr_user, std::string_view media_type, int64_t tmdb_id,
                               const apps::MediaRequest& r) {
  const SeerrTitle t = info_for(ctx, c, media_type, tmdb_id);
  const RequestState s = seerr_state(ctx, seerr_user, media_type, tmdb_id, r);
  Request out{.id = s.id,
              .status = s.status,
              .requested_by = s.requested_by,
              .mine = s.mine,
              .seasons = s.seasons,
              .created_at = s.created_at,
              .media_type = std::string(media_type),
              .tmdb_id = tmdb_id,
              .title = t.title,
              .year = t.year,
              .poster_path = t.poster};
  if (media_type == "movie") {
    if (auto m = deps_.queries.get<db::RequestQueries>().get_library_movie_by_tmdb(ctx, tmdb_id))
      out.movie_id = m->id;
  } else if (auto sh =
                 deps_.queries.get<db::RequestQueries>().get_library_show_by_tmdb(ctx, tmdb_id)) {
    out.show_id = sh->id;
  }
  // Tests the status after the library check, so a request already shown as available costs no
  // further look-up for a download.
  if (out.status == "approved" && r.media) {
    // The record a request carries has no download entries of its own;
    // the title's cached record does.
    auto m = seerr_media(ctx, c, media_type, tmdb_id);
    if (m && m->media_info) {
      for (const auto& d : m->media_info->download_status) {
        // A show's record lists downloads for all its seasons. A request for seasons 2 and 3 skips
        // an entry for season 1, while an entry that names no episode is accepted. The first match
        // is the one shown.
        const bool ours = media_type != "tv" || !d.episode ||
                          std::find(out.seasons.begin(), out.seasons.end(),
                                    d.episode->season_number) != out.seasons.end();
        if (ours) {
          out.download = download_from_seerr(d);
          break;
        }
      }
    }
  }
  return out;
}

// Makes a request as the person's linked Seerr user. The checks that need no call to Seerr, on the
// link and on an empty season list, come first, then the season and library checks, and only then
// is the request sent. Cached records are dropped before the new request is turned into the
// server's own shape.
Result<Asked> Service::ask_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                                 const Person& person, std::string_view media_type, int64_t tmdb_id,
                                 std::vector<int64_t> seasons) {
  const SeerrLink link = seerr_user_of(ctx, *c, person);
  if (!link.linked)
    return fail(refused(403,
                        "Your account isn't linked to a Seerr user, so you can't request yet. An "
                        "admin can link it under Settings → Users."));
  if (media_type != "tv") seasons.clear();
  if (media_type == "tv" && seasons.empty())
    return fail(Error::invalid("pick at least one season"));
  // Sorting first is what lets unique drop every repeat: 3, 1, 3 becomes 1, 3.
  std::sort(seasons.begin(), seasons.end());
  seasons.erase(std::unique(seasons.begin(), seasons.end()), seasons.end());
  if (media_type == "tv") {
    // Seerr takes a request for any season number: one the show does not
    // have is refused here, as without Seerr.
    auto show = seerr_media(ctx, c, media_type, tmdb_id, MediaWait::Asked);
    if (!show) {
      if (apps::status_of(show.error()) == 404)
        return fail(Error::invalid("Seerr has no such item"));
      return fail(std::move(show).error());
    }
    for (int64_t s : seasons) {
      const bool listed =
          std::any_of(show->seasons.begin(), show->seasons.end(),
                      [&](const apps::SeerrSeason& x) { return x.season_number == s; });
      if (!listed)
        return fail(Error::invalid(fmt::format("{} has no season {}", show->label(), s)));
    }
  }
  if (TRY(in_library(ctx, media_type, tmdb_id, seasons)))
    return fail(Error::invalid("it's in your library already"));
  auto made = c->seerr->request(ctx, link.id, media_type, tmdb_id, seasons);
  // Dropped whether or not the request was made: a refusal can mean that the cached record is
  // behind Seerr's. It must also come before seerr_request, which reads the title's record again
  // when the request was approved at once.
  drop_seerr(media_type, tmdb_id);
  if (!made) return fail(seerr_refusal(made.error()));
  Request shown = seerr_request(ctx, c, link.id, media_type, tmdb_id, *made);
  announce(shown.id, person.id, shown.status);
  return Asked{.created = true, .request = std::move(shown)};
}

// Lists the linked person's requests; an unlinked account gets an empty list, not an error. Titles
// are loaded in parallel beforehand, so the second loop, which runs one request at a time, mostly
// finds them in titles_.
Result<std::vector<Request>> Service::mine_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                                                 const Person& person) {
  std::vector<Request> out;
  const SeerrLink link = seerr_user_of(ctx, *c, person);
  if (!link.linked) return out;
  const auto requests = TRY(c->seerr->user_requests(ctx, link.id, kSeerrMine));
  // Titles first, at most four looked up at a time.
  std::vector<std::pair<std::string, int64_t>> wanted;
  for (const auto& r : requests)
    if (r.media) wanted.emplace_back(r.media->media_type, r.media->tmdb_id);
  for (size_t at = 0; at < wanted.size(); at += kTitleTasks) {
    // Ten titles run as groups of 4, 4 and 2. The tasks refer to this function's locals, so each
    // group has to be joined before the loop moves on.
    TaskSet tasks;
    for (size_t i = at; i < std::min(wanted.size(), at + kTitleTasks); ++i)
      tasks.spawn([&, i] { (void)info_for(ctx, c, wanted[i].first, wanted[i].second); });
    tasks.join();
  }
  for (const auto& r : requests) {
    if (!r.media || r.is4k) continue;
    out.push_back(seerr_request(ctx, c, link.id, r.media->media_type, r.media->tmdb_id, r));
  }
  return out;
}

// Withdraws a request as the person's own Seerr user, which leaves it to Seerr to decide whether
// they may. An unlinked account gets the same "not found" as an unknown request.
Status Service::cancel_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                             const Person& person, int64_t id) {
  const SeerrLink link = seerr_user_of(ctx, *c, person);
  if (!link.linked) return fail(Error(kNotFound));
  auto st = c->seerr->delete_request(ctx, link.id, id);
  if (!st) {
    const int status = apps::status_of(st.error());
    if (status == 401 || status == 403)
      return fail(Error::invalid("only a request that is waiting can be cancelled"));
    if (status == 404) return fail(Error(kNotFound));
    return st;
  }
  // Only the request's id is known here, not its title, so a single key can't be dropped and the
  // connection's whole media cache is cleared.
  c->media->clear();
  announce(id, person.id, "cancelled");
  return ok();
}

// A failed look-up gives an empty list and a debug line, so the title's page still opens when
// Seerr doesn't answer.
std::vector<RequestState> Service::seerr_for_media(const Context& ctx,
                                                   const std::shared_ptr<Conn>& c,
                                                   const Person& person,
                                                   std::string_view media_type, int64_t tmdb_id) {
  auto m = seerr_media(ctx, c, media_type, tmdb_id);
  if (!m) {
    deps_.log.debug("seerr lookup", {{"tmdb", tmdb_id}, {"err", m.error().message()}});
    return {};
  }
  return found(ctx, *m, seerr_user_of(ctx, *c, person).id).requests;
}

// Turns a Seerr record into the server's shape and works out which seasons can still be asked for.
// A season is taken if an open request names it or if Seerr's own season status says so. A title
// Seerr has no record of has no media_info, so it gets no requests and all its seasons are open.
SeerrFound Service::found(const Context& ctx, const apps::Media& m, int64_t seerr_user) const {
  SeerrFound out{.media_type = m.media_type,
                 .tmdb_id = m.id,
                 .title = m.label(),
                 .year = year_of(m.date()).value_or(0),
                 .overview = m.overview,
                 .poster_path = m.poster_path};
  std::vector<int64_t> marked;
  if (m.media_info) {
    const apps::MediaInfo& info = *m.media_info;
    out.status = info.status;
    for (const auto& r : info.requests) {
      if (r.is4k) continue;
      RequestState s = seerr_state(ctx, seerr_user, m.media_type, m.id, r);
      // Declined and failed requests leave their seasons open. With a pending request for seasons
      // 1 and 2 and a taken status on season 4, marked holds 1, 2, 4 and season 3 can be picked.
      if (s.status == "pending" || s.status == "approved")
        marked.insert(marked.end(), s.seasons.begin(), s.seasons.end());
      out.requests.push_back(std::move(s));
    }
    // Newest first. A request without a creation time carries the default Time, and equal times
    // keep Seerr's order.
    std::stable_sort(
        out.requests.begin(), out.requests.end(),
        [](const RequestState& a, const RequestState& b) { return a.created_at > b.created_at; });
    for (const auto& s : info.seasons)
      if (taken(s.status)) marked.push_back(s.season_number);
    if (!info.download_status.empty()) out.download = download_from_seerr(info.download_status[0]);
  }
  for (const auto& s : m.seasons)
    out.seasons.push_back(
        {.number = s.season_number,
         .name = s.name,
         .episode_count = s.episode_count,
         .air_date = s.air_date,
         .taken = std::find(marked.begin(), marked.end(), s.season_number) != marked.end()});
  return out;
}

Result<std::vector<SeerrFound>> Service::seerr_search(const Context& ctx, const Person& person,
                                                      std::string_view query) {
  auto c = seerr_conn();
  if (!c) return fail(Error::invalid("Seerr isn't connected"));
  const int64_t user = seerr_user_of(ctx, *c, person).id;
  std::vector<SeerrFound> out;
  for (const auto& m : TRY(c->seerr->search(ctx, query))) {
    // Keeps each hit's name and poster, so that a request made from the results can be shown
    // without another look-up for its title.
    remember(m);
    out.push_back(found(ctx, m, user));
  }
  return out;
}

Result<SeerrFound> Service::seerr_lookup(const Context& ctx, const Person& person,
                                         std::string_view media_type, int64_t tmdb_id) {
  auto c = seerr_conn();
  if (!c) return fail(Error::invalid("Seerr isn't connected"));
  // The person is waiting for this one title, so the longer wait applies and a failure kept from a
  // page's 2 s look-up is not repeated to them.
  auto m = seerr_media(ctx, c, media_type, tmdb_id, MediaWait::Asked);
  if (!m) {
    if (apps::status_of(m.error()) == 404) return fail(Error(kNotFound));
    return fail(std::move(m).error());
  }
  return found(ctx, *m, seerr_user_of(ctx, *c, person).id);
}

// Files a problem as a Seerr issue in the person's name. No value means that no issue was made,
// whatever the reason: no link, no such item, no record in Seerr or a refused call. Only the
// refused call is logged as a warning.
std::optional<Problem> Service::report_seerr(const Context& ctx, const std::shared_ptr<Conn>& c,
                                             const Person& person, std::string_view item_type,
                                             int64_t item_id, std::string_view kind,
                                             std::string_view note, std::string_view details) {
  const SeerrLink link = seerr_user_of(ctx, *c, person);
  if (!link.linked) return std::nullopt;
  const Statements& q = deps_.queries;
  // A movie leaves season and number at 0; an episode sets both, and takes its TMDB id from the
  // show, not from the episode.
  int64_t tmdb = 0, season = 0, number = 0;
  if (item_type == "movie") {
    auto m = q.get<db::TitleQueries>().get_movie(ctx, item_id);
    if (!m) return std::nullopt;
    tmdb = m->tmdb_id;
  } else {
    auto e = q.get<db::TitleQueries>().get_episode(ctx, item_id);
    if (!e) return std::nullopt;
    auto sh = q.get<db::TitleQueries>().get_show(ctx, e->show_id);
    auto se = q.get<db::TitleQueries>().get_season(ctx, e->season_id);
    if (!sh || !se) return std::nullopt;
    tmdb = sh->tmdb_id;
    season = se->number;
    number = e->number;
  }
  auto m = seerr_media(ctx, c, item_type == "movie" ? "movie" : "tv", tmdb);
  // An issue hangs on Seerr's own media id, not on the TMDB id, so a title that Seerr merely knows
  // from a search can't have one.
  if (!m || !m->media_info || m->media_info->id == 0) return std::nullopt;
  const int64_t type = kind == "video" ? 1 : kind == "audio" ? 2 : kind == "subtitles" ? 3 : 4;
  auto issue = c->seerr->create_issue(ctx, link.id, m->media_info->id, type,
                                      issue_message(kind, note, details), season, number);
  if (!issue) {
    deps_.log.warn(
        "seerr issue",
        {{"item", std::string(item_type)}, {"id", item_id}, {"err", issue.error().message()}});
    return std::nullopt;
  }
  // The issue exists by now, so nothing below may fail the report: a missing account leaves the
  // reporter's name blank, and a missing title leaves those fields unset.
  Problem p{.reported_by = q.get<db::UserQueries>().get_user(ctx, person.id) ? person.name : "",
            .item_type = std::string(item_type),
            .item_id = item_id,
            .kind = std::string(kind),
            .note = std::string(trim(note)),
            .details = std::string(details),
            .created_at = deps_.clock.now(),
            .seerr_issue_id = *issue};
  if (auto t = title_of(ctx, item_type, item_id)) {
    p.title = std::move(t->title);
    p.show_id = t->show_id;
    p.season = t->season;
  }
  return p;
}

// Clears Seerr's record after a title was deleted. Having no Seerr, no such title or no record all
// count as done, so a repeated call succeeds.
Status Service::seerr_forget(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                             const std::vector<int64_t>& seasons) {
  auto c = seerr_conn();
  if (!c) return ok();
  drop_seerr(media_type, tmdb_id);
  // Asks Seerr directly and not through seerr_media, since the media id used for the deletion must
  // be current and a page's cached failure must not stop it.
  auto m = c->seerr->lookup(ctx, media_type, tmdb_id);
  if (!m) {
    if (apps::status_of(m.error()) == 404) return ok();
    return fail(std::move(m).error().wrap("seerr"));
  }
  if (!m->media_info || m->media_info->id == 0) return ok();
  if (auto st = c->seerr->delete_media(ctx, m->media_info->id);
      !st && apps::status_of(st.error()) != 404)
    return fail(std::move(st).error().wrap("seerr"));
  deps_.log.info("seerr record cleared", {{"type", std::string(media_type)},
                                          {"tmdb", tmdb_id},
                                          {"seasons", fmt::format("{}", fmt::join(seasons, ","))}});
  // The record deleted above covers the whole show, even when only some seasons were removed, so
  // Seerr is told to scan Sonarr again. An empty list of seasons skips the scan.
  if (media_type == "tv" && !seasons.empty()) {
    if (auto st = c->seerr->run_job(ctx, "sonarr-scan"); !st)
      return fail(std::move(st).error().wrap("seerr"));
  }
  return ok();
}

}  // namespace vc::integrations
