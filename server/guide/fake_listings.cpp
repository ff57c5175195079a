/*
 * Stands in for the listings service: an HTTP server that makes up an XMLTV feed around the
 * current time and serves the pictures the feed points to. Requests arrive at answer(), which
 * handles two control addresses under /_fake/, then pictures, then the feed itself, bent by the
 * current mode into redirects, error statuses, oversized or mislabelled bodies. feed() writes
 * either a plain half-hourly grid or, with the household option, a varied schedule drawn from
 * seeded generators. The mode is shared between requests under mu_, and the last gzipped feed is
 * kept under gzipped_mu_.
 */
#include "guide/fake_listings.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/markup.h"
#include "base/text.h"
#include "base/time.h"

namespace vc::guide {

namespace {

constexpr std::array<unsigned char, 76> kPng{
    137, 80, 78,  71,  13,  10, 26,  10,  0,   0,  0,  13,  73, 72,  68, 82, 0,  0,   0,
    2,   0,  0,   0,   3,   8,  2,   0,   0,   0,  54, 136, 73, 214, 0,  0,  0,  17,  73,
    68,  65, 84,  120, 156, 99, 248, 207, 192, 0,  68, 96,  2,  78,  3,  0,  62, 214, 5,
    251, 88, 130, 207, 70,  0,  0,   0,   0,   73, 69, 78,  68, 174, 66, 96, 130};
// A JPEG head: SOI, JFIF, a baseline frame of 4 × 3, EOI.
constexpr std::array<unsigned char, 33> kJpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                              'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                              0x00, 0x00, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x03,
                                              0x00, 0x04, 0x01, 0x01, 0x11, 0x00};
constexpr std::string_view kGif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";

// The length is passed along with the pointer, so zero bytes inside a table are kept.
std::string bytes(const auto& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

// Converted to UTC first, which makes the fixed +0000 true. Midnight at the start of 2026 gives
// "20260101000000 +0000".
std::string stamp(Time t) {
  t = t.utc();
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02} +0000", t.year(), t.month(), t.day(), t.hour(),
                     t.minute(), t.second());
}

struct FakeChannel {
  std::string number;
  std::string name;
};

// Three fixed channels, then generated ones from 10.1 upwards, cut or filled to n. With n = 2 only
// 2.1 and 5.1 remain, with n = 5 the list ends in 10.1 and 11.1, and a negative n gives an empty
// list. The film "Aliens" is tied to the number 5.1, so a list shorter than two has no such film.
std::vector<FakeChannel> channel_list(int n) {
  std::vector<FakeChannel> out{{"2.1", "WXYZ-HD"}, {"5.1", "5.1 FAKE ONE"}, {"7.1", "KFAK-DT"}};
  for (int i = 0; static_cast<int>(out.size()) < n; ++i)
    out.push_back({fmt::format("{}.1", 10 + i), fmt::format("FAKE {}", 10 + i)});
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The household feed's draws: the same channel and start always give the
// same programme (splitmix64), so a refresh rewrites what it listed before.
struct Draw {
  uint64_t state;
  // Each call moves the state on, so an extra draw, or one left out, changes everything drawn
  // after it from the same generator.
  uint64_t next() {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t x = state;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  // A number from 0 to n - 1; n must not be 0, as it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <size_t N>
  std::string_view of(const std::array<std::string_view, N>& a) {
    return a[below(N)];
  }
};

constexpr std::array<std::string_view, 48> kAdjectives{
    "Silent", "Northern", "Broken",  "Golden",   "Hidden", "Final",    "Lost",     "Wild",
    "Secret", "Midnight", "Crimson", "Quiet",    "Last",   "Little",   "Bright",   "Dark",
    "Frozen", "Burning",  "Distant", "Perfect",  "Royal",  "Savage",   "Gentle",   "Hollow",
    "Iron",   "Silver",   "Endless", "Strange",  "Lucky",  "Restless", "Electric", "Wicked",
    "Modern", "Ancient",  "Eternal", "Fearless", "Rising", "Open",     "Deep",     "Sweet",
    "Tender", "Lonely",   "Brave",   "Crooked",  "Sacred", "Faded",    "Shining",  "Velvet"};
constexpr std::array<std::string_view, 48> kNouns{
    "Harbour",   "Kitchen",  "Frontier", "Garden",   "Empire",  "Station", "Valley",  "Island",
    "Detective", "Doctors",  "Family",   "Hearts",   "Witness", "Legacy",  "Hunters", "Rivers",
    "Café",      "Mountain", "Castle",   "Circle",   "Shadows", "Streets", "Justice", "Kingdom",
    "Academy",   "Ranch",    "Bakery",   "Hospital", "Lawyers", "Crew",    "Summer",  "Winter",
    "Coast",     "Desert",   "Orchard",  "Motel",    "Diner",   "Bridge",  "Season",  "Secrets",
    "Señora",    "Patrol",   "Workshop", "Voyage",   "Archive", "Manor",   "Quarter", "Signal"};
constexpr std::array<std::string_view, 12> kNews{
    "Morning News",      "Midday News",        "Evening News",  "World News Tonight",
    "Local News at Six", "Business Report",    "Weather Watch", "News at Ten",
    "Politics Today",    "The Week in Review", "Newsnight",     "Breakfast Live"};
constexpr std::array<std::string_view, 12> kSport{
    "Premier Football", "College Basketball", "Tennis Open",   "Golf Championship",
    "Motor Racing",     "Baseball Tonight",   "Boxing Night",  "Rugby Union",
    "Cycling Tour",     "Ice Hockey",         "Sports Centre", "Athletics Grand Prix"};
// First and last names go into the feed unescaped, as element text and inside a quoted role
// attribute, so an entry must not contain an ampersand, an angle bracket or a double quote.
constexpr std::array<std::string_view, 24> kFirst{
    "Anna",  "James", "Maria", "David",  "Chloé", "Robert", "Sarah", "Michael",
    "Laura", "Peter", "Emma",  "Daniel", "Julia", "Thomas", "Nora",  "Samuel",
    "Elena", "Oscar", "Grace", "Henry",  "Zoë",   "Lucas",  "Ruth",  "Victor"};
constexpr std::array<std::string_view, 24> kLast{
    "Walker", "Chen",     "Okafor", "Müller",  "Rossi",  "Novak",    "Ibarra", "Lindqvist",
    "Brown",  "Kowalski", "Haddad", "Moreau",  "Tanaka", "Sullivan", "Petrov", "García",
    "Evans",  "Nakamura", "Byrne",  "Fischer", "Santos", "Quinn",    "Adams",  "Dubois"};
constexpr std::array<std::string_view, 16> kGenres{
    "Drama",  "Comedy",  "Crime",  "Documentary", "Reality", "Action", "Romance",  "Mystery",
    "Family", "Cooking", "Travel", "Science",     "History", "Music",  "Thriller", "Animated"};
// Each word must begin with a lowercase ASCII letter, because sentences() capitalises by
// arithmetic on the first byte. An accented first letter would come out as broken UTF-8.
constexpr std::array<std::string_view, 96> kWords{
    "a",         "the",      "old",       "friend",     "returns",    "to",       "town",
    "with",      "news",     "that",      "changes",    "everything", "while",    "detective",
    "follows",   "lead",     "across",    "city",       "and",        "family",   "faces",
    "difficult", "choice",   "after",     "storm",      "leaves",     "them",     "stranded",
    "on",        "island",   "meanwhile", "rival",      "plans",      "surprise", "wedding",
    "goes",      "wrong",    "when",      "secret",     "from",       "past",     "comes",
    "light",     "young",    "chef",      "must",       "prove",      "herself",  "in",
    "kitchen",   "of",       "famous",    "restaurant", "team",       "races",    "against",
    "time",      "find",     "missing",   "heir",       "before",     "deadline", "two",
    "brothers",  "discover", "letter",    "hidden",     "for",        "decades",  "nurse",
    "uncovers",  "truth",    "about",     "hospital",   "his",        "her",      "new",
    "neighbour", "small",    "village",   "celebrates", "annual",     "festival", "but",
    "someone",   "is",       "watching",  "closely",    "journey",    "through",  "mountains",
    "reveals",   "an",       "ancient",   "mystery",    "again"};
constexpr std::array<std::string_view, 5> kRatings{"TV-G", "TV-PG", "TV-14", "TV-MA", "TV-Y7"};

// count words of the description vocabulary, as sentences.
std::string sentences(Draw& d, size_t count) {
  std::string out;
  bool start = true;
  for (size_t w = 0; w < count; ++w) {
    std::string word(d.of(kWords));
    if (start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!out.empty()) out += ' ';
    out += word;
    // A sentence ends after the last word, or after any other with a chance of one in nine; the
    // next word then takes a capital. The last word makes no draw here, since the test on its left
    // already decides.
    start = w + 1 == count || d.below(9) == 0;
    if (start) out += '.';
  }
  return out;
}

std::string person(Draw& d) {
  return fmt::format("{} {}", d.of(kFirst), d.of(kLast));
}

// The leading element is named by the caller ("presenter", "director"), and an empty name leaves
// it out. The writer and the producer are written even when actors is 0.
std::string credits(Draw& d, size_t actors, std::string_view lead) {
  std::string out = "<credits>";
  if (!lead.empty()) out += fmt::format("<{0}>{1}</{0}>", lead, person(d));
  for (size_t a = 0; a < actors; ++a)
    out += fmt::format("<actor role=\"{}\">{}</actor>", person(d), person(d));
  out += fmt::format("<writer>{}</writer><producer>{}</producer></credits>", person(d), person(d));
  return out;
}

std::string yyyymmdd(int64_t t) {
  const Time u = Time::from_unix(t).utc();
  return fmt::format("{:04}{:02}{:02}", u.year(), u.month(), u.day());
}

// One programme of channel i (its feed id fake.i) from start to stop.
std::string household_programme(size_t i, int64_t start, int64_t stop, std::string_view base) {
  // Unix seconds stay far below 2^40, so the channel's index in the upper bits and the start in
  // the lower ones don't overlap, and each pair of channel and start has its own seed.
  Draw d{(static_cast<uint64_t>(i) << 40) ^ static_cast<uint64_t>(start)};
  const int64_t minutes = (stop - start) / 60;
  const std::string times =
      fmt::format("<programme channel=\"fake.{}\" start=\"{}\" stop=\"{}\">", i,
                  stamp(Time::from_unix(start)), stamp(Time::from_unix(stop)));
  const std::string tail = fmt::format(
      "<length units=\"minutes\">{}</length><video><quality>HDTV</quality></video>"
      "<audio><stereo>stereo</stereo></audio><subtitles type=\"teletext\"/>",
      minutes);
  // The channel's index settles its character: of every ten, the first shows only news, the second
  // news about one time in four and sport otherwise, and the other eight films and series. The
  // draw is made only for the second, so the other channels' sequences don't include it.
  const size_t kind = i % 10;
  if (kind == 0 || (kind == 1 && d.below(4) == 0)) {  // news
    return fmt::format(
        "{}<title lang=\"en\">{}</title><desc lang=\"en\">{}</desc>{}"
        "<category lang=\"en\">News</category>{}<new/></programme>\n",
        times, d.of(kNews), sentences(d, 20 + d.below(21)), credits(d, 1, "presenter"), tail);
  }
  if (kind == 1) {  // sport, live
    return fmt::format(
        "{}<title lang=\"en\">{}</title><sub-title lang=\"en\">{} v {}</sub-title>"
        "<desc lang=\"en\">{}</desc>{}<category lang=\"en\">Sports</category>"
        "<category lang=\"en\">Sports event</category>{}<live/></programme>\n",
        times, d.of(kSport), d.of(kNouns), d.of(kNouns), sentences(d, 20 + d.below(21)),
        credits(d, 0, "commentator"), tail);
  }
  // Of the lengths household_channel() draws only 120 minutes gets here, and only if it wasn't cut
  // short: a slot from 23:00 ends at midnight, lasts 60 minutes and becomes a series episode.
  if (minutes >= 90) {  // a film
    const uint64_t film = d.next() % 5000;
    // A generator seeded by the film's number alone, so title, description, credits, year and
    // genre are the same on whichever channel and at whatever time it runs. Drawing any of these
    // from d would give one film several descriptions. Its programme ID is the number plus 10,
    // from 10 to 5009, which keeps it apart from the 1 used by "Aliens".
    Draw f{film};
    return fmt::format(
        "{}<title lang=\"en\">The {} {}</title><desc lang=\"en\">{}</desc>{}<date>{}</date>"
        "<category lang=\"en\">Movie</category><category lang=\"en\">{}</category>"
        "<icon src=\"{}/posters/film-{}.jpg\"/>"
        "<episode-num system=\"dd_progid\">MV{:08}.0000</episode-num>{}"
        "<rating system=\"MPAA\"><value>PG-13</value></rating>"
        "<star-rating><value>{}/4</value></star-rating></programme>\n",
        times, markup_escape(f.of(kAdjectives)), markup_escape(f.of(kNouns)),
        sentences(f, 20 + f.below(21)), credits(f, 3 + f.below(6), "director"), 1950 + f.below(75),
        f.of(kGenres), base, film, film + 10, tail, 1 + f.below(4));
  }
  // One of the channel's 24 series; its episode by the day and hour.
  const uint64_t series = i * 24 + d.below(24);
  // What belongs to the series (title, credits, genre, rating) comes from s, and what belongs to
  // the airing (episode, its name, description, repeat) from d. Channel 2 owns series 48 to 71 and
  // channel 3 owns 72 to 95, so no two channels share one. The multiplier puts the seeds beyond
  // the film numbers: 48 * 7919 = 380112, against at most 4999.
  Draw s{series * 7919};
  const std::string title = s.below(5) == 0
                                ? fmt::format("The {} {}", s.of(kAdjectives), s.of(kNouns))
                                : fmt::format("{} {}", s.of(kAdjectives), s.of(kNouns));
  // Written in three forms below. Season 3, episode 7 is "2.6." in xmltv_ns, which counts from
  // zero, S3E7 on screen, and 0307 at the end of the programme ID. Episodes stop at 22, so season
  // * 100 + episode is different for each pair, and its highest value, 1222, fits the four digits.
  const size_t season = 1 + d.below(12), episode = 1 + d.below(22);
  // Two airings in three are repeats: they get a date up to 2999 days back and a previously-shown
  // element, where a first showing has its own day and is marked new.
  const bool repeat = d.below(3) != 0;
  return fmt::format(
      "{}<title lang=\"en\">{}</title><sub-title lang=\"en\">{} {}</sub-title>"
      "<desc lang=\"en\">{}</desc>{}<date>{}</date><category lang=\"en\">Series</category>"
      "<category lang=\"en\">{}</category><icon src=\"{}/pictures/show-{}.png\"/>"
      "<series-id system=\"cseries\">fake-{}</series-id>"
      "<episode-num system=\"xmltv_ns\">{}.{}.</episode-num>"
      "<episode-num system=\"onscreen\">S{}E{}</episode-num>"
      "<episode-num system=\"dd_progid\">EP{:06}.{:04}</episode-num>{}{}"
      "<rating system=\"VCHIP\"><value>{}</value></rating></programme>\n",
      times, markup_escape(title), d.of(kAdjectives), d.of(kNouns), sentences(d, 20 + d.below(21)),
      credits(s, 3 + s.below(6), "director"),
      yyyymmdd(repeat ? start - static_cast<int64_t>(d.below(3000)) * 86400 : start), s.of(kGenres),
      base, series, series, season - 1, episode - 1, season, episode, series,
      season * 100 + episode, tail,
      repeat ? fmt::format("<previously-shown start=\"{}\"/>",
                           yyyymmdd(start - static_cast<int64_t>(d.below(3000)) * 86400))
             : std::string("<new/>"),
      s.of(kRatings));
}

// Channel i's household programmes overlapping [from, to): each day laid
// out from midnight UTC on its own, so a later feed lists the same ones.
// On 5.1 the film "Aliens" runs for the hour from next_hour.
void household_channel(std::string& out, size_t i, bool aliens_channel, int64_t from, int64_t to,
                       int64_t next_hour, std::string_view base) {
  // Starts at the midnight at or before from, not at from itself. The starts depend on the lengths
  // drawn earlier in the day, so beginning elsewhere would give another schedule each time the
  // window moves.
  for (int64_t day = from / 86400 * 86400; day < to; day += 86400) {
    for (int64_t t = day; t < day + 86400 && t < to;) {
      // An exact match is enough, as the cut further down makes a programme end at next_hour
      // rather than run across it. The film lasts an hour from a full hour and so can't pass
      // midnight. The starts after it on that day may differ between feeds made in different
      // hours; the next midnight begins afresh.
      if (aliens_channel && t == next_hour) {
        if (t + 3600 > from)
          out += fmt::format(
              "<programme channel=\"fake.{0}\" start=\"{1}\" stop=\"{2}\"><title>Aliens</title>"
              "<date>1986</date><category>Movie</category>"
              "<icon src=\"{3}/posters/aliens.jpg\"/>"
              "<episode-num system=\"dd_progid\">MV00000001.0000</episode-num></programme>\n",
              i, stamp(Time::from_unix(t)), stamp(Time::from_unix(t + 3600)), base);
        t += 3600;
        continue;
      }
      // Seeded like the programme itself but for the extra constant, so the length isn't taken
      // from the same sequence as the programme's contents.
      Draw d{(static_cast<uint64_t>(i) << 40) ^ static_cast<uint64_t>(t) ^ 0x5bd1e995ULL};
      static constexpr std::array<int64_t, 8> kMinutes{30, 30, 30, 30, 60, 60, 60, 120};
      int64_t stop = t + kMinutes[d.below(kMinutes.size())] * 60;
      // Nothing runs past midnight, which is what lets each day be laid out independently. As t is
      // before the day's end, stop stays later than t and the loop moves on.
      stop = std::min(stop, day + 86400);
      if (aliens_channel && t < next_hour && stop > next_hour) stop = next_hour;
      // Programmes over before the window are worked out for their lengths but not written. One
      // that began earlier and is still running at from is written with its true start.
      if (stop > from) out += household_programme(i, t, stop, base);
      t = stop;
    }
  }
}

}  // namespace

std::string gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that a single deflate call with Z_FINISH can take the whole input;
  // the string is then cut to the bytes written.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FakeListings::FakeListings(FakeListingsOptions options, std::unique_ptr<httpx::FakeServer> server)
    : options_(options), server_(std::move(server)) {}

FakeListings::~FakeListings() {
  // The request handler holds a plain pointer to this object, so the server is stopped here, while
  // the mode and the mutexes still exist; members are destroyed only after this body.
  server_->stop();
}

Result<std::unique_ptr<FakeListings>> FakeListings::start(FakeListingsOptions options,
                                                          uint16_t port) {
  auto server = TRY(httpx::FakeServer::listen(port));
  std::unique_ptr<FakeListings> f(new FakeListings(options, std::move(server)));
  // The handler keeps this pointer for the server's life. It stays valid when the unique_ptr is
  // handed to the caller, because the object on the heap doesn't move.
  FakeListings* self = f.get();
  f->server_->fallback([self](const httpx::FakeRequest& req) { return self->answer(req); });
  return f;
}

std::string FakeListings::url() const {
  return server_->url();
}

// Replaces the whole mode under the lock, so a request sees either the old settings or the new
// ones, never a mixture.
void FakeListings::set_mode(const FakeListingsMode& mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string FakeListings::feed() const {
  int shift = 0;
  {
    // Held only for the copy. answer() calls feed() with gzipped_mu_ held, so the order is
    // gzipped_mu_ before mu_; code that holds mu_ must not take gzipped_mu_, or the two could
    // deadlock.
    std::lock_guard lock(mu_);
    shift = mode_.shift_minutes;
  }
  const std::string base = url();
  const Time now = Time::now();
  // The window is aligned to half hours. At 10:47 UTC half is 10:30, the feed begins at 04:30 and
  // next_hour is 11:00. As next_hour changes only on a half-hour boundary, feeds made within the
  // same half hour have the same times.
  const int64_t half = now.unix() / 1800 * 1800;
  const int64_t from = half - 6 * 3600;
  const int64_t to = half + int64_t{options_.days} * 86400;
  const int64_t next_hour = (now.unix() / 3600 + 1) * 3600;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"fake\">\n";
  const auto channels = channel_list(options_.channels);
  for (size_t i = 0; i < channels.size(); ++i) {
    out += fmt::format(
        "<channel id=\"fake.{0}\"><display-name>{1}</display-name><lcn>{2}</lcn>"
        "<icon src=\"{3}/pictures/logo-{0}.png\"/></channel>\n",
        i, markup_escape(channels[i].name), channels[i].number, base);
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    // The household schedule leaves the shift unused; only the plain grid below moves with it.
    if (options_.household) {
      household_channel(out, i, channels[i].number == "5.1", from, to, next_hour, base);
      continue;
    }
    for (int64_t t = from; t < to; t += 1800) {
      const int64_t start = t + shift * 60;
      // Decided by the unshifted slot, so the film moves with the rest of the grid. With next_hour
      // at 11:00 and a shift of 15 it runs from 11:15 to 12:15, the 11:30 slot is dropped, and the
      // next show starts at 12:15.
      const bool aliens = channels[i].number == "5.1" && (t == next_hour || t == next_hour + 1800);
      if (aliens && t == next_hour + 1800) continue;  // the film runs an hour
      if (aliens) {
        out += fmt::format(
            "<programme channel=\"fake.{0}\" start=\"{1}\" stop=\"{2}\"><title>Aliens</title>"
            "<date>1986</date><category>Movie</category>"
            "<icon src=\"{3}/posters/aliens.jpg\"/>"
            "<episode-num system=\"dd_progid\">MV00000001.0000</episode-num></programme>\n",
            i, stamp(Time::from_unix(start)), stamp(Time::from_unix(start + 3600)), base);
        continue;
      }
      // Counted from the start of the window, with 20 episodes to a season: slot 25 is "Episode
      // 25" and S2E6. The number belongs to the place in the window, so a broadcast at a given
      // hour gets a lower one as the window moves on.
      const int64_t n = (t - from) / 1800;
      out += fmt::format(
          "<programme channel=\"fake.{0}\" start=\"{1}\" stop=\"{2}\">"
          "<title>Fake Show {0}</title><sub-title>Episode {3}</sub-title>"
          "<desc>Episode {3} of fake show {0}.</desc><category>Series</category>"
          "<category>Drama</category><series-id system=\"cseries\">fake-{0}</series-id>"
          "<episode-num system=\"onscreen\">S{4}E{5}</episode-num>"
          "<episode-num system=\"dd_progid\">EP{0:06}.{3:04}</episode-num>"
          "<icon src=\"{6}/pictures/show-{0}.png\"/></programme>\n",
          i, stamp(Time::from_unix(start)), stamp(Time::from_unix(start + 1800)), n, n / 20 + 1,
          n % 20 + 1, base);
    }
  }
  out += "</tv>\n";
  return out;
}

// The order of the checks matters. The control addresses come before the test for GET, since one
// of them takes a PUT, and neither they nor the pictures are affected by the mode.
httpx::FakeReply FakeListings::answer(const httpx::FakeRequest& req) const {
  if (req.method == "GET" && req.path == "/_fake/requests") {
    json::array list;
    for (const auto& r : server_->requests()) {
      // The control calls are left out, so the list shows only what the client under test has
      // sent.
      if (r.path.starts_with("/_fake/")) continue;
      json::object headers;
      // Names are lowercased for lookup, so of headers repeated under one name the last value
      // remains.
      for (const auto& h : r.headers) headers[to_lower_ascii(h.name)] = h.value;
      list.push_back(json::object{{"path", r.path}, {"query", r.query}, {"headers", headers}});
    }
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = json::serialize(list)};
  }
  if (req.method == "PUT" && req.path == "/_fake/mode") {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return {.status = 400, .body = "a JSON object"};
    // Begins with the defaults, so a setting missing from the body, or of the wrong JSON type,
    // returns to its default instead of keeping its present value. An empty object resets the
    // mode.
    FakeListingsMode m;
    const auto& o = v->as_object();
    if (auto* x = o.if_contains("status"); x && x->is_int64())
      m.status = static_cast<int>(x->as_int64());
    if (auto* x = o.if_contains("retryAfter"); x && x->is_string()) m.retry_after = x->as_string();
    // The wait may come as a number too: 120 and "120" give the same header.
    if (auto* x = o.if_contains("retryAfter"); x && x->is_int64())
      m.retry_after = std::to_string(x->as_int64());
    if (auto* x = o.if_contains("plainGzip"); x && x->is_bool()) m.plain_gzip = x->as_bool();
    if (auto* x = o.if_contains("oversize"); x && x->is_bool()) m.oversize = x->as_bool();
    if (auto* x = o.if_contains("redirect"); x && x->is_string()) m.redirect = x->as_string();
    if (auto* x = o.if_contains("shiftMinutes"); x && x->is_int64())
      m.shift_minutes = static_cast<int>(x->as_int64());
    // The cast is well defined because start() creates the object as non-const, and set_mode()
    // does its own locking.
    const_cast<FakeListings*>(this)->set_mode(m);
    return {.status = 204};
  }
  if (req.method != "GET") return {.status = 405};
  if (req.path.starts_with("/pictures/") || req.path.starts_with("/posters/")) {
    const std::string name = req.path.substr(req.path.rfind('/') + 1);
    // Tested before the endings, as ".png" would otherwise match this name and return a picture.
    if (name == "gone.png") return {.status = 410};
    // A JPEG head padded with zeros to 1 MiB and one byte: 33 + 1048544 = 1048577.
    if (name == "big.jpg")
      return {.status = 200,
              .headers = {{"Content-Type", "image/jpeg"}},
              .body = bytes(kJpeg) + std::string((1 << 20) + 1 - kJpeg.size(), '\0')};
    if (name == "anim.gif")
      return {.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body = std::string(kGif)};
    if (name.ends_with(".png"))
      return {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = bytes(kPng)};
    if (name.ends_with(".jpg"))
      return {.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = bytes(kJpeg)};
    return {.status = 404};
  }
  if (req.path != "/api/xmltv") return {.status = 404};
  FakeListingsMode mode;
  {
    // The rest of the request works from this copy, so a mode set meanwhile doesn't change the
    // choice of reply halfway through.
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  std::string auth, email, ids;
  // Values are taken as sent, without percent-decoding, which is enough because only their
  // presence counts. Parts without an equals sign are skipped.
  for (const auto& part : split(req.query, '&')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "DeviceAuth") auth = value;
    if (key == "Email") email = value;
    if (key == "DeviceIDs") ids = value;
  }
  // Either DeviceAuth alone or both Email and DeviceIDs are required. This comes ahead of the
  // mode, so a request without them gets 401 even when a redirect or another status is set.
  if (auth.empty() && (email.empty() || ids.empty())) return {.status = 401};
  // Wins over the status: with both set, the reply is the 302.
  if (!mode.redirect.empty()) return {.status = 302, .headers = {{"Location", mode.redirect}}};
  if (mode.status != 200) {
    httpx::FakeReply r{.status = mode.status};
    if (!mode.retry_after.empty()) r.headers.push_back({"Retry-After", mode.retry_after});
    return r;
  }
  const bool wants_gzip = req.header("Accept-Encoding").find("gzip") != std::string::npos;
  if (mode.oversize) {
    // A well-formed document of exactly 32 MiB, the tags taking 9 bytes, and then one space more,
    // 33554433 bytes in all. It has to stay above kMaxFeedBody in download.h, and goes out without
    // compression even to a client that accepts gzip.
    std::string body = "<tv>" + std::string((32 << 20) - 9, ' ') + "</tv>" + " ";
    return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = body};
  }
  if (wants_gzip && !mode.plain_gzip) {
    // The half hour taken before the feed is made: one made across the
    // boundary is only made again at the next request.
    const int64_t half = Time::now().unix() / 1800 * 1800;
    // Held while the feed is made, so requests arriving together wait for one feed instead of each
    // building their own. The options and the address are fixed for the object's life, which
    // leaves the half hour and the shift to tell whether the kept body still fits.
    std::lock_guard lock(gzipped_mu_);
    if (gzipped_.half != half || gzipped_.shift != mode.shift_minutes)
      gzipped_ = {.half = half, .shift = mode.shift_minutes, .body = gzip(feed())};
    return {.status = 200,
            .headers = {{"Content-Type", "application/xml"}, {"Content-Encoding", "gzip"}},
            .body = gzipped_.body};
  }
  std::string body = feed();
  // Plain XML under a gzip header, whether or not the client accepts gzip, to exercise a reader
  // that believes the header.
  if (mode.plain_gzip)
    return {.status = 200,
            .headers = {{"Content-Type", "application/xml"}, {"Content-Encoding", "gzip"}},
            .body = std::move(body)};
  return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = std::move(body)};
}

}  // namespace vc::guide
