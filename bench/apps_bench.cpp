// The costs of reading the media apps' libraries and mapping their paths:
// a Radarr movie list of 20,000 titles (about 45 MB) decoded within 1 s with
// at most 3 times its size in extra memory (counter "extra_x": the bytes in
// use at the decode's peak, the parsed tree and the records together, over
// the body's size), 3,000 Sonarr series
// within 0.5 s, and an app path mapped onto ours and keyed within 2 µs with
// 32 mappings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <string>

#include "apps/app_client.h"
#include "apps/arr_records.h"
#include "apps/paths.h"

namespace {

std::string movie_list(int n) {
  std::string out = "[";
  const std::string overview(1200, 'o');
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += fmt::format(
        R"j({{"title":"Film {0}","originalTitle":"Film {0}","alternateTitles":[{{"title":"F{0}","sourceType":"tmdb"}}],)j"
        R"j("sortTitle":"film {0}","sizeOnDisk":8000000000,"status":"released","overview":"{1}",)j"
        R"j("images":[{{"coverType":"poster","remoteUrl":"https://image.example/{0}.jpg"}}],"year":1999,)j"
        R"j("path":"/movies/Film {0} (1999)","qualityProfileId":1,"hasFile":true,"monitored":true,)j"
        R"j("minimumAvailability":"released","isAvailable":true,"runtime":117,"tmdbId":{0},)j"
        R"j("imdbId":"tt{0:07}","genres":["Drama","Crime"],"tags":[],"added":"2024-01-01T00:00:00Z",)j"
        R"j("ratings":{{"tmdb":{{"votes":14000,"value":8.1,"type":"user"}}}},)j"
        R"j("movieFile":{{"movieId":{0},"relativePath":"Film {0} (1999).mkv",)j"
        R"j("path":"/movies/Film {0} (1999)/Film {0} (1999).mkv","size":8000000000,)j"
        R"j("dateAdded":"2024-01-02T00:00:00Z","quality":{{"quality":{{"id":7,"name":"Bluray-1080p"}}}},"id":{0}}},)j"
        R"j("popularity":55.25,"id":{0}}})j",
        i, overview);
  }
  return out + "]";
}

std::string series_list(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    std::string seasons;
    for (int s = 1; s <= 8; ++s)
      seasons += fmt::format(
          R"j({}{{"seasonNumber":{},"monitored":true,"statistics":{{"episodeFileCount":10,)j"
          R"j("episodeCount":10,"totalEpisodeCount":10,"sizeOnDisk":30000000000,"percentOfEpisodes":100.0}}}})j",
          s > 1 ? "," : "", s);
    out += fmt::format(
        R"j({{"title":"Show {0}","sortTitle":"show {0}","status":"ended","overview":"{1}","network":"HBO",)j"
        R"j("seasons":[{2}],"year":2011,"path":"/tv/Show {0}","qualityProfileId":1,"seasonFolder":true,)j"
        R"j("monitored":true,"tvdbId":{0},"tmdbId":{0},"imdbId":"tt{0:07}","seriesType":"standard",)j"
        R"j("statistics":{{"seasonCount":8,"episodeFileCount":80,"episodeCount":80,"sizeOnDisk":240000000000}},"id":{0}}})j",
        i, std::string(600, 'o'), seasons);
  }
  return out + "]";
}

int64_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

template <class T>
void decode_list(benchmark::State& state, const std::string& body) {
  const vc::apps::AppClient client;
  for (auto _ : state) {
    std::vector<T> out;
    auto st = client.decode_answer("/list", body, out);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // The decode's peak, measured once outside the timing: its two stages
  // with the tree still held when the records are made.
  const int64_t before = heap_in_use();
  {
    auto tree = vc::json::parse(body);
    std::vector<T> records;
    if (tree) (void)vc::json::from_value(*tree, records, vc::json::kLenient);
    state.counters["extra_x"] =
        static_cast<double>(heap_in_use() - before) / static_cast<double>(body.size());
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

void BM_AppsRadarrMovies(benchmark::State& state) {
  static const std::string body = movie_list(20000);
  decode_list<vc::apps::Movie>(state, body);
}
BENCHMARK(BM_AppsRadarrMovies)->Unit(benchmark::kMillisecond);

void BM_AppsSonarrSeries(benchmark::State& state) {
  static const std::string body = series_list(3000);
  decode_list<vc::apps::Series>(state, body);
}
BENCHMARK(BM_AppsSonarrSeries)->Unit(benchmark::kMillisecond);

void BM_AppsMapPath(benchmark::State& state) {
  vc::apps::PathMap map;
  for (int i = 0; i < 32; ++i)
    map.push_back({fmt::format("/data/share{:02}", i), fmt::format("/srv/media/{:02}", i)});
  const std::string app = "/data/share31/Movies/Heat (1995)/Heat (1995).mkv";
  for (auto _ : state) benchmark::DoNotOptimize(vc::apps::local_key(vc::apps::to_local(map, app)));
}
BENCHMARK(BM_AppsMapPath);

}  // namespace
