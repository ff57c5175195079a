// The Plex sync of a server without it, as the Plex routes answer it.
#pragma once

#include "plexsync/service.h"

namespace vc::api {

// Every call is refused with 404 "Plex connections are off", the problem
// the routes pass on; a person's own sending reads as not available.
class PlexOff final : public plexsync::Sync {
 public:
  // An empty list would look like a server that has Plex but no connection yet; the failure keeps
  // the two apart. No override reads or writes a member, so requests running at the same time need
  // no lock here.
  Result<std::vector<plexsync::PlexConnection>> connections(const Context& ctx) override;
  Status disconnect(const Context& ctx, int64_t id) override;
  Result<plexsync::PlexSignIn> start_sign_in(const Context& ctx,
                                             const plexsync::Requester& who) override;
  // start_sign_in gives out no id, so whatever id is asked for, well formed or not, gets the same
  // answer.
  Result<plexsync::PlexSignIn> sign_in_status(const Context& ctx, const plexsync::Requester& who,
                                              const std::string& id) override;
  Status cancel_sign_in(const plexsync::Requester& who, const std::string& id) override;
  // The origin is neither parsed nor contacted: a malformed address gets the 404 too, not a
  // complaint about the address.
  Result<plexsync::PlexConnection> connect(const Context& ctx, const plexsync::Requester& who,
                                           const std::string& sign_in_id,
                                           const std::string& machine_identifier,
                                           const std::string& origin) override;
  Result<plexsync::Generational<plexsync::PlexPerson>> people(const Context& ctx,
                                                              int64_t connection_id) override;
  Result<plexsync::Generational<plexsync::PlexSection>> libraries(const Context& ctx,
                                                                  int64_t connection_id) override;
  // The generation in the links isn't compared, so an outdated one gives 404 here and not the 409
  // the API describes for it.
  Result<plexsync::PlexConnection> save_links(const Context& ctx, int64_t connection_id,
                                              const plexsync::PlexLinks& links) override;
  Result<plexsync::PlexPreview> start_preview_for(const Context& ctx, int64_t connection_id,
                                                  const plexsync::Requester& who) override;
  Result<plexsync::PlexPreview> get_preview(const Context& ctx, int64_t connection_id,
                                            const std::string& preview_id) override;
  // Queues nothing, so reading, cancelling or retrying a run has nothing of this object's to find.
  Result<plexsync::PlexRun> start_run(const Context& ctx, int64_t connection_id,
                                      const plexsync::Requester& who,
                                      const plexsync::PlexRunStart& start) override;
  // Both ids have the same type, so the compiler won't notice them swapped: the connection comes
  // first, then the run. The other run calls keep that order.
  Result<plexsync::PlexRun> get_run(const Context& ctx, int64_t connection_id,
                                    int64_t run_id) override;
  // The limit comes before the cursor, while PlexRunListInput declares before ahead of limit. Both
  // are int64_t, so a call that follows the record's order compiles and pages wrongly.
  Result<plexsync::PlexRunPage> run_page(const Context& ctx, int64_t connection_id, int64_t limit,
                                         int64_t before) override;
  Result<plexsync::PlexRun> cancel_run(const Context& ctx, int64_t connection_id,
                                       int64_t run_id) override;
  Result<plexsync::PlexRun> retry_run(const Context& ctx, int64_t connection_id,
                                      int64_t run_id) override;
  // Switching the sync off is refused like switching it on.
  Result<plexsync::PlexConnection> set_sync_for(const Context& ctx, int64_t connection_id,
                                                const plexsync::Requester& who, int64_t generation,
                                                bool enabled) override;
  Result<plexsync::Generational<plexsync::PlexExclusion>> exclusions(
      const Context& ctx, int64_t connection_id) override;
  Result<plexsync::Generational<plexsync::PlexExclusion>> save_exclusions(
      const Context& ctx, int64_t connection_id, int64_t generation,
      const std::vector<plexsync::PlexExclusion>& items) override;
  Result<plexsync::PlexUndoPreview> preview_undo(const Context& ctx, int64_t connection_id,
                                                 int64_t run_id,
                                                 const plexsync::Requester& who) override;
  // Takes the id of an undo preview, which preview_undo here doesn't hand out.
  Result<plexsync::PlexUndoResult> undo(const Context& ctx, int64_t connection_id, int64_t run_id,
                                        const plexsync::Requester& who,
                                        const std::string& preview_id) override;
  Result<plexsync::PlexConnection> rebaseline(const Context& ctx, int64_t connection_id,
                                              int64_t generation) override;
  Result<plexsync::PlexSending> sending(const Context& ctx, int64_t connection_id) override;
  Result<plexsync::PlexSending> set_sending(
      const Context& ctx, int64_t connection_id, const plexsync::Requester& who, int64_t generation,
      const std::vector<plexsync::PlexSendingSwitch>& people) override;
  Result<int64_t> retry_sending(const Context& ctx, int64_t connection_id,
                                const std::vector<int64_t>& user_ids) override;
  // Asks by person and not by connection, so it has a meaningful answer even where no connection
  // can exist.
  Result<plexsync::MyPlexSending> my_sending(const Context& ctx, int64_t user_id) override;
  Result<plexsync::MyPlexSending> set_my_sending(const Context& ctx, int64_t user_id,
                                                 bool on) override;
  Result<plexsync::PlexSendCheck> start_send_check(const Context& ctx, int64_t connection_id,
                                                   const plexsync::Requester& who,
                                                   const std::vector<int64_t>& user_ids) override;
  Result<plexsync::PlexSendCheck> get_send_check(const Context& ctx, int64_t connection_id,
                                                 const std::string& check_id) override;
  // The number travels inside a Result, so callers must check for the failure before reading it.
  Result<int64_t> send_checked(const Context& ctx, int64_t connection_id,
                               const plexsync::Requester& who,
                               const std::string& check_id) override;
  // The order is person, limit, cursor, as the list route passes them; all three are int64_t and a
  // swap would compile.
  Result<plexsync::PlexHistoryList> history(const Context& ctx, int64_t user_id, int64_t limit,
                                            int64_t before) override;
  // The person comes first and the viewing's id second, both int64_t. Swapped, the call would name
  // another person's viewing.
  Status delete_history(const Context& ctx, int64_t user_id, int64_t id) override;
  Status clear_history(const Context& ctx, int64_t user_id) override;
};

}  // namespace vc::api
