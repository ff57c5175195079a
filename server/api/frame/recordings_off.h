// The recorder of a server without one, as the recording routes answer it.
#pragma once

#include "dvr/service.h"

namespace vc::api {

// Every call is refused with 503 "Live TV recording is unavailable"; a
// listing's marks, the libraries recorded into, the provenance of library
// files and the files a recording owns are none, nobody may record and a
// library's move has nothing to follow.
class RecordingsOff final : public dvr::RecordingFiles, public dvr::Household {
 public:
  // The overrides must match the interfaces exactly, const included; the keyword makes the
  // compiler reject a signature that has drifted.
  Status usable() const override;
  bool available(const Context& ctx) const override;
  // A plain bool without a reason; permit() is the call that fails with the text to show.
  bool allowed(const Context& ctx, const dvr::Owner& o) const override;
  std::vector<int64_t> recording_libraries(const Context& ctx) const override;
  // Returns success, so moving a library works the same with or without a recorder.
  Status library_moved(const Context& ctx, int64_t from, int64_t to) override;
  // Ids without provenance are simply absent from the map, and here that is each one asked for.
  // The span is only a view, so the ids must outlive the call.
  Result<std::map<int64_t, dvr::Provenance>> metadata(
      const Context& ctx, std::span<const int64_t> media_file_ids) const override;
  Result<dvr::RecordingSource> source(const Context& ctx, std::string_view id) override;
  // Fails without keeping the position, so a caller must not count the report as stored.
  Status report_progress(const Context& ctx, int64_t user_id, std::string_view id,
                         int64_t position_ms, std::optional<int64_t> duration_ms) override;
  // An exception to the 503: this fails with dvr::kRecordingNotFound, the same answer as for a
  // file that is not a recording.
  Result<std::string> recording_of_file(const Context& ctx, int64_t media_file_id) const override;
  Result<dvr::ViewerProgress> progress(const Context& ctx, int64_t user_id,
                                       std::string_view id) const override;
  // Success with an empty list means that no recording owns the paths; it says nothing about
  // whether the files exist.
  Result<std::vector<dvr::OwnedRecording>> owned_paths(const Context& ctx,
                                                       std::span<const std::string> paths) override;
  // Has no error channel, so an empty result is the only sign that nothing was deleted.
  // record_again has no effect.
  dvr::DeletedRecordings delete_paths(const Context& ctx, std::span<const std::string> paths,
                                      bool record_again) override;
  Result<dvr::Settings> settings(const Context& ctx) const override;
  // Takes the settings by value and drops them; settings() fails as well, so there is nothing to
  // read back.
  Status set_settings(const Context& ctx, dvr::Settings s) override;
  Status permit(const Context& ctx, const dvr::Owner& o) const override;
  Result<dvr::Recording> get(const Context& ctx, std::string_view id,
                             const dvr::Owner& o) const override;
  Result<dvr::Recording> create_recording(const Context& ctx, const dvr::Owner& o,
                                          const dvr::CreateRequest& r) override;
  Result<dvr::Recording> manual(const Context& ctx, const dvr::Owner& o,
                                const dvr::ManualRequest& r) override;
  Result<dvr::Recording> update(const Context& ctx, std::string_view id, const dvr::Owner& o,
                                const dvr::UpdateRequest& r) override;
  Status cancel(const Context& ctx, std::string_view id, const dvr::Owner& o) override;
  Result<dvr::RecordingRule> rule(const Context& ctx, std::string_view id,
                                  const dvr::Owner& o) const override;
  Result<dvr::RecordingRule> update_rule(const Context& ctx, std::string_view id,
                                         const dvr::Owner& o,
                                         const dvr::UpdateRuleRequest& r) override;
  Status delete_rule(const Context& ctx, std::string_view id, const dvr::Owner& o) override;
  // Refused even though marks() succeeds, so a page that needs both has to handle this failure by
  // itself.
  Result<dvr::Recordings> list(const Context& ctx, std::string_view section,
                               std::string_view cursor, const dvr::Owner& o) const override;
  Result<std::map<std::string, dvr::RecordingMark>> marks(
      const Context& ctx, const std::vector<std::string>& programme_ids,
      const dvr::Owner& o) const override;
  // items is both input and output; on the failure returned here it is unchanged, and the facts in
  // it must not be taken as filled in.
  Status viewer_facts(const Context& ctx, int64_t user_id,
                      std::vector<dvr::Recording>& items) const override;
  // Refuses a single recording by id, unlike delete_paths(), which quietly reports nothing
  // deleted.
  Status delete_recording(const Context& ctx, std::string_view id, bool record_again) override;
};

}  // namespace vc::api
