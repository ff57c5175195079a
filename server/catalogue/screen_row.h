// A drawn row of Home or a library screen as apps receive it: built-in rows
// of titles, episodes or Continue watching, and media lists' rows. The
// layout code decides which rows a screen draws and in what order; the
// records here are only what goes on the wire.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/gateway.h"
#include "catalogue/browse_cards.h"
#include "catalogue/continue_watching.h"
#include "catalogue/json_keys.h"

namespace vc::catalogue {

// Where a row's See all goes: a library's grid with these options, or a
// list's page.
struct ScreenRowLink {
  std::string kind;  // "library" or "list"
  int64_t library_id = 0;
  std::string sort;
  std::string filter;
  std::string genre;
  std::string decade;
  int64_t list_id = 0;
  static constexpr json::FieldOption json_options[] = {
      {"library_id", json::kOmitEmpty}, {"sort", json::kOmitEmpty},   {"filter", json::kOmitEmpty},
      {"genre", json::kOmitEmpty},      {"decade", json::kOmitEmpty}, {"list_id", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(ScreenRowLink, (), (kind, library_id, sort, filter, genre, decade, list_id))

// Where a list row's titles come from.
struct ScreenRowSource {
  std::string kind;  // "tmdb", "mdblist", "library", "import" or "tonight"
  std::string name;  // the words after "From"
  std::string url;
  static constexpr json::FieldOption json_options[] = {{"url", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ScreenRowSource, (), (kind, name, url))

// A title the Tonight picks would like the household to request.
struct TonightRequestable {
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::string poster_path;
  static constexpr json::FieldOption json_options[] = {{"year", json::kOmitEmpty},
                                                       {"poster_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TonightRequestable, (), (media_type, tmdb_id, title, year, poster_path))

// Why today's Tonight picks could not be made: the AI failure, under the
// row's own name.
struct TonightFailure : ai::Failure {
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
};
BOOST_DESCRIBE_STRUCT(TonightFailure, (ai::Failure),
                      (reason, whose, provider, provider_name, until, detail))

// The Tonight record of a row: the offer to turn Tonight on, or the day's
// picks (stale while today's try failed and an earlier day's stand).
struct TonightRow {
  std::string state;  // "off", "offer", "on" or "stale"
  std::string day;    // the local day of the picks shown, 2026-12-11
  bool evening = false;
  std::optional<Time> picked_at;
  std::vector<TonightRequestable> requestable;
  std::optional<TonightFailure> failure;
  int64_t sends_titles = 0;    // shortlisted library titles sent a day
  int64_t sends_finished = 0;  // recently finished titles sent a day
  static constexpr json::FieldOption json_options[] = {
      {"day", json::kOmitEmpty},          {"evening", json::kOmitEmpty},
      {"picked_at", json::kOmitEmpty},    {"failure", json::kOmitEmpty},
      {"sends_titles", json::kOmitEmpty}, {"sends_finished", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TonightRow, (),
                      (state, day, evening, picked_at, requestable, failure, sends_titles,
                       sends_finished))

// What the offer row says Tonight would send once turned on.
inline constexpr int64_t kTonightSendsTitles = 150;
inline constexpr int64_t kTonightSendsFinished = 30;

struct ScreenRow {
  std::string id;
  std::string style;
  std::string title;
  std::string subtitle;
  std::vector<BrowseItem> items;
  std::vector<EpisodeCard> episodes;
  std::vector<ContinueItem> continue_items;
  std::optional<ScreenRowLink> see_all;
  std::optional<ScreenRowSource> source;
  int64_t list_id = 0;
  std::optional<TonightRow> tonight;
  static constexpr json::FieldOption json_options[] = {
      {"subtitle", json::kOmitEmpty}, {"items", json::kOmitEmpty},
      {"episodes", json::kOmitEmpty}, {"continue_items", json::kOmitEmpty, "continue"},
      {"see_all", json::kOmitEmpty},  {"source", json::kOmitEmpty},
      {"list_id", json::kOmitEmpty},  {"tonight", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(ScreenRow, (),
                      (id, style, title, subtitle, items, episodes, continue_items, see_all, source,
                       list_id, tonight))

}  // namespace vc::catalogue
