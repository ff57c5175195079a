// Season line-ups: the seasons of a group of files that TMDB numbers
// otherwise, a rule's preview file by file, matching files by rules
// (remembered for their folder on request), and the remembered rules.
#include <fmt/format.h>

#include "api/frame/auth_guards.h"
#include "api/frame/group_files.h"
#include "api/frame/library_rows.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/repair_records.h"
#include "api/library/library_routes.h"
#include "db/errors.h"
#include "db/queries.h"
#include "metadata/matcher.h"

namespace vc::api {
namespace {

// Runs before the files are loaded, so load_group_files is never called with an empty list.
Status at_least_one(std::span<const int64_t> ids) {
  if (ids.empty()) return fail(problem(422, "fileIds needs at least one file"));
  return ok();
}

// Checks the fields in the order listed and names only the first that is too low: with fromEpisode
// 0 and toSeason 0 the answer is "rule.fromEpisode must be at least 1". Season 0, where TMDB keeps
// specials, is refused on either side.
Status rule_numbers(const metadata::SeasonRule& r) {
  const std::pair<const char*, int64_t> fields[] = {{"fromSeason", r.from_season},
                                                    {"fromEpisode", r.from_episode},
                                                    {"tmdbId", r.tmdb_id},
                                                    {"toSeason", r.to_season},
                                                    {"toEpisode", r.to_episode}};
  for (const auto& [name, v] : fields)
    if (v < 1) return fail(problem(422, fmt::format("rule.{} must be at least 1", name)));
  return ok();
}

}  // namespace

// Each handler holds its own copy of d, so the argument may go away once this returns. In the
// handlers TRY ends the request with the error it meets, so the order of the checks decides which
// problem a client sees.
void register_season_line_ups(Api& api, const LibrariesDeps& d) {
  api.op<SuggestLineUpsInput, SeasonLineUpList>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/season-lineups/suggest",
                .id = "suggestSeasonLineUps",
                .summary =
                    "Find the seasons TMDB numbers differently from the files, and a line-up for "
                    "each",
                .description = "Saves nothing.",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const SuggestLineUpsInput& in) -> Result<SeasonLineUpList> {
        const Context& ctx = call.ctx();
        TRY(at_least_one(in.body.file_ids));
        auto g = TRY(load_group_files(ctx, d.queries, d.matcher, in.id, in.body.file_ids));
        auto got = d.matcher.suggest_seasons(ctx, g.files, in.body.tmdb_id, g.library);
        // Errors from loading the group pass through as they are, while a failure of the matcher's
        // own call is turned into a 502 carrying its message.
        if (!got) return fail(problem(502, got.error().message()));
        return SeasonLineUpList{std::move(*got)};
      });
  api.op<PreviewLineUpInput, metadata::SeasonPreview>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/season-lineups/preview",
                .id = "previewSeasonLineUp",
                .summary = "Preview where a season line-up would put each file",
                .description = "Saves nothing.",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const PreviewLineUpInput& in) -> Result<metadata::SeasonPreview> {
        const Context& ctx = call.ctx();
        TRY(at_least_one(in.body.file_ids));
        // When the file list is empty and the rule is bad too, the file list is the problem
        // reported.
        TRY(rule_numbers(in.body.rule));
        auto g = TRY(load_group_files(ctx, d.queries, d.matcher, in.id, in.body.file_ids));
        auto got = d.matcher.preview_season(ctx, g.files, g.library, in.body.rule);
        if (!got) return fail(problem(502, got.error().message()));
        return std::move(*got);
      });
  api.op<MatchSeasonsInput, metadata::GroupResult>(
      admin_op({.method = "POST",
                .path = "/api/libraries/{id}/match-seasons",
                .id = "matchSeasons",
                .summary = "Match files by season line-ups chosen by the user",
                .description =
                    "A file whose name gives the rule's season, from the rule's first episode "
                    "on, is linked to the episode its place in the line-up gives, and locked. "
                    "Such a file with no place on TMDB stays unmatched with the reason; other "
                    "files are left as they are.",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const MatchSeasonsInput& in) -> Result<metadata::GroupResult> {
        const Context& ctx = call.ctx();
        if (in.body.line_ups.empty()) return fail(problem(422, "lineUps needs at least one"));
        // Every line-up passes the plain checks before the first load. With a good first line-up
        // and a second whose toEpisode is 0, the request ends here with 422.
        for (const auto& l : in.body.line_ups) {
          TRY(at_least_one(l.file_ids));
          TRY(rule_numbers(l.rule));
        }
        // Every line-up's files are checked before any is applied.
        std::vector<metadata::SeasonApply> line_ups;
        // Each pass below loads the library of in.id again and overwrites this. The refusal of an
        // empty list above guarantees at least one pass, so lib is filled in by the time it is
        // used.
        db::Library lib;
        for (const auto& l : in.body.line_ups) {
          auto g = TRY(load_group_files(ctx, d.queries, d.matcher, in.id, l.file_ids));
          lib = std::move(g.library);
          line_ups.push_back({l.rule, std::move(g.files)});
        }
        // The result comes back beside the status rather than instead of it, so what was done
        // before a failure is still known. A request without remember counts as false.
        auto [res, st] =
            d.matcher.apply_seasons(ctx, line_ups, in.body.remember.value_or(false), lib);
        // Files and rules written before a failure stay: browse hears of them.
        if (st || res.matched > 0 || res.need_episodes > 0 || !res.folder.empty())
          library_changed(d.bus, lib.id);
        // Comes after the notice above: if three files were matched and then a step failed,
        // matched is 3, the change is announced, and only then does the client get the 502.
        if (!st) return fail(problem(502, st.error().message()));
        return res;
      });
  api.op<LibraryIdInput, RememberedSeasonLineUpList>(
      admin_op({.method = "GET",
                .path = "/api/libraries/{id}/season-lineups",
                .id = "listSeasonLineUps",
                .summary = "List the season line-ups remembered for a library's folders",
                .tags = {"files"},
                .etag = true,
                .errors = {404}}),
      [d](Call& call, const LibraryIdInput& in) -> Result<RememberedSeasonLineUpList> {
        const Context& ctx = call.ctx();
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        RememberedSeasonLineUpList out;
        for (const auto& m :
             TRY(d.queries.get<db::SeasonMapQueries>().list_season_maps(ctx, lib.id))) {
          // The rule is filled by position, so these five numbers must stay in the order of its
          // members; two swapped ones would still compile.
          RememberedSeasonLineUp r{
              .folder = m.folder,
              .rule = {m.from_season, m.from_episode, m.tmdb_id, m.to_season, m.to_episode}};
          // A show that can't be read from this library, whatever the reason, doesn't drop the
          // line-up: it is listed without the show's id and title.
          if (auto show =
                  d.queries.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, m.tmdb_id)) {
            r.show_id = show->id;
            r.show_title = show->title;
          }
          out.items.push_back(std::move(r));
        }
        return out;
      });
  api.op<ForgetLineUpInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/libraries/{id}/season-lineups",
                .id = "forgetSeasonLineUp",
                .summary = "Forget a remembered season line-up",
                .description = "Files already matched by it stay matched.",
                .tags = {"files"},
                .errors = {404}}),
      [d](Call& call, const ForgetLineUpInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const db::Library lib = TRY(get_library(ctx, in.id, d.queries));
        // A line-up is found by library, folder and the season and episode it starts from. The
        // count of deleted rows is the only sign of a miss, so forgetting the same one twice gives
        // 404 the second time.
        const int64_t n = TRY(d.queries.get<db::SeasonMapQueries>().delete_season_map(
            ctx, lib.id, in.folder, in.from_season, in.from_episode));
        if (n == 0) return fail(problem(404, "no such season line-up"));
        return NoBody{};
      });
}

}  // namespace vc::api
