// The XMLTV listings reader: one document in, the feed's channels and a
// clean, ordered list of programmes out. Strict about structure (a document
// that is not well formed, or not one <tv> element, fails whole) and
// forgiving about content (a bad programme is counted and left out). Every
// text it hands out has passed clean(). It never touches the database, the
// network or the clock.
//
//   xmltv::Parser p(keep, from, to);
//   TRY(p.feed(chunk));   // as the bytes arrive
//   auto feed = TRY(p.finish());
//
// Given a Sink, the parser collects no programmes: it hands them over as
// they are read, so what it holds does not grow with the document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace vc::xmltv {

// One <channel> of the feed.
struct Channel {
  std::string id;                  // never empty, unique within one feed
  std::vector<std::string> names;  // every non-empty display name, in order
  std::string lcn;                 // the channel's number on the tuner, or empty
  std::string logo;                // the first icon's address, or empty
};

// One kept <programme>.
struct Programme {
  std::string channel;  // the feed's channel id
  Time start;           // UTC; may have been moved later to resolve an overlap
  Time stop;            // UTC; after start
  std::string title;    // never empty, at most 300 characters
  std::string episode_title;
  std::optional<int64_t> season;  // as shown to viewers
  std::optional<int64_t> episode;
  std::string episode_label;  // the on-screen text when no number could be read
  std::string kind;           // "episode", "movie", "show" or empty
  std::string series_key;
  std::string air_date;  // "2024" or "2024-01-31", or empty
  std::vector<std::string> categories;
  bool is_new = false;
  bool live = false;
  bool repeat = false;
  bool hd = false;
  std::string rating;
  std::string description;  // at most 4000 characters
  std::string picture;      // the first icon not under /posters/
  std::string poster;       // the first icon under /posters/
};

// What a document gives.
struct Feed {
  std::vector<Channel> channels;      // every accepted channel, kept or not
  std::vector<Programme> programmes;  // kept channels in order, each by start
  int64_t overlaps = 0;               // starts moved to the end of the one before
  int64_t dropped = 0;                // invalid, or left with under 60 s by an overlap
  // With a Sink only: kept channels whose programmes came out of start
  // order. From the first such programme on, nothing more of them was
  // handed over and none of their counts are in overlaps and dropped: they
  // are to be read again by a parser that collects them.
  std::vector<std::string> unordered;
};

// Whether a channel's programmes are collected.
using Keep = std::function<bool(const Channel&)>;

// Where a streaming parser hands what it reads. An error stops the parser
// and is what feed() or finish() returns.
class Sink {
 public:
  virtual ~Sink() = default;
  // Every accepted channel, kept or not, before any programme of it.
  virtual Status channel(const Channel& c) = 0;
  // Kept programmes in document order, a few thousand at a time; each
  // channel's are in start order with its overlaps already resolved, but
  // one channel's need not be contiguous. The sink may move from them.
  virtual Status programmes(std::vector<Programme>& batch) = 0;
};

// A reader fed the document as it arrives. Errors are wrapped "xmltv: …";
// after one, the parser takes nothing more.
class Parser {
 public:
  // keep absent: every channel. A zero from or to leaves that side open; a
  // programme is in the window when stop > from and start < to.
  Parser(Keep keep, Time from, Time to);
  // Streams into sink, which outlives the parser.
  Parser(Keep keep, Time from, Time to, Sink& sink);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Status feed(std::string_view bytes);
  // The end of the document. With a Sink, the Feed has no programmes.
  vc::Result<Feed> finish();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Reads a whole document from r.
vc::Result<Feed> parse(io::Reader& r, Keep keep, Time from, Time to);

// ---- The content rules, for the reader and its tests -----------------------

// "YYYYMMDDhhmm[ss]" with an optional " ±hhmm" zone (UTC without one).
std::optional<Time> parse_time(std::string_view text);

struct EpisodeNumber {
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
};
// The zero-based "season.episode[.part]" form, each number plus one.
std::optional<EpisodeNumber> parse_ns(std::string_view value);

// Control characters out, markup out (inline tags without a space), white
// space collapsed, NFC.
std::string clean(std::string_view text);

// At most 4000 characters: a longer text is cut at its last space within
// 3999 characters and ends with "…".
std::string cap_description(std::string_view text);

}  // namespace vc::xmltv
