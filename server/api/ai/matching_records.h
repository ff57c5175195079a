// The records of the Find matches routes over the change record, the
// server's checks and the evidence.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/ai_outcome.h"
#include "api/frame/ai_status_records.h"
#include "api/frame/schema.h"
#include "base/time.h"
#include "matching/service.h"
#include "matching/targets.h"
#include "metadata/ranking.h"

namespace vc::api {

// Filled by change_out from the service's own record. Only kind is written whatever its value; the
// other members are left out of the JSON when empty.
struct MatchChangeBy {
  std::string kind;
  int64_t user_id = 0;
  std::string name;
  std::string whose;
  // Options name their members by string, so renaming a member means changing it here and in the
  // describe line below as well.
  static constexpr json::FieldOption json_options[] = {
      {"user_id", json::kOmitEmpty}, {"name", json::kOmitEmpty}, {"whose", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchChangeBy, (), (kind, user_id, name, whose))

struct MatchChange {
  int64_t id = 0;
  int64_t library_id = 0;
  Time at;
  MatchChangeBy by;
  // 0 stands for a change that no run made, and is then left out of the JSON.
  int64_t run_id = 0;
  std::string subject;
  int64_t files = 0;
  std::vector<int64_t> file_ids;
  matching::Target before;
  matching::Target after;
  int64_t marks_moved = 0;
  // Empty while the change stands; a client tells an undone change by this field being there.
  std::optional<Time> undone_at;
  std::string undone_by;
  // Written even when false, unlike undo_blocked, which appears only when there is a reason to
  // give.
  bool can_undo = false;
  std::string undo_blocked;
  // before and after are not listed, so both targets are written in every change, whatever they
  // hold.
  static constexpr json::FieldOption json_options[] = {{"run_id", json::kOmitEmpty},
                                                       {"undone_at", json::kOmitEmpty},
                                                       {"undone_by", json::kOmitEmpty},
                                                       {"undo_blocked", json::kOmitEmpty}};
};
// Boost.Describe knows only the members named here. A new member must be added to this list, and
// filled in change_out, before it can appear in an answer.
BOOST_DESCRIBE_STRUCT(MatchChange, (),
                      (id, library_id, at, by, run_id, subject, files, file_ids, before, after,
                       marks_moved, undone_at, undone_by, can_undo, undo_blocked))

struct MatchRunSummary {
  // One run in the change list, copied field by field in the listMatchChanges handler. Only
  // undone_at may be missing from the JSON.
  int64_t id = 0;
  Time applied_at;
  std::string by;
  std::string whose;
  int64_t proposals = 0;
  int64_t files = 0;
  int64_t marks_files = 0;
  std::optional<Time> undone_at;
  bool can_undo = false;
  static constexpr json::FieldOption json_options[] = {{"undone_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchRunSummary, (),
                      (id, applied_at, by, whose, proposals, files, marks_files, undone_at,
                       can_undo))

struct MatchChangeList {
  // Up to one page of changes, with the runs the service returned for that same page.
  std::vector<MatchChange> items;
  std::vector<MatchRunSummary> runs;
  // The next page's offset as text, such as "50". It stays empty when the service reports no
  // further page, and is then left out, which is how a client knows to stop.
  std::string next_cursor;
  int64_t total = 0;
  static constexpr json::FieldOption json_options[] = {{"next_cursor", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchChangeList, (), (items, runs, next_cursor, total))

struct MatchUndo {
  // Has no JSON options, so both lists and both counts are written even when nothing was undone. A
  // run's undo can fill changes and skipped at once.
  std::vector<MatchChange> changes;
  int64_t files = 0;
  int64_t marks_moved = 0;
  std::vector<MatchChange> skipped;
};
BOOST_DESCRIBE_STRUCT(MatchUndo, (), (changes, files, marks_moved, skipped))

struct MatchCheckFailure {
  // checks_out fills this by position. Both members are strings, so swapping their order would
  // still compile and would silently exchange them in the answer.
  std::string check;
  std::string words;
};
BOOST_DESCRIBE_STRUCT(MatchCheckFailure, (), (check, words))

struct MatchCheckFile {
  int64_t file_id = 0;
  // Written with forward slashes whatever the server's platform, since checks_out passes it
  // through slashed().
  std::string relative_path;
  // Not optional, unlike EvidenceFile's: a file is listed here only because it is matched to
  // something.
  matching::Target matched;
  std::vector<MatchCheckFailure> failures;
  int64_t duration_ms = 0;
  std::optional<Time> file_date;
  static constexpr json::FieldOption json_options[] = {{"duration_ms", json::kOmitEmpty},
                                                       {"file_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchCheckFile, (),
                      (file_id, relative_path, matched, failures, duration_ms, file_date))

struct MatchCheckList {
  std::vector<MatchCheckFile> items;
  int64_t total = 0;
  // Empty when the service has no time to give for the checks, and then left out of the JSON.
  std::optional<Time> checked_at;
  // Set by the route and not always from the page: runMatchChecks forces it to true.
  bool running = false;
  static constexpr json::FieldOption json_options[] = {{"checked_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchCheckList, (), (items, total, checked_at, running))

struct EvidenceParsed {
  std::string title;
  int64_t year = 0;
  // Optional because 0 is a real season number, the one TMDB keeps specials under; a plain integer
  // couldn't tell that from a name with no season in it. year needs no such care, so 0 can mean
  // none.
  std::optional<int64_t> season;
  // A list, since one file can hold several episodes.
  std::vector<int64_t> episodes;
  std::string episode_title;
  std::string air_date;
  static constexpr json::FieldOption json_options[] = {
      {"title", json::kOmitEmpty},         {"year", json::kOmitEmpty},
      {"season", json::kOmitEmpty},        {"episodes", json::kOmitEmpty},
      {"episode_title", json::kOmitEmpty}, {"air_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(EvidenceParsed, (), (title, year, season, episodes, episode_title, air_date))

struct EvidenceFile {
  int64_t id = 0;
  std::string relative_path;
  std::string name;
  std::optional<Time> file_date;
  Time added_at;
  int64_t duration_ms = 0;
  int64_t size = 0;
  EvidenceParsed parsed;
  std::string match_status;
  bool locked = false;
  // Empty, and left out of the JSON, for a file that has no match yet.
  std::optional<matching::Target> matched;
  static constexpr json::FieldOption json_options[] = {{"file_date", json::kOmitEmpty},
                                                       {"duration_ms", json::kOmitEmpty},
                                                       {"matched", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(EvidenceFile, (),
                      (id, relative_path, name, file_date, added_at, duration_ms, size, parsed,
                       match_status, locked, matched))

struct EvidenceNeighbour {
  // Filled by position in evidence_out, so the order of these members has to stay in step with the
  // braces there.
  std::string folder;
  int64_t files = 0;
  matching::Target matched;
};
BOOST_DESCRIBE_STRUCT(EvidenceNeighbour, (), (folder, files, matched))

struct EvidenceSuggestion {
  // Also filled by position. source and words are both strings, and exchanging them would pass the
  // compiler unnoticed.
  std::string source;
  std::string words;
  matching::Target target;
};
BOOST_DESCRIBE_STRUCT(EvidenceSuggestion, (), (source, words, target))

struct MatchEvidence {
  std::vector<EvidenceFile> files;
  std::vector<EvidenceNeighbour> neighbours;
  std::vector<EvidenceSuggestion> suggestions;
  // The ranking module's own type, copied across whole, so a change to that record changes this
  // route's answer too.
  std::vector<metadata::Candidate> candidates;
};
BOOST_DESCRIBE_STRUCT(MatchEvidence, (), (files, neighbours, suggestions, candidates))

struct TMDBEpisode {
  // Filled by position from the service's episode as number, title, air date, runtime; title and
  // air_date share a type, as do the two numbers.
  int64_t number = 0;
  std::string title;
  std::string air_date;
  int64_t runtime_min = 0;
  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty},
                                                       {"runtime_min", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TMDBEpisode, (), (number, title, air_date, runtime_min))

struct TMDBSeason {
  // Written even for season 0, so specials keep their number in the answer.
  int64_t number = 0;
  std::string name;
  std::string air_date;
  std::vector<TMDBEpisode> episodes;
  static constexpr json::FieldOption json_options[] = {{"air_date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TMDBSeason, (), (number, name, air_date, episodes))

struct TMDBShowEpisodes {
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::vector<TMDBSeason> seasons;
  static constexpr json::FieldOption json_options[] = {{"year", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TMDBShowEpisodes, (), (tmdb_id, title, year, seasons))

struct ListMatchChangesInput {
  int64_t id = 0;
  // Text and not a number, so that clients hand back what they were given. The handler parses it
  // and answers 422 for anything that isn't a whole, non-negative offset.
  std::string cursor;
  int64_t limit = 50;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "cursor", .in = In::Query, .doc = "Where the page before ended (nextCursor)."},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 200}};
};
BOOST_DESCRIBE_STRUCT(ListMatchChangesInput, (), (id, cursor, limit))

struct MatchIdInput {
  // Shared by routes whose id means different things: a library, a file, a change, a run or a
  // proposal. That is why the rule carries no doc text.
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(MatchIdInput, (), (id))

struct ListMatchChecksInput {
  // Pages by a plain offset, where the change list uses a cursor. The default limit of 100 is also
  // the page size runMatchChecks replies with.
  int64_t id = 0;
  int64_t limit = 100;
  int64_t offset = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 500},
      {.member = "offset", .in = In::Query, .minimum = 0}};
};
BOOST_DESCRIBE_STRUCT(ListMatchChecksInput, (), (id, limit, offset))

struct MatchEvidenceInput {
  int64_t id = 0;
  // Kept as raw text here and split by id_list in the handler. The handler also insists on at
  // least one of file_id and folder, which these field rules don't express.
  std::string file_id;
  std::string folder;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "file_id", .in = In::Query, .doc = "Media file ids, comma separated."},
      {.member = "folder", .in = In::Query, .doc = "A folder below the library's folders."}};
};
BOOST_DESCRIBE_STRUCT(MatchEvidenceInput, (), (id, file_id, folder))

struct TMDBShowInput {
  int64_t tmdb_id = 0;
  // The member tmdb_id is the {tmdbId} of the route's path. Ids below 1 are ruled out here, before
  // the service is asked.
  static constexpr FieldRule api_fields[] = {{.member = "tmdb_id", .in = In::Path, .minimum = 1}};
};
BOOST_DESCRIBE_STRUCT(TMDBShowInput, (), (tmdb_id))

// ---- runs and proposals ----

struct FindMatchesScope {
  // Has no default that one_of accepts, so a request has to name its scope.
  std::string scope;
  std::optional<std::vector<int64_t>> file_ids;
  static constexpr FieldRule api_fields[] = {
      {.member = "scope",
       .one_of = "unmatched|checks",
       .doc = "unmatched: the library's unmatched files; checks: the matched files that fail the "
              "server's checks."},
      {.member = "file_ids",
       .optional = true,
       .max_items = 5000,
       .doc = "Only these of the scope's files; absent means all."}};
};
BOOST_DESCRIBE_STRUCT(FindMatchesScope, (), (scope, file_ids))

struct FindMatchesScopeInput {
  int64_t id = 0;
  // Not optional, so the scope has to be sent; compare ApplyProposalInput, whose body may be left
  // out.
  FindMatchesScope body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"}};
};
BOOST_DESCRIBE_STRUCT(FindMatchesScopeInput, (), (id, body))

struct ApplyProposalBody {
  // Absent and false mean the same to the handler: don't apply a proposal that needs a look.
  std::optional<bool> anyway;
  static constexpr FieldRule api_fields[] = {
      {.member = "anyway",
       .optional = true,
       .doc = "Apply a proposal that needs a look all the same."}};
};
BOOST_DESCRIBE_STRUCT(ApplyProposalBody, (), (anyway))

struct ApplyProposalInput {
  int64_t id = 0;
  // Optional so that a plain POST with no body works for a ready proposal.
  std::optional<ApplyProposalBody> body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The proposal"}};
};
BOOST_DESCRIBE_STRUCT(ApplyProposalInput, (), (id, body))

// Find matches' answers are the tool's own records, under the names the
// routes have always used.
using FindMatchesEstimate = matching::Estimate;
using MatchRun = matching::Run;
using MatchApplied = matching::Applied;

// Attaches API docs to a record of the matching namespace, which this layer reuses as it is. The
// specialization must be seen before anything uses ApiFieldsOf for that type, so it stays in this
// header beside the aliases.
template <>
struct ApiFieldsOf<matching::Estimate> {
  static constexpr FieldRule api_fields[] = {
      {.member = "groups", .doc = "One call to the model a group, and at most one more."},
      {.member = "sends", .doc = "What the run sends, a phrase to follow \"It sends\"."},
      {.member = "not_sent", .doc = "A phrase to follow \"It never sends\"."},
      {.member = "failure",
       .doc = "Why a run couldn't start now though the feature is on (a limit reached, a key "
              "refused)."},
      {.member = "held", .doc = "Unmatched files left out because an admin's choice holds them."}};
};

// Proposals reach clients inside a Run, so this text describes a nested record and not a route's
// own answer.
template <>
struct ApiFieldsOf<matching::Proposal> {
  static constexpr FieldRule api_fields[] = {
      {.member = "verdict",
       .doc = "ready: it can be applied as it is; look: it needs a look, and applying takes "
              "anyway; unsure: nothing to apply, match by hand."},
      {.member = "reason", .doc = "The model's reason, plain text: never markup."},
      {.member = "leaves", .doc = "What applying would leave undone."}};
};

// Covers several routes at once, since starting, stopping, dismissing and discarding all answer
// with a Run.
template <>
struct ApiFieldsOf<matching::Run> {
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .doc = "running, stopping, stopped, done or failed."},
      {.member = "current", .doc = "While it runs: the group in hand."},
      {.member = "proposals",
       .doc = "Ready first, then those that need a look, then unsure; applied and dismissed "
              "last."},
      {.member = "discarded", .doc = "Its open proposals were discarded."}};
};

// Wraps the run so that a library that never had one still gets an object as its answer, with run
// left out.
struct FindMatchesState {
  std::optional<MatchRun> run;
  static constexpr json::FieldOption json_options[] = {{"run", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(FindMatchesState, (), (run))

struct MatchRunChanged {
  int64_t library_id = 0;
  int64_t run_id = 0;
};
BOOST_DESCRIBE_STRUCT(MatchRunChanged, (), (library_id, run_id))

}  // namespace vc::api
