/*
 * Builds the codecs of the recording requests and replies, and converts the recording settings
 * between their stored and wire forms. The two conversions mirror each other, so a new setting
 * belongs in both.
 */
#include "api/frame/live_tv_recording_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::RecordingListInput)
VC_API_INPUT(vc::api::RecordingIdInput)
VC_API_INPUT(vc::api::RecordingFileDeleteInput)
VC_API_INPUT(vc::api::RecordingCreateInput)
VC_API_INPUT(vc::api::RecordingManualInput)
VC_API_INPUT(vc::api::RecordingUpdateInput)
VC_API_INPUT(vc::api::RecordingRuleUpdateInput)
VC_API_INPUT(vc::api::RecordingSettingsInput)
VC_API_OUTPUT(vc::api::RecordingSettingsBody)
VC_API_OUTPUT(vc::dvr::Recording)
VC_API_OUTPUT(vc::dvr::RecordingRule)
VC_API_OUTPUT(vc::dvr::Recordings)

namespace vc::api {

// The movie library and path are left out of the initializer and stay absent unless set below.
RecordingSettingsBody settings_body(const dvr::Settings& s) {
  RecordingSettingsBody b{.enabled = s.enabled,
                          .access = s.access,
                          .tv_library_id = s.tv_library_id,
                          .tv_path = s.tv_path,
                          .movie_folder_pinned = s.movie_folder_pinned,
                          .pad_before = s.pad_before,
                          .pad_after = s.pad_after,
                          .min_free_bytes = s.min_free_bytes,
                          .warning_seconds = s.warning_seconds,
                          .find_ads = s.find_ads,
                          .tuners_reserved = s.tuners_reserved,
                          .wake_supported = s.wake_supported};
  // In dvr::Settings 0 and an empty path mean "not set"; on the wire that is an absent member. An
  // id of 7 is sent as 7, while 0 is not sent.
  if (s.movie_library_id != 0) b.movie_library_id = s.movie_library_id;
  if (!s.movie_path.empty()) b.movie_path = s.movie_path;
  return b;
}

// Absent members fall back to the unset values, so a missing movie_library_id becomes 0 again and
// a missing movie_folder_pinned or wake_supported becomes false, not the value stored before.
dvr::Settings settings_of(const RecordingSettingsBody& b) {
  return {.enabled = b.enabled,
          .access = b.access,
          .tv_library_id = b.tv_library_id,
          .tv_path = b.tv_path,
          .movie_library_id = b.movie_library_id.value_or(0),
          .movie_path = b.movie_path.value_or(""),
          .movie_folder_pinned = b.movie_folder_pinned.value_or(false),
          .pad_before = b.pad_before,
          .pad_after = b.pad_after,
          .min_free_bytes = b.min_free_bytes,
          .warning_seconds = b.warning_seconds,
          .find_ads = b.find_ads,
          .tuners_reserved = b.tuners_reserved,
          .wake_supported = b.wake_supported.value_or(false)};
}

}  // namespace vc::api
