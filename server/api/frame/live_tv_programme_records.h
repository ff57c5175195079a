// The published descriptions of one listing and of a channel's guide
// fields. The records belong to package livetv, which knows nothing of the
// API's rules, so their rules are given here; every file that encodes a
// record holding a livetv::Programme or livetv::Channel includes this
// header.
#pragma once

#include "api/frame/schema.h"
#include "livetv/programme.h"
#include "livetv/service.h"

namespace vc::api {

// Records in vc::api carry api_fields as a static member; this specialization supplies the same
// table from outside for a type that can't know FieldRule. It has to be visible before anything
// uses ApiFieldsOf for this type, because C++ doesn't allow a specialization to be declared after
// the general template has been instantiated for it.
template <>
struct ApiFieldsOf<livetv::Programme> {
  // kind, description_source and picture_source have no one_of, so their values are described to
  // readers but not fixed by this table.
  static constexpr FieldRule api_fields[] = {
      {.member = "series_key",
       .doc = "The provider series identity, for recording a series (API level 19)."},
      {.member = "id", .doc = "Stable for this channel and start time."},
      {.member = "season",
       .doc = "A season the provider numbers by year is that year, such as 2026."},
      {.member = "episode_label",
       .doc = "The provider's own episode numbering when it isn't a season and episode."},
      {.member = "air_date",
       .doc = "The original air date as YYYY-MM-DD, or a movie's year as YYYY."},
      {.member = "kind",
       .doc = "episode, show (a programme without episodes, such as news) or movie. Other values "
              "may follow."},
      {.member = "rating", .doc = "A parental rating, when the provider gives one."},
      {.member = "description_source", .doc = "provider or tmdb."},
      {.member = "picture_url",
       .doc = "A 16:9 picture: a path on this server, fetched with the usual authentication."},
      {.member = "picture_source", .doc = "provider or tmdb."},
      {.member = "poster_url", .doc = "A movie's 2:3 poster: a path on this server."},
      {.member = "still_url",
       .doc = "A TMDB episode still or movie backdrop matched to this programme: a path on this "
              "server. The wide details panel and the TVs' hero show it before pictureUrl, "
              "credited as from TMDB; everywhere else shows pictureUrl."},
      {.member = "reminder",
       .doc = "The viewer has a reminder for this programme (API level 15), in the guide and "
              "search replies."},
      {.member = "recording",
       .doc = "Household recording state, only for people who may record (API level 19)."}};
};

// Needs its own specialization, as the rules given for Programme describe only that record's
// direct members.
template <>
struct ApiFieldsOf<livetv::RecordingMark> {
  // The reason codes are examples, not a closed list. A rule_id on a skipped airing tells that a
  // rule passed it over; without one, no lasting rule stands behind the mark.
  static constexpr FieldRule api_fields[] = {
      {.member = "can_cancel", .optional = true},
      {.member = "reason",
       .doc = "Why the programme won't record or didn't, a reason code such as already_recorded, "
              "already_scheduled, in_library, not_new, tuners_busy or listing_gone (API level "
              "19)."},
      {.member = "rule_id",
       .doc = "The series or time rule that made this recording, while the rule lasts: a "
              "skipped airing with a rule id is one the rule passed over."}};
};

// Lists only the members that need explaining.
template <>
struct ApiFieldsOf<livetv::Channel> {
  // now and next depend on the channel having listings, so a reader must cope with a channel that
  // has neither.
  static constexpr FieldRule api_fields[] = {
      {.member = "logo_url",
       .doc = "The channel's logo from the listings provider: a path on this server."},
      {.member = "now", .doc = "What is on now, when the channel has listings."},
      {.member = "next", .doc = "What follows, when the channel has listings."}};
};

}  // namespace vc::api
