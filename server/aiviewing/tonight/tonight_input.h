// The pure half of the daily Tonight picks: which of a person's titles the
// model may choose from (most like what they finished lately, the rest the
// best of everything else, for variety), the words of the request and the
// answer form. Nothing here reads the database or keeps state; every
// function takes the current time, so the same inputs give the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"

namespace vc::aiviewing {

inline constexpr size_t kTonightShortlist = 150;
inline constexpr size_t kTonightByScore = 100;
inline constexpr size_t kTonightFinishedSent = 30;
inline constexpr size_t kTonightPicks = 12;
inline constexpr size_t kTonightAsks = 4;
// A pick's or an ask's reason is cut to this many words.
inline constexpr size_t kTonightReasonWords = 14;

// A finished title as the model gets it: the card, when it was finished
// (the zero time when unknown) and, for a show, its episodes left.
struct TonightWatched {
  catalogue::BrowseItem card;
  Time finished_at;
  std::optional<int64_t> left;
};

// The titles the model may pick from, at most 150, in the order they are
// numbered: every title of cards (in library order) that is neither
// watched, started nor among the finished, by score, filled for variety
// once more than 150 qualify and the person finished something.
// finished and their times are newest first, in the same order.
std::vector<catalogue::BrowseItem> tonight_shortlist_of(
    std::span<const catalogue::BrowseItem> cards, std::span<const catalogue::BrowseItem> finished,
    std::span<const Time> finished_at, Time now);

// The answer form as JSON Schema text, with asks only when the person may
// request titles.
std::string tonight_schema(bool asks);
// The fixed instructions of every Tonight request.
const std::string& tonight_instructions();

// The request's text: the day, the finished titles, the numbered
// shortlist and the numbers of last time's picks still on it.
std::string tonight_input(Time now, bool evening, std::span<const TonightWatched> finished,
                          std::span<const catalogue::BrowseItem> shortlist,
                          std::span<const int64_t> unstarted);

enum class TonightLine { Short, Full };
// A title's line: title and year, kind and genres, and in the full line
// its length, seasons, score, age rating, notes and the overview's start.
std::string tonight_line(TonightLine form, Time now, const catalogue::BrowseItem& card);

// "today", "yesterday", "3 days ago", "2 weeks ago", "4 months ago".
std::string ago_words(Duration d);

// The calendar day of t in the server's local time zone: 2026-12-11.
std::string local_day(Time t);
// Whether t is 16:00 or later, local time.
bool evening_at(Time t);

// The picks as read from a model's answer form.
struct TonightFormPick {
  int64_t number = 0;
  std::string reason;
};
// The picks of an answer; an error when it is no object with a picks array.
Result<std::vector<TonightFormPick>> parse_tonight_form(std::string_view json_text);
// The titles worth asking for in an answer form: none when it has no asks
// array; entries that are no object are skipped.
struct TonightFormAsk {
  std::string title;
  int64_t year = 0;
  std::string kind;
  std::string reason;
};
std::vector<TonightFormAsk> parse_tonight_asks(std::string_view json_text);

// The shortlisted cards picked, in the model's order: numbers outside the
// shortlist or taken before are skipped, at most twelve, each reason cut
// to 14 words.
std::vector<std::pair<catalogue::BrowseItem, std::string>> tonight_picks_of(
    const std::vector<TonightFormPick>& form, std::span<const catalogue::BrowseItem> shortlist);

// "Picked by AI from 150 titles you could watch and the last 30 you finished".
std::string tonight_row_line(int64_t shortlist, int64_t finished);

}  // namespace vc::aiviewing
