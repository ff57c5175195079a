// The integrations of a server without Radarr, Sonarr and Seerr.
#pragma once

#include "integrations/service.h"

namespace vc::integrations {

// Every call that would need an app is refused with kOff ("integrations
// are off"); what only reads answers as nothing connected: no connection,
// no title state, no request, approval and deleting with admins, Seerr
// absent. One holds nothing, so one serves every frame.
class Off final : public Faces {
 public:
  // Never ok here, so a caller can ask this first and spare itself the calls that would fail.
  Status available() const override;

  // Empty, in step with get(), which finds no connection for whatever id.
  std::vector<Connection> list() const override;
  std::optional<Connection> get(int64_t id) const override;
  // The checks fail before anything is looked at: kind, address and key are not even validated, so
  // bad input gets the same kOff as good input.
  Result<CheckResult> check(const Context& ctx, std::string_view kind, std::string_view address,
                            std::string_view key) const override;
  Result<CheckResult> check_saved(const Context& ctx, int64_t id, std::string_view kind,
                                  std::string_view address) const override;
  // Changes to connections fail and store nothing, so list() stays empty afterwards.
  Result<Connection> create_connection(const Context& ctx, std::string_view kind,
                                       const ConnectionFields& fields) override;
  Result<Connection> update(const Context& ctx, int64_t id,
                            const ConnectionFields& fields) override;
  Status remove(const Context& ctx, int64_t id) override;
  Status connect_webhook(const Context& ctx, int64_t id, std::string_view server_address) override;
  Result<std::vector<SeerrUser>> seerr_users(const Context& ctx) override;
  Result<Details> details(const Context& ctx, int64_t id) const override;
  // Nobody is admitted: there is no connection to call.
  Admission admit_webhook(int64_t id, std::string_view authorization) override;
  void handle_event(const Context& ctx, int64_t id, const apps::Event& event) override;
  // Fails for an absent seerr_user as well as for a given one.
  Status link_seerr_user(const Context& ctx, int64_t user_id,
                         std::optional<int64_t> seerr_user) override;

  // seerr(), has_arr() and both halves of takes_requests() are false. They agree with the empty
  // list(), so code that branches on them reaches the same conclusion whichever it asks.
  bool seerr() const override;
  // A default SeerrAccess for each person, admins included.
  SeerrAccess seerr_access(const Context& ctx, const Person& person) const override;
  std::pair<bool, bool> takes_requests() const override;
  bool has_arr() const override;
  // Reads "admins" each time; set_approval() fails and can't change it.
  std::string approval(const Context& ctx) const override;
  Status set_approval(const Context& ctx, std::string_view value) override;
  int64_t open_problems(const Context& ctx) const override;
  Result<std::vector<SeerrFound>> seerr_search(const Context& ctx, const Person& person,
                                               std::string_view query) override;
  Result<SeerrFound> seerr_lookup(const Context& ctx, const Person& person,
                                  std::string_view media_type, int64_t tmdb_id) override;
  Result<Asked> ask(const Context& ctx, const Person& person, std::string_view media_type,
                    int64_t tmdb_id, std::vector<int64_t> seasons) override;
  // mine(), open() and problems() fail with kOff instead of returning an empty list, so a server
  // without apps can't be mistaken for one where nobody asked for anything.
  Result<std::vector<Request>> mine(const Context& ctx, const Person& person) override;
  Status cancel(const Context& ctx, const Person& person, int64_t id) override;
  Result<std::vector<Request>> open(const Context& ctx, const Person& person) override;
  Result<std::vector<Problem>> problems(const Context& ctx) override;
  // Absent, not an inbox with nothing in it.
  std::optional<SeerrInbox> seerr_inbox(const Context& ctx) override;
  Result<Request> decide(const Context& ctx, const Person& person, int64_t id, bool approve,
                         std::string_view note) override;
  Result<Problem> report(const Context& ctx, const Person& person, std::string_view item_type,
                         int64_t item_id, int64_t file_id, std::string_view kind,
                         std::string_view note) override;
  Status resolve(const Context& ctx, const Person& person, int64_t id) override;
  // Fails for an empty episode list too: the arguments are never read.
  Status search_missing(const Context& ctx, int64_t season, const std::vector<int64_t>& episodes,
                        const LocalTitle& title) override;
  Status set_monitored(const Context& ctx, int64_t season, const std::vector<int64_t>& episodes,
                       bool monitored, const LocalTitle& title) override;
  std::vector<RequestState> for_media(const Context& ctx, const Person& person,
                                      std::string_view media_type, int64_t tmdb_id) override;

  // No title has a state: movie() and series() give nullopt and series_seasons() gives default
  // flags, none of them an error.
  std::optional<MovieState> movie(const Context& ctx, const LocalTitle& title) override;
  std::optional<SeriesState> series(const Context& ctx, const LocalTitle& title) override;
  SeasonFlags series_seasons(const LocalTitle& title) const override;

  // Reads "admins" whatever was stored before, because no setting is read; a stored "everyone" has
  // no effect here.
  std::string delete_access(const Context& ctx) override;
  Status set_delete_access(const Context& ctx, std::string_view access) override;
  DeletePreview preview_delete(const Context& ctx, const DeleteTarget& target) override;
  MediaDeleted delete_media(const Context& ctx, const Person& person, const DeleteTarget& target,
                            const DeleteOptions& options) override;
  // Refused with kOff and not kNotManaged, so a server without apps can be told from apps that
  // don't hold the file.
  Result<ReplaceResult> replace_file(const Context& ctx, const Person& person,
                                     const ReplaceTarget& target) override;
};

}  // namespace vc::integrations
