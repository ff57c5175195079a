// Find matches on a server that does not run it, as its routes answer it.
#pragma once

#include "matching/service.h"

namespace vc::api {

// Find matches on a server that does not run it: every route answers 503
// "matching is not running on this server".
class MatchingOff final : public matching::FindMatches {
 public:
  // The gate for the rest: a handler that wraps this in TRY returns its error before it reads a
  // cursor, looks up a library or asks who is calling.
  Status usable() const override;
  Result<matching::ChangePage> changes(const Context& ctx, int64_t library_id, int64_t offset,
                                       int64_t limit) override;
  Result<matching::UndoResult> undo_change(const Context& ctx, int64_t change_id,
                                           const auth::User& person) override;
  Result<matching::UndoResult> undo_run(const Context& ctx, int64_t run_id,
                                        const auth::User& person) override;
  // The one method with neither a result nor an error to give back, so here the call simply has no
  // effect.
  void run_checks(int64_t library_id) override;
  Result<matching::CheckPage> checks(const Context& ctx, int64_t library_id, int64_t offset,
                                     int64_t limit) override;
  // Takes a file's id, but the number in the result is a library's: the accept route publishes it
  // as libraryId.
  Result<int64_t> accept(const Context& ctx, int64_t file_id) override;
  Result<matching::Evidence> evidence_for(const Context& ctx, int64_t library_id,
                                          std::span<const int64_t> file_ids,
                                          std::string_view folder) override;
  // Refused like the rest, even though the show asked for need not be in any library.
  Result<matching::ShowEpisodes> tmdb_show_episodes(const Context& ctx, int64_t tmdb_id) override;
  // A plain bool can't carry the reason for a refusal, so usable() has to be asked first to get
  // the 503 wording of this class.
  bool tmdb_ready() const override;
  Result<matching::Estimate> estimate_run(const Context& ctx, int64_t library_id,
                                          std::string_view scope, std::span<const int64_t> file_ids,
                                          const ai::Person& person) override;
  Result<matching::Run> start_run(const Context& ctx, int64_t library_id, std::string_view scope,
                                  std::span<const int64_t> file_ids, const auth::User& by,
                                  const ai::Person& person) override;
  Result<matching::Run> stop(const Context& ctx, int64_t run_id) override;
  // Two layers of absence: a failed Result is a refusal, while an empty optional inside a good one
  // means the library has no run. This class gives the first.
  Result<std::optional<matching::Run>> latest(const Context& ctx, int64_t library_id) override;
  Result<matching::Run> dismiss(const Context& ctx, int64_t proposal_id) override;
  Result<matching::Run> discard(const Context& ctx, int64_t run_id) override;
  Result<matching::Applied> apply(const Context& ctx, int64_t proposal_id, bool anyway,
                                  const auth::User& by) override;
  Result<matching::Applied> apply_ready(const Context& ctx, int64_t run_id,
                                        const auth::User& by) override;
};

}  // namespace vc::api
