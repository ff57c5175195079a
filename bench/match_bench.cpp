// One library run over 1,000 new movie files against a fake TMDB that
// answers every search with one confident title and every title with a full
// record. With the client's own limiter (20 per second, bursts of 10) the run
// should last about (requests - 10) / 20 s: the limiter is the only brake.
// With the limiter opened the run shows the matcher's own cost.
//
//   build/bench/vc_bench --benchmark_filter=BM_MatchLibrary
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/fake_server.h"
#include "metadata/matcher.h"
#include "must.h"
#include "parser/guess.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/records.h"

namespace {

using namespace std::chrono_literals;

// Fifty in the smoke form: the paced run asks TMDB 20 times a second.
const int kFiles = vc::bench::sized(1000, 50);

// Reports every level as disabled and drops any record that still arrives, so the matcher's
// logging writes nothing during the measured run.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Distinct titles of two made-up words, without digits the name reading
// could take for a year or a number.
std::string title_of(int i) {
  // Sixteen entries, one for each base-16 digit that word() takes from its number. No syllable
  // begins another, so different digits can't join into the same word.
  static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ra",  "ten", "vo",  "sul", "dar",
                                           "bel", "nor", "qui", "zan", "fe",  "gor", "hal", "ju"};
  // Spells the three lowest base-16 digits of n, lowest first: 1 gives "Lokaka" and 17 gives
  // "Loloka". Words repeat once n passes 4095.
  auto word = [](int n) {
    std::string w;
    for (int k = 0; k < 3; ++k, n /= 16) w += kSyllables[n % 16];
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  // The first word alone keeps titles distinct while i stays below 4096; the second may wrap.
  // title_of(1) joins word(1) and word(10) into "Lokaka Quikaka".
  return word(i) + " " + word(i * 7 + 3);
}

// Walks the parts between '&' signs and returns the first value stored under key, decoded. A
// missing key and an empty value both give "".
std::string form_value(std::string_view query, std::string_view key) {
  // The last part sets at to size() + 1, which ends the loop; at equal to size() is still a valid
  // start for substr and gives an empty part.
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(at, end - at);
    // The '=' is part of the comparison, so "query" can't match a longer key that merely starts
    // with it.
    if (part.substr(0, key.size() + 1) == std::string(key) + "=") {
      std::string out;
      std::string_view v = part.substr(key.size() + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
          // Two hex digits become one byte, so "%41" gives 'A', and the index then skips both. A
          // '%' with fewer than two characters after it is copied as it stands.
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return "";
}

// The title goes into the JSON unescaped, so it must hold no quotes or backslashes; title_of makes
// only letters and one space. The four person ids come from the movie's id: movie 10000 uses
// 100001 to 100004 and movie 10001 starts at 100011, so no two movies share a person.
std::string movie_body(int64_t id, const std::string& title, int year) {
  return fmt::format(
      R"({{"id":{0},"imdb_id":"tt{0:07}","title":"{1}","original_title":"{1}","release_date":"{2}-05-25","overview":"A story.","tagline":"","runtime":101,
"genres":[{{"id":18,"name":"Drama"}}],"vote_average":7.1,"poster_path":"/p{0}.jpg","backdrop_path":null,"original_language":"en",
"credits":{{"cast":[{{"id":{3},"name":"Lead {0}","character":"Hero","profile_path":null,"order":0}},{{"id":{4},"name":"Second {0}","character":"Friend","order":1}}],
"crew":[{{"id":{5},"name":"Director {0}","job":"Director"}},{{"id":{6},"name":"Writer {0}","job":"Screenplay"}}]}},
"release_dates":{{"results":[{{"iso_3166_1":"US","release_dates":[{{"certification":"PG-13","type":3}}]}}]}},
"keywords":{{"keywords":[{{"id":1,"name":"journey"}}]}},
"recommendations":{{"page":1,"results":[]}},
"videos":{{"results":[{{"key":"k{0}","name":"Trailer","site":"YouTube","type":"Trailer","official":true,"size":1080,"iso_639_1":"en","published_at":"2019-04-01T00:00:00.000Z"}}]}}}})",
      id, title, year, id * 10 + 1, id * 10 + 2, id * 10 + 3, id * 10 + 4);
}

// A fake TMDB that knows every generated title.
class FakeCatalogue {
 public:
  FakeCatalogue() {
    for (int i = 0; i < kFiles; ++i) {
      const int64_t id = 10000 + i;
      const std::string title = title_of(i);
      // Years run from 1950 to 2019 and then start again: file 70 is back at 1950.
      const int year = 1950 + i % 70;
      ids_[title] = {id, year};
      server_.route("GET", fmt::format("/3/movie/{}", id),
                    vc::httpx::FakeReply{.body = movie_body(id, title, year)});
    }
    // The handler captures this, so the object must stay at one address while the server runs.
    // Only an exact, case-sensitive title finds its movie; anything else gets an empty result
    // page.
    server_.route("GET", "/3/search/movie", [this](const vc::httpx::FakeRequest& r) {
      const std::string q = form_value(r.query, "query");
      auto it = ids_.find(q);
      if (it == ids_.end()) return vc::httpx::FakeReply{.body = R"({"page":1,"results":[]})"};
      return vc::httpx::FakeReply{
          .body = fmt::format(
              R"({{"page":1,"total_pages":1,"results":[{{"id":{},"title":"{}","original_title":"{}","release_date":"{}-05-25","popularity":12.5,"vote_average":7.1}}]}})",
              it->second.first, q, q, it->second.second)};
    });
  }
  std::string base_url() const { return server_.url("/3"); }
  size_t requests() const { return server_.request_count(); }
  // Throws for a title the constructor didn't generate, so callers must build theirs with title_of
  // over the same range.
  int year_of(const std::string& title) const { return ids_.at(title).second; }

 private:
  std::map<std::string, std::pair<int64_t, int>> ids_;  // written before the server answers
  // Declared after ids_ so that it is destroyed first, while the map its search handler reads
  // still exists.
  vc::httpx::FakeServer server_;
};

// Builds a new database, fake server and client in each iteration, because a matched library would
// leave the next iteration no work. The limiter is the one thing iterations share.
void run_library(benchmark::State& state, std::shared_ptr<vc::httpx::TokenBucket> limiter) {
  vc::log::Logger quiet(std::make_shared<Discard>());
  for (auto _ : state) {
    state.PauseTiming();
    vc::testing::TempDir dir;
    vc::Context ctx;
    auto pool =
        vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
    vc::db::Queries q(*pool);
    auto lib =
        vc::bench::must(q.create_library(ctx, "movie", "Films", "/films"), "create the library");
    FakeCatalogue fake;
    for (int i = 0; i < kFiles; ++i) {
      const std::string title = title_of(i);
      vc::db::UpsertMediaFileParams p;
      p.library_id = lib.id;
      // Gives paths such as "/films/Lokaka Quikaka (1951)/Lokaka Quikaka.mkv". The row is written
      // directly with its parsed guess, so no film has to exist on disk.
      p.path = fmt::format("/films/{} ({})/{}.mkv", title, fake.year_of(title), title);
      p.size = 1;
      p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
      p.parsed = vc::json::encode(vc::parser::Guess{
          .kind = vc::parser::Kind::Movie, .title = title, .year = fake.year_of(title)});
      if (!q.upsert_media_file(ctx, p)) state.SkipWithError("insert file");
    }
    vc::tmdb::Client::Options o;
    o.key = "bench";
    o.base_url = fake.base_url();
    // Copied, not moved, since the next iteration needs the same limiter again.
    o.limiter = limiter;
    auto client = vc::tmdb::Client::new_with(std::move(o));
    vc::events::Bus bus;
    vc::metadata::Matcher m(q, client.get(), bus, quiet, {});
    state.ResumeTiming();

    auto fin = m.match_library(ctx, vc::metadata::Rematch::No, false, lib);

    state.PauseTiming();
    // A run that missed files would also send fewer requests and look faster than it is, so it is
    // reported as an error.
    if (!fin || fin->matched != kFiles) state.SkipWithError("not every file matched");
    const double requests = static_cast<double>(fake.requests());
    state.counters["requests"] = requests;
    // The time the default limiter alone would need: 2,010 requests give 100 seconds. The open run
    // reports it too, as a figure to compare with.
    state.counters["paced_s"] = (requests - 10) / 20;
    state.ResumeTiming();
  }
}

void BM_MatchLibraryPaced(benchmark::State& state) {
  run_library(state, nullptr);  // the client's own: 20 per second, bursts of 10
}
// Wall time is the measure here, because time spent waiting for the limiter uses hardly any
// processor time.
BENCHMARK(BM_MatchLibraryPaced)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_MatchLibraryOpen(benchmark::State& state) {
  run_library(state, std::make_shared<vc::httpx::TokenBucket>(100000, 1000));
}
BENCHMARK(BM_MatchLibraryOpen)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
