/*
 * Registers the HTTP routes for match changes, the server's checks, evidence, TMDB episodes and
 * Find matches runs. Each handler first asks the matching service whether it is usable, then
 * validates what the field rules can't, calls one or two service methods, and turns the result
 * into an API record. Errors pass through small mappers that pick the HTTP status, so the service
 * itself needs no knowledge of HTTP. The handlers keep pointers to the service and the library
 * queries, not copies, so both must outlive the Api they are registered on.
 */
#include "api/ai/matching_routes.h"

#include <fmt/format.h>

#include <charconv>

#include "api/ai/matching_records.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "db/errors.h"
#include "db/queries.h"
#include "matching/service.h"

namespace vc::api {
namespace {

// Begins with a space because matching_op appends it directly to a description that ends in a full
// stop.
constexpr std::string_view kLevel = " From API level 44.";
// Counts the ids as sent, repeats included, because id_list doesn't remove duplicates.
constexpr size_t kMaxEvidenceFiles = 500;

// Gives all these routes the same shape: the matching tag, "(admin)" after the summary and the API
// level after the description. The errors passed in are the statuses documented for the route, so
// they have to be kept in step with what its handler returns.
Operation matching_op(std::string_view method, std::string_view path, std::string_view id,
                      std::string_view summary, std::string_view description,
                      std::vector<int> errors) {
  return admin_op({.method = std::string(method),
                   .path = std::string(path),
                   .id = std::string(id),
                   .summary = fmt::format("{} (admin)", summary),
                   .description = fmt::format("{}{}", description, kLevel),
                   .tags = {"matching"},
                   // A library's listings are polled, as its other pages are.
                   .etag = method == "GET" && path.starts_with("/api/libraries/"),
                   .errors = std::move(errors)});
}

// Maps the service's refusals: its not-found error becomes 404, and a conflict becomes 409 with
// the conflict's own words, which the client sees. Anything else goes through unchanged, so a
// status that an error already carries is kept.
Error matching_err(Error err) {
  if (err.is(matching::kErrNotFound)) return problem(404, "not found");
  if (const auto* c = matching::conflict_of(err)) return problem(409, c->words);
  return err;
}

// For errors of get_library alone: no row means the id in the path names no library. Other
// database errors are passed on as they are and don't turn into a 404.
Error library_err(Error err) {
  if (err.is(db::kNoRows)) return problem(404, "library not found");
  return err;
}

// Copies a service change into the record the API promises, so the service's type can change
// without changing the JSON. Designated initializers must follow the order in which MatchChange
// declares its members.
MatchChange change_out(const matching::Change& c) {
  return {
      .id = c.id,
      .library_id = c.library_id,
      .at = c.at,
      .by = {.kind = c.by.kind, .user_id = c.by.user_id, .name = c.by.name, .whose = c.by.whose},
      .run_id = c.run_id,
      .subject = c.subject,
      .files = c.files,
      .file_ids = c.file_ids,
      .before = c.before,
      .after = c.after,
      .marks_moved = c.marks_moved,
      .undone_at = c.undone_at,
      .undone_by = c.undone_by,
      .can_undo = c.can_undo,
      .undo_blocked = c.undo_blocked};
}

// Both lists go through change_out, so a skipped change looks just like one in the change list,
// with its undo_blocked reason. The service's marks is called marks_moved here.
MatchUndo undo_out(const matching::UndoResult& r) {
  MatchUndo out{.files = r.files, .marks_moved = r.marks};
  for (const auto& c : r.changes) out.changes.push_back(change_out(c));
  for (const auto& c : r.skipped) out.skipped.push_back(change_out(c));
  return out;
}

// Turns "Show\S01\a.mkv" into "Show/S01/a.mkv", so clients see one separator on every platform.
// Takes the string by value, so the service's own path is left untouched.
std::string slashed(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// running is a parameter and not read from the page, because the route that starts the checks has
// to say true whatever the page reports at that instant.
MatchCheckList checks_out(const matching::CheckPage& p, bool running) {
  MatchCheckList out{.total = p.total, .checked_at = p.checked_at, .running = running};
  for (const auto& f : p.files) {
    MatchCheckFile file{.file_id = f.file_id,
                        .relative_path = slashed(f.relative_path),
                        .matched = f.matched,
                        .duration_ms = f.duration_ms,
                        .file_date = f.file_date};
    // By position: the check first, then its words.
    for (const auto& x : f.failures) file.failures.push_back({x.check, x.words});
    // file is not used after this, so its strings and failures are moved, not copied.
    out.items.push_back(std::move(file));
  }
  return out;
}

// Files are rebuilt member by member to normalise their paths, while candidates are copied over
// whole.
MatchEvidence evidence_out(const matching::Evidence& e) {
  MatchEvidence out{.candidates = e.candidates};
  for (const auto& f : e.files) {
    EvidenceFile file{.id = f.id,
                      .relative_path = slashed(f.relative_path),
                      .name = f.name,
                      .file_date = f.file_date,
                      .added_at = f.added_at,
                      .duration_ms = f.duration_ms,
                      .size = f.size,
                      .parsed = {.title = f.parsed.title,
                                 .year = f.parsed.year,
                                 .season = f.parsed.season,
                                 .episodes = f.parsed.episodes,
                                 .episode_title = f.parsed.episode_title,
                                 .air_date = f.parsed.air_date},
                      .match_status = f.match_status,
                      .locked = f.locked,
                      .matched = f.matched};
    out.files.push_back(std::move(file));
  }
  // By position, so these braces depend on the member order of EvidenceNeighbour, and the next
  // line on that of EvidenceSuggestion.
  for (const auto& n : e.neighbours) out.neighbours.push_back({n.folder, n.files, n.matched});
  for (const auto& s : e.suggestions) out.suggestions.push_back({s.source, s.words, s.target});
  return out;
}

// The ids of a comma-separated list; nothing for text that is not one.
std::optional<std::vector<int64_t>> id_list(std::string_view text) {
  // Stays empty for empty text, which is a valid answer and differs from nullopt: the caller tells
  // "no ids given" from "not a list" by it. "3, 7,,9" gives 3, 7 and 9; order and repeats are
  // kept.
  std::vector<int64_t> ids;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // With no comma left, comma is npos and substr takes all the remaining text, which makes this
    // the last part.
    std::string_view part = text.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // An empty part, as in "3,,7" or after a trailing comma, is skipped and not treated as an
    // error.
    if (!part.empty()) {
      int64_t id = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
      // All three tests are needed. ec catches text with no number and values too large for
      // int64_t; p catches trailing characters, as in "3x" or "3 7", where parsing stops early;
      // and the last refuses 0 and negative ids. One bad part rejects the whole list.
      if (ec != std::errc() || p != part.data() + part.size() || id < 1) return std::nullopt;
      ids.push_back(id);
    }
    // Must come before remove_prefix, since npos + 1 wraps round to 0, nothing would be removed
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// A feature the admin can't use is 403 ai-unavailable; the tool's own
// refusals as matching_err.
Error run_err(Error err) {
  // AI errors are tried first. err is not moved into ai_outcome, because it is still needed below
  // if no refusal comes back.
  if (ai::error_of(err)) {
    auto out = ai_outcome(err);
    // ai_outcome gives a Result: its error is the answer to send. If it holds a value instead, the
    // original error goes on to matching_err.
    if (!out) return std::move(out).error();
  }
  return matching_err(std::move(err));
}

}  // namespace

// Makes the callback through which a run's progress reaches the event bus. The pointer is
// captured, so the bus must outlive the returned function.
std::function<void(int64_t, int64_t)> match_run_publisher(events::Bus* bus) {
  return [bus](int64_t library_id, int64_t run_id) {
    // A null bus is allowed and makes the callback do nothing, so callers needn't check for one.
    if (!bus) return;
    bus->publish(events::kMatchRunChanged,
                 json::to_value(MatchRunChanged{.library_id = library_id, .run_id = run_id}),
                 events::Audience{});
  };
}

void register_matching(Api& api, const AiDeps& d) {
  // Taken as plain pointers so that each handler can copy them cheaply. d itself is not captured,
  // so only what it refers to has to live on.
  matching::FindMatches* svc = &d.matching;
  const db::LibraryQueries* q = &d.queries.get<db::LibraryQueries>();

  api.op<ListMatchChangesInput, MatchChangeList>(
      matching_op("GET", "/api/libraries/{id}/match-changes", "listMatchChanges",
                  "Every change to what a library's files are matched to",
                  "Whoever made it: a person by hand, a person applying an AI proposal, or the "
                  "server after a scan or by a remembered rule. Newest first. Uses no AI.",
                  {404, 422, 503}),
      [svc, q](Call& call, const ListMatchChangesInput& in) -> Result<MatchChangeList> {
        // Comes first in every handler, so a server without matching answers with that reason
        // before any complaint about the request.
        TRY(svc->usable());
        int64_t offset = 0;
        // No cursor means the first page, at offset 0. Otherwise the cursor is the offset as text:
        // "50" resumes after the first fifty changes.
        if (!in.cursor.empty()) {
          auto [p, ec] =
              std::from_chars(in.cursor.data(), in.cursor.data() + in.cursor.size(), offset);
          // Refuses text that isn't wholly a number, such as "50x", one too large for int64_t, and
          // a negative one. Without the test on p, "50x" would quietly be read as 50.
          if (ec != std::errc() || p != in.cursor.data() + in.cursor.size() || offset < 0)
            return fail(problem(422, "cursor is not one this list gave"));
        }
        // Looked up for its error alone; the row is not used. It makes an unknown library a 404
        // and not an empty list.
        auto lib = q->get_library(call.ctx(), in.id);
        if (!lib) return fail(library_err(std::move(lib).error()));
        auto page = svc->changes(call.ctx(), in.id, offset, in.limit);
        if (!page) return fail(matching_err(std::move(page).error()));
        MatchChangeList out{.total = page->total};
        for (const auto& c : page->changes) out.items.push_back(change_out(c));
        // These are the runs the service put on this page, summarised beside the changes and not
        // counted in total by this code.
        for (const auto& r : page->runs)
          out.runs.push_back({.id = r.id,
                              .applied_at = r.applied_at,
                              .by = r.by,
                              .whose = r.whose,
                              .proposals = r.proposals,
                              .files = r.files,
                              .marks_files = r.marks_files,
                              .undone_at = r.undone_at,
                              .can_undo = r.can_undo});
        // next is 0 when there is no further page, and 0 is never a next offset, so the cursor is
        // left empty and dropped from the JSON.
        if (page->next > 0) out.next_cursor = std::to_string(page->next);
        return out;
      });

  api.op<MatchIdInput, MatchUndo>(
      matching_op("POST", "/api/match-changes/{id}/undo", "undoMatchChange",
                  "Undo one match change",
                  "Puts the files, and the watched marks that moved with them, back as they "
                  "were, through the matcher's own paths; the undo is a change of its own in the "
                  "record. 409, with the reason in its words and nothing changed, when something "
                  "since stands in the way, such as an episode given a newer file; 404 for no "
                  "such change.",
                  {404, 409, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchUndo> {
        TRY(svc->usable());
        // The acting admin is passed on because an undo is itself recorded as a change. If no user
        // can be found, TRY returns that error and nothing is undone.
        const auth::User who = TRY(current_user(call.ctx()));
        auto r = svc->undo_change(call.ctx(), in.id, who);
        // A change that something stands in the way of comes back as a conflict, and its words
        // become the text of the 409.
        if (!r) return fail(matching_err(std::move(r).error()));
        return undo_out(*r);
      });

  api.op<MatchIdInput, MatchUndo>(
      matching_op("POST", "/api/match-runs/{id}/undo", "undoMatchRun",
                  "Undo every change a Find matches run made",
                  "Each of the run's changes that can be undone is; the others come back in "
                  "skipped with the reason. 404 for no such run.",
                  {404, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchUndo> {
        TRY(svc->usable());
        const auth::User who = TRY(current_user(call.ctx()));
        // Unlike a single undo, a change that can't be undone is no error here: it arrives in the
        // result's skipped list, so the answer can be a success with some changes left standing.
        auto r = svc->undo_run(call.ctx(), in.id, who);
        if (!r) return fail(matching_err(std::move(r).error()));
        return undo_out(*r);
      });

  api.op<ListMatchChecksInput, MatchCheckList>(
      matching_op("GET", "/api/libraries/{id}/match-checks", "listMatchChecks",
                  "Matched files that fail the server's own checks",
                  "The server compares each matched file that no person matched or accepted "
                  "with what it is matched to: the episode title in its name, its date against "
                  "the air date, its length against TMDB's running time. Those that fail one are "
                  "listed with the reason. Uses no AI.",
                  {404, 503}),
      [svc](Call& call, const ListMatchChecksInput& in) -> Result<MatchCheckList> {
        TRY(svc->usable());
        // The service takes the offset before the limit. Both are int64_t, so exchanging them
        // would compile.
        auto page = svc->checks(call.ctx(), in.id, in.offset, in.limit);
        if (!page) return fail(matching_err(std::move(page).error()));
        // Here running is the service's own word, unlike in runMatchChecks below.
        return checks_out(*page, page->running);
      });

  api.op<MatchIdInput, MatchCheckList>(
      matching_op("POST", "/api/libraries/{id}/match-checks", "runMatchChecks",
                  "Run the server's checks over a library's matched files again",
                  "They also run after a scan that changed something. Replies at once with "
                  "running true; library.changed follows when the list has changed.",
                  {404, 503}),
      [svc, q](Call& call, const MatchIdInput& in) -> Result<MatchCheckList> {
        TRY(svc->usable());
        // run_checks returns nothing, so an unknown library has to be caught here, before the
        // call.
        auto lib = q->get_library(call.ctx(), in.id);
        if (!lib) return fail(library_err(std::move(lib).error()));
        svc->run_checks(in.id);
        // The first page as it is at this moment, which may still be the result of the checks
        // before. 0 and 100 match the defaults of ListMatchChecksInput.
        auto page = svc->checks(call.ctx(), in.id, 0, 100);
        if (!page) return fail(matching_err(std::move(page).error()));
        // true is given outright, so that the client waits for the event even if the page doesn't
        // yet report the checks as running.
        return checks_out(*page, true);
      });

  api.op<MatchIdInput, NoBody>(
      matching_op("POST", "/api/files/{id}/match/accept", "acceptFileMatch",
                  "Say a matched file's match is right",
                  "Keeps the match and stops the checks listing the file, until it is matched "
                  "again. 404 for no such file; 409 for one that isn't matched.",
                  {404, 409, 503}),
      [svc, bus = d.bus](Call& call, const MatchIdInput& in) -> Result<NoBody> {
        TRY(svc->usable());
        // lib is the id of the library the file belongs to, not a row; the request names only the
        // file.
        auto lib = svc->accept(call.ctx(), in.id);
        if (!lib) return fail(matching_err(std::move(lib).error()));
        // Published only once the accept has succeeded, so that clients fetch the library's lists
        // again. The key is spelled out in camel case because this object is built by hand and not
        // from a described record.
        if (bus) bus->publish(events::kLibraryChanged, json::object{{"libraryId", *lib}});
        return NoBody{};
      });

  api.op<MatchEvidenceInput, MatchEvidence>(
      matching_op("GET", "/api/libraries/{id}/evidence", "getMatchEvidence",
                  "What a match for a file or a folder is judged on",
                  "For the files asked for: each one's name, dates, length and what the server "
                  "read from its name; what the files beside them are matched to; the server's "
                  "own suggestions with where each came from; and TMDB's candidates. Give fileId "
                  "or folder. Uses no AI: it is what Find matches sends, and what a person "
                  "matching by hand wants to see.",
                  {404, 422, 503}),
      [svc, q](Call& call, const MatchEvidenceInput& in) -> Result<MatchEvidence> {
        TRY(svc->usable());
        // Three outcomes: nullopt is malformed text, an empty list means no ids were given, and
        // anything else goes on to the size test.
        auto ids = id_list(in.file_id);
        if (!ids) return fail(problem(422, "fileId is not a list of ids"));
        // Text such as "," also ends here when there is no folder, because it parses to an empty
        // list.
        if (ids->empty() && in.folder.empty()) return fail(problem(422, "give fileId or folder"));
        // Tested before the database or the service is asked. The limit covers listed ids alone; a
        // folder's files are not counted here.
        if (ids->size() > kMaxEvidenceFiles)
          return fail(problem(422, fmt::format("at most {} files at once", kMaxEvidenceFiles)));
        auto lib = q->get_library(call.ctx(), in.id);
        if (!lib) return fail(library_err(std::move(lib).error()));
        // Both are passed on, so a request may give ids and a folder together.
        auto ev = svc->evidence_for(call.ctx(), in.id, *ids, in.folder);
        if (!ev) return fail(matching_err(std::move(ev).error()));
        return evidence_out(*ev);
      });

  api.op<TMDBShowInput, TMDBShowEpisodes>(
      matching_op("GET", "/api/tmdb/shows/{tmdbId}/episodes", "getTMDBShowEpisodes",
                  "A TMDB show's seasons and episodes, specials included",
                  "Every episode's title, air date and running time, for a show whether or not "
                  "the library has it. 404 when TMDB has no such show; 502 when TMDB can't be "
                  "asked.",
                  {404, 502, 503}),
      [svc](Call& call, const TMDBShowInput& in) -> Result<TMDBShowEpisodes> {
        TRY(svc->usable());
        // Asked before the call so that a missing key is a 503 about this server's setup, and not
        // the 502 that means TMDB itself failed.
        if (!svc->tmdb_ready()) return fail(unavailable("TMDB API key not configured"));
        auto show = svc->tmdb_show_episodes(call.ctx(), in.tmdb_id);
        // Doesn't use matching_err: here not-found is about TMDB and not the library, and every
        // other error is a 502.
        if (!show) {
          if (show.error().is(matching::kErrNotFound))
            return fail(problem(404, "TMDB has no such show"));
          // The TMDB client's own text, which never carries the address or its key.
          return fail(problem(502, "TMDB could not be asked: " + show.error().message()));
        }
        TMDBShowEpisodes out{.tmdb_id = show->tmdb_id, .title = show->title, .year = show->year};
        // Seasons and episodes keep the order the service gave them; nothing is sorted or
        // filtered, specials included.
        for (const auto& s : show->seasons) {
          TMDBSeason season{.number = s.number, .name = s.name, .air_date = s.air_date};
          for (const auto& e : s.episodes)
            season.episodes.push_back({e.number, e.title, e.air_date, e.runtime_min});
          out.seasons.push_back(std::move(season));
        }
        return out;
      });

  // ---- runs and proposals ----

  api.op<FindMatchesScopeInput, FindMatchesEstimate>(
      matching_op("POST", "/api/libraries/{id}/find-matches/estimate", "estimateFindMatches",
                  "What a Find matches run would send and about what it would cost",
                  "Sends nothing. 403 ai-unavailable while the acting admin has no Fix matches.",
                  {403, 404, 409, 503}),
      [svc](Call& call, const FindMatchesScopeInput& in) -> Result<FindMatchesEstimate> {
        TRY(svc->usable());
        // The person is needed even for an estimate, because whether the feature can be used
        // depends on who asks.
        const AiAsker who = TRY(ai_person(call.ctx()));
        // The service takes a span and not an optional, so an absent list is handed over as an
        // empty one.
        const std::vector<int64_t> ids = in.body.file_ids.value_or(std::vector<int64_t>{});
        auto e = svc->estimate_run(call.ctx(), in.id, in.body.scope, ids,
                                   {.id = who.user_id, .admin = who.admin});
        // run_err and not matching_err, because the service may refuse for an AI reason, which
        // needs its own 403.
        if (!e) return fail(run_err(std::move(e).error()));
        return std::move(*e);
      });

  api.op<FindMatchesScopeInput, MatchRun>(
      matching_op("POST", "/api/libraries/{id}/find-matches", "startFindMatches",
                  "Start a Find matches run",
                  "Works through the files group by group in the background, on the acting "
                  "admin's own key if they have one, else the server's, and proposes a match for "
                  "each with its reason. Nothing in the library changes while it runs or when it "
                  "ends. One run a library at a time: 409 while one runs. Starting a new run "
                  "discards the open proposals of the one before. 403 ai-unavailable while the "
                  "acting admin has no Fix matches. Sends match.run.changed to admins as it "
                  "moves on.",
                  {403, 404, 409, 503}),
      [svc](Call& call, const FindMatchesScopeInput& in) -> Result<MatchRun> {
        TRY(svc->usable());
        // Two views of the same admin: by is the user the run is recorded under, and who is the
        // identity the AI side judges. Both are settled before anything starts.
        const auth::User by = TRY(current_user(call.ctx()));
        const AiAsker who = TRY(ai_person(call.ctx()));
        const std::vector<int64_t> ids = in.body.file_ids.value_or(std::vector<int64_t>{});
        auto r = svc->start_run(call.ctx(), in.id, in.body.scope, ids, by,
                                {.id = who.user_id, .admin = who.admin});
        // A run already going in this library comes back as a conflict and so as 409; an AI
        // refusal is sorted out first by run_err.
        if (!r) return fail(run_err(std::move(r).error()));
        // The run as it stands just after starting. Its progress comes later, through the event
        // and getFindMatches.
        return std::move(*r);
      });

  api.op<MatchIdInput, FindMatchesState>(
      matching_op("GET", "/api/libraries/{id}/find-matches", "getFindMatches",
                  "A library's Find matches run and its proposals",
                  "The newest run: its progress while it runs, and its proposals with the "
                  "server's checks of each. Works with AI off, when it shows what an earlier run "
                  "left.",
                  {404, 503}),
      [svc, q](Call& call, const MatchIdInput& in) -> Result<FindMatchesState> {
        TRY(svc->usable());
        // Separates two cases that would otherwise look alike: an unknown library is a 404, while
        // a known one without a run is a success.
        auto lib = q->get_library(call.ctx(), in.id);
        if (!lib) return fail(library_err(std::move(lib).error()));
        auto r = svc->latest(call.ctx(), in.id);
        if (!r) return fail(matching_err(std::move(r).error()));
        // *r is itself an optional. When it is empty, run is left out and the client gets an empty
        // object.
        return FindMatchesState{std::move(*r)};
      });

  api.op<MatchIdInput, MatchRun>(
      matching_op("POST", "/api/match-runs/{id}/stop", "stopFindMatches",
                  "Stop a Find matches run after the group in hand",
                  "The group being worked on finishes, so what was paid for isn't lost; the "
                  "proposals made so far stay. 409 for a run that isn't running.",
                  {404, 409, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchRun> {
        TRY(svc->usable());
        // Replies without waiting in this handler for the group in hand, so the state sent back is
        // whatever the service reports, possibly still stopping.
        auto r = svc->stop(call.ctx(), in.id);
        if (!r) return fail(matching_err(std::move(r).error()));
        return std::move(*r);
      });

  api.op<ApplyProposalInput, MatchApplied>(
      matching_op("POST", "/api/match-proposals/{id}/apply", "applyMatchProposal",
                  "Apply one proposal",
                  "The server checks the proposal again against the files as they are now, then "
                  "matches them through the matcher's own paths, as a match change that can be "
                  "undone. A proposal that needs a look is applied only with anyway. 409 for one "
                  "already applied or dismissed, for one that needs a look without anyway, and "
                  "for one whose files changed since it was made.",
                  {404, 409, 503}),
      [svc](Call& call, const ApplyProposalInput& in) -> Result<MatchApplied> {
        TRY(svc->usable());
        const auth::User by = TRY(current_user(call.ctx()));
        // True only when a body was sent and its anyway is true. No body, an empty body and an
        // explicit false all give false, so applying a proposal that needs a look takes a
        // deliberate request.
        auto r = svc->apply(call.ctx(), in.id, in.body && in.body->anyway.value_or(false), by);
        if (!r) return fail(matching_err(std::move(r).error()));
        return std::move(*r);
      });

  api.op<MatchIdInput, MatchApplied>(
      matching_op("POST", "/api/match-runs/{id}/apply-ready", "applyReadyMatchProposals",
                  "Apply every proposal of a run that is ready",
                  "Each as applyMatchProposal does; those that need a look and those the model "
                  "couldn't tell are left. One that can't be applied any more is listed in "
                  "failed and doesn't stop the rest.",
                  {404, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchApplied> {
        TRY(svc->usable());
        const auth::User by = TRY(current_user(call.ctx()));
        // There is no anyway to pass: proposals that need a look are left for applyMatchProposal,
        // one at a time.
        auto r = svc->apply_ready(call.ctx(), in.id, by);
        // Only a failure of the whole request ends here, such as an unknown run. A single proposal
        // that can't be applied is reported inside a successful answer.
        if (!r) return fail(matching_err(std::move(r).error()));
        return std::move(*r);
      });

  api.op<MatchIdInput, MatchRun>(
      matching_op("POST", "/api/match-proposals/{id}/dismiss", "dismissMatchProposal",
                  "Dismiss one proposal",
                  "Its files stay as they are, on the Unmatched page. 409 for one already "
                  "applied.",
                  {404, 409, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchRun> {
        TRY(svc->usable());
        // The id is a proposal's, but the answer is the whole run it belongs to, so a client can
        // redraw its list from one reply.
        auto r = svc->dismiss(call.ctx(), in.id);
        if (!r) return fail(matching_err(std::move(r).error()));
        return std::move(*r);
      });

  api.op<MatchIdInput, MatchRun>(
      matching_op("POST", "/api/match-runs/{id}/discard", "discardMatchProposals",
                  "Discard a run's open proposals",
                  "Applied ones stay applied, and in the record. 409 while the run still runs: "
                  "stop it first.",
                  {404, 409, 503}),
      [svc](Call& call, const MatchIdInput& in) -> Result<MatchRun> {
        TRY(svc->usable());
        // The id is a run's here, unlike in dismiss. A run that is still going is refused as a
        // conflict, with the service's words in the 409.
        auto r = svc->discard(call.ctx(), in.id);
        if (!r) return fail(matching_err(std::move(r).error()));
        return std::move(*r);
      });
}

}  // namespace vc::api
