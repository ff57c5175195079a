// Online subtitles for one media file: search, download (spending the
// server's daily allowance) and removal of a downloaded track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/schema.h"
#include "api/playback/session_media.h"
#include "base/time.h"
#include "db/statements.h"
#include "onlinesubs/automatic_plays.h"
#include "playback/decision/records.h"
#include "playstart/services.h"

namespace vc::db {
// Forward declared, since this header uses these classes only as template arguments of
// db::Statements. Code that runs their queries has to include their own headers.
class MediaFileQueries;
class SettingsQueries;
class TitleQueries;
class TrackQueries;
}  // namespace vc::db
namespace vc::onlinesubs {
// A declaration is enough here because the service is only held and passed by reference.
class OnlineSubtitles;
}
namespace vc::auth {
// std::shared_ptr may hold a type that is still incomplete, so this header does not pull in the
// auth service.
class Service;
}

namespace vc::api {

// What the subtitle routes are built from. The online member is a reference, so the service must
// outlive every copy of this struct, and the struct cannot be default constructed or assigned.
// Turning the feature off means passing the Off form, not leaving the member out.
struct SubtitlesDeps {
  // The file and whether the person sees it, the person's languages, the
  // show a remembered track choice is kept by and the choices themselves.
  db::Statements<db::MediaFileQueries, db::TitleQueries, db::SettingsQueries, db::TrackQueries>
      queries;
  // The online subtitle service; its Off form (online_subtitles_off): a
  // search answers "available" false, a download 503 and a removal 404.
  onlinesubs::OnlineSubtitles& online;
  // The play start's services (the playback area's): timings are saved
  // only for a track of a file the person may play.
  playstart::Services start;
  // The plays that may fetch a subtitle by themselves (the play start feeds
  // the same one).
  Always<onlinesubs::AutomaticSubtitlePlays> automatic;
  // The automatic attempt's re-check of the sign-in it began with.
  std::shared_ptr<auth::Service> auth;
};

struct AutomaticSubtitleBody {
  // Minimum and maximum length are both 16, so a play id of any other length breaks the rule.
  std::string play_id;
  // Optional, so a request that leaves it out can be told from one that sends false.
  std::optional<bool> cancel;
  static constexpr FieldRule api_fields[] = {
      {.member = "play_id",
       .min_length = 16,
       .max_length = 16,
       .doc = "An active play started by this sign-in with subtitleMode auto, with automatic "
              "download enabled."},
      {.member = "cancel",
       .doc = "Cancel this play's pending automatic attempt after a manual subtitle choice. Does "
              "not restart the video or contact the provider."}};
};
// The description is what generic code walks to find the members, so a new member has to be added
// to this list as well. The FieldRule and FieldOption tables name members by their C++ spelling,
// while the JSON uses camel case: result_id travels as resultId.
BOOST_DESCRIBE_STRUCT(AutomaticSubtitleBody, (), (play_id, cancel))

struct AutomaticSubtitleInput {
  // The id comes from the path and the body from the request's JSON, which is why the body's rules
  // stay with its own type.
  int64_t id = 0;
  AutomaticSubtitleBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."}};
};
BOOST_DESCRIBE_STRUCT(AutomaticSubtitleInput, (), (id, body))

struct OnlineSubtitle {
  // Text even when the provider's id is a number: provider file 11 becomes "11". The same text
  // goes back as result_id to download it.
  std::string id;
  std::string language;
  std::string release;
  // This flag and the ones below are written even when false, so a client can rely on the keys
  // being there.
  bool hash_match = false;
  bool hearing_impaired = false;
  bool forced = false;
  bool trusted = false;
  bool ai_translated = false;
  int64_t downloads = 0;
  // Empty until the result has been downloaded for this file, then "d" and the row's number, such
  // as d3. The option below drops the key while it is empty.
  std::string track_id;
  static constexpr json::FieldOption json_options[] = {{"track_id", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "What to download it by."},
      {.member = "language", .doc = "ISO 639-1, with a region for some (pt-br, zh-cn)."},
      {.member = "release", .doc = "The release it was made for."},
      {.member = "hash_match", .doc = "Made for this exact file, so in sync."},
      {.member = "forced", .doc = "Only the foreign-language parts."},
      {.member = "trusted", .doc = "From a trusted uploader."},
      {.member = "downloads", .doc = "How often it was downloaded on OpenSubtitles."},
      {.member = "track_id",
       .doc = "Set when it is already downloaded for this file: the subtitle track to select."}};
};
// The JSON keys come out in the order of this list, and the route tests compare whole serialized
// results, so moving a name here changes the answer's text.
BOOST_DESCRIBE_STRUCT(OnlineSubtitle, (),
                      (id, language, release, hash_match, hearing_impaired, forced, trusted,
                       ai_translated, downloads, track_id))

struct SubtitleQuota {
  bool signed_in = false;
  // -1 means unknown and 0 means used up, so test for the negative value before showing a count.
  int64_t remaining = -1;
  // Left out of the JSON while unset, so a quota nothing is known about serializes as signedIn
  // false and remaining -1 alone.
  std::optional<Time> reset_at;
  static constexpr json::FieldOption json_options[] = {{"reset_at", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "signed_in",
       .doc = "Downloads count against the server's OpenSubtitles account; without one, against "
              "the server's IP (5 a day)."},
      {.member = "remaining", .doc = "Downloads left; -1 when not known yet."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleQuota, (), (signed_in, remaining, reset_at))

struct SubtitleSearch {
  // The defaults describe a server without the service: not available, no languages, no results,
  // no downloads. The attribution has no default, so whoever fills the answer must set it even
  // then.
  bool available = false;
  std::string provider = "opensubtitles";
  std::string attribution;
  std::vector<std::string> languages;
  std::vector<OnlineSubtitle> results;
  // Depends on who asks as well as on the server: with downloads kept to admins, the same search
  // gives true to an admin and false to others.
  bool can_download = false;
  SubtitleQuota quota;
  // Tells a failed search from one that found nothing, as the results are empty in both. The key
  // is absent when there was no error.
  std::string error;
  static constexpr json::FieldOption json_options[] = {{"error", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "available",
       .doc = "An online provider is set up; false in builds without an API key."},
      {.member = "attribution", .doc = "Show this where the results are listed."},
      {.member = "languages", .doc = "The languages searched."},
      {.member = "can_download",
       .doc = "The signed-in person may download (Settings can keep downloads to admins)."},
      {.member = "error", .doc = "Why the search failed; the results are then empty."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleSearch, (),
                      (available, provider, attribution, languages, results, can_download, quota,
                       error))

struct SearchSubtitlesInput {
  int64_t id = 0;
  // Codes that do not read are dropped, case is folded and repeats are merged, so "DE,de" searches
  // ["de"]. A list with no usable code, such as "english", falls to the server's languages and
  // skips the person's own; only an empty value looks at those first.
  std::string languages;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "languages",
       .in = In::Query,
       .max_length = 200,
       .doc = "Comma-separated ISO 639-1 codes (pt-br style for regions); the person's preferred "
              "languages when configured, else the server's subtitle languages, when empty."}};
};
BOOST_DESCRIBE_STRUCT(SearchSubtitlesInput, (), (id, languages))

struct DownloadSubtitleBody {
  // Must come from an earlier search of the same file; an id that was only found for another file
  // answers 404.
  std::string result_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "result_id", .min_length = 1, .max_length = 32, .doc = "A search result's id."}};
};
BOOST_DESCRIBE_STRUCT(DownloadSubtitleBody, (), (result_id))

struct DownloadSubtitleInput {
  int64_t id = 0;
  DownloadSubtitleBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."}};
};
BOOST_DESCRIBE_STRUCT(DownloadSubtitleInput, (), (id, body))

struct DeleteSubtitleInput {
  int64_t id = 0;
  // Only downloaded tracks can be removed, so a bare number or "dx" answers 404, and so does a row
  // that belongs to another file.
  std::string track;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "track", .in = In::Path, .doc = "A downloaded track's id, d<n>."}};
};
BOOST_DESCRIBE_STRUCT(DeleteSubtitleInput, (), (id, track))

struct SubtitleTiming {
  // Own timing 0 with a shared 500 gives 0 and false; no own timing with a shared 500 gives 500
  // and true; neither gives 0 and false. So 0 with false does not tell whether the person saved a
  // timing.
  int64_t timing_ms = 0;
  bool timing_shared = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "timing_ms",
       .doc = "The timing the caller's plays of this track now get: their own, else the shared "
              "one, else 0."},
      {.member = "timing_shared", .doc = "timingMs is the shared one, not the caller's own."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleTiming, (), (timing_ms, timing_shared))

struct SubtitleTimingPath {
  int64_t id = 0;
  // Takes all three kinds of track id, unlike removal, which is for d<n> alone.
  std::string track;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "track",
       .in = In::Path,
       .max_length = 32,
       .doc = "The track's id in a decision: s<n>, x<n> or d<n>."}};
};
BOOST_DESCRIBE_STRUCT(SubtitleTimingPath, (), (id, track))

struct SetSubtitleTimingBody {
  // Milliseconds, limited to one minute either way. Zero is a real value for a person, saved so
  // that it beats a shared 500, but with everyone it deletes the shared timing instead.
  int64_t timing_ms = 0;
  std::optional<bool> everyone;
  static constexpr FieldRule api_fields[] = {
      {.member = "timing_ms",
       .minimum = -60000,
       .maximum = 60000,
       .doc = "Positive shows each cue later, negative earlier; without everyone, 0 is the "
              "person's own in-step timing, which wins over a shared one."},
      {.member = "everyone",
       .doc = "Admins only: save it for everyone who plays the file, where 0 removes the shared "
              "timing, and remove the admin's own timing for the track; a person's own timing "
              "still wins for them."}};
};
BOOST_DESCRIBE_STRUCT(SetSubtitleTimingBody, (), (timing_ms, everyone))

struct SetSubtitleTimingInput {
  // The same path fields as SubtitleTimingPath, with the timing to save added as the body.
  int64_t id = 0;
  std::string track;
  SetSubtitleTimingBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "track",
       .in = In::Path,
       .max_length = 32,
       .doc = "The track's id in a decision: s<n>, x<n> or d<n>."}};
};
BOOST_DESCRIBE_STRUCT(SetSubtitleTimingInput, (), (id, track, body))

struct ShowTracksBody {
  // Optional text gives three cases: absent, empty to forget the choice, and a tag to remember it.
  // Code must not treat absent and empty alike.
  std::optional<std::string> audio_language;
  std::optional<std::string> subtitle_language;
  // Excludes a remembered subtitle language: saving "de" clears this, and setting this to true
  // clears "de".
  std::optional<bool> subtitles_off;
  static constexpr FieldRule api_fields[] = {
      {.member = "audio_language", .doc = "A BCP 47 tag; an empty text forgets it."},
      {.member = "subtitle_language",
       .doc = "A BCP 47 tag, which also turns subtitlesOff off; an empty text forgets it."},
      {.member = "subtitles_off", .doc = "True forgets subtitleLanguage."}};
};
BOOST_DESCRIBE_STRUCT(ShowTracksBody, (), (audio_language, subtitle_language, subtitles_off))

struct ShowTracksInput {
  // A show's id and not a media file's, unlike the other path ids in this header.
  int64_t id = 0;
  ShowTracksBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(ShowTracksInput, (), (id, body))

struct ShowIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .doc = "Show ID."}};
};
BOOST_DESCRIBE_STRUCT(ShowIdInput, (), (id))

struct PlansBody {
  playback::Profile profile;
  // At most 100 ids. The answer may hold fewer plans than ids were sent.
  std::vector<int64_t> file_ids;
  std::optional<bool> tracks;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids",
       .max_items = 100,
       .doc = "The files to plan, such as a movie's versions."},
      {.member = "tracks",
       .doc = "Also list each file's audio tracks and subtitles, those beside the file and "
              "downloaded ones included, so a person can choose them before playing. From API "
              "level 34; older servers ignore it."}};
};
BOOST_DESCRIBE_STRUCT(PlansBody, (), (profile, file_ids, tracks))

struct PlansInput {
  PlansBody body;
};
BOOST_DESCRIBE_STRUCT(PlansInput, (), (body))

struct PlaybackPlan {
  // Match plans to the request by this id and not by position: asking for 5, 6 and 7 when 6 is
  // missing gives two plans, and the second is for 7.
  int64_t file_id = 0;
  playback::Mode mode = playback::Mode::Direct;
  std::string protocol;
  std::vector<std::string> reasons;
  playback::VideoPlan video;
  playback::AudioPlan audio;
  std::vector<playback::AudioTrack> audio_tracks;
  std::vector<playback::SubtitleTrack> subtitles;
  // Without the tracks flag both lists stay empty and their keys are absent. A file that has no
  // subtitles also lacks the key when tracks was sent, so a missing key does not mean the flag was
  // ignored. The reasons list is written even when empty.
  static constexpr json::FieldOption json_options[] = {{"audio_tracks", json::kOmitEmpty},
                                                       {"subtitles", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "reasons", .doc = "Why a cheaper mode was not possible."},
      {.member = "audio_tracks",
       .doc = "With tracks: the file's audio tracks, as a decision lists them. Send the chosen "
              "one's index as audioIndex."},
      {.member = "subtitles",
       .doc = "With tracks: every subtitle a play could show, inside the file, beside it and "
              "downloaded, as a decision lists them but without URLs. Send the chosen one's id as "
              "subtitleId."}};
};
BOOST_DESCRIBE_STRUCT(PlaybackPlan, (),
                      (file_id, mode, protocol, reasons, video, audio, audio_tracks, subtitles))

struct PlaybackPlans {
  std::vector<PlaybackPlan> items;
  static constexpr FieldRule api_fields[] = {
      {.member = "items",
       .doc = "In the order asked; files that are missing, not probed yet or unknown are left "
              "out."}};
};
BOOST_DESCRIBE_STRUCT(PlaybackPlans, (), (items))

// The language code a person's tag is searched with: "pt-br", "pt-pt",
// "zh-cn" and "zh-tw" as they are, else the tag's base language ("en-US"
// is "en"); "und" for a tag that does not read.
std::string provider_subtitle_language(std::string_view tag);

// The subtitle route's look-up of a file's downloads; none without the
// service.
DownloadedSubtitles downloaded_subtitles(onlinesubs::OnlineSubtitles& online);

// The 429 sentence of a used-up allowance, with its resume time in UTC
// when the provider gave one.
std::string quota_sentence(Time reset_at);

}  // namespace vc::api
