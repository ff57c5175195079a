/*
 * Checks the detector from its plain functions up to the whole loop. The window, audio pick,
 * packing and schedule tests work on values alone. The Season tests generate four sound files with
 * the real ffmpeg, register them in a test catalogue and run passes through wrapper scripts that
 * count or fail the runs, so cache use shows up as a number of runs. The Loop tests put a stub in
 * place of the listed-seasons pass and look only at when passes start and stop. An ffmpeg on the
 * PATH is needed.
 */
#include "segments/detector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "segments/fingerprint_cache.h"

namespace vc::segments {
namespace {

using namespace std::chrono_literals;

TEST(Windows, ByDuration) {
  struct Case {
    int64_t duration;
    Window intro, credits;
  };
  // For the hour both limits apply: a quarter would be 900'000 and is cut to 600'000, and the
  // credits start at 3'600'000 - 450'000. The last case has an odd length: halves and quarters
  // round down, so the spare millisecond goes to the credits.
  const Case cases[] = {
      {1'800'000, {0, 450'000}, {1'350'000, 450'000}},  // 30 minutes
      {3'600'000, {0, 600'000}, {3'150'000, 450'000}},  // an hour
      {240'000, {0, 60'000}, {120'000, 120'000}},       // 4 minutes
      {240'001, {0, 60'000}, {120'000, 120'001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(intro_window(c.duration), c.intro);
    EXPECT_EQ(credits_window(c.duration), c.credits);
  }
}

probe::AudioStream audio(int64_t index, std::string lang, bool def) {
  return {.index = index, .language = std::move(lang), .default_ = def};
}

TEST(AudioPick, SeasonLanguageThenDefaultThenFirst) {
  probe::MediaInfo fr_default{.audio = {audio(1, "eng", false), audio(2, "fre", true)}};
  probe::MediaInfo no_lang{.audio = {audio(1, "", true)}};
  // The file without a probe and the default stream without a language are passed over, and so is
  // "eng", which is not a default.
  EXPECT_EQ(season_language({std::nullopt, no_lang, fr_default}), "fre");
  EXPECT_EQ(season_language({no_lang}), "");

  struct Case {
    const char* name;
    probe::MediaInfo info;
    std::string language;
    int64_t want;
  };
  // The indexes 3 and 5 differ from the places 0 and 1 in the list, so returning a place instead
  // of the container index would fail.
  const Case cases[] = {
      {"the season's language",
       {.audio = {audio(3, "eng", true), audio(5, "fre", false)}},
       "fre",
       5},
      {"else the default", {.audio = {audio(3, "eng", false), audio(5, "ger", true)}}, "fre", 5},
      {"else the first", {.audio = {audio(3, "eng", false), audio(5, "ger", false)}}, "fre", 3},
      {"no language", {.audio = {audio(3, "fre", false), audio(5, "ger", true)}}, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_index(c.info, c.language), c.want);
  }
}

TEST(FingerprintCache, PackAndBoundedUnpack) {
  std::vector<uint32_t> words;
  // The unsigned product wraps, which is well defined, and gives words that use the high bits too.
  for (uint32_t i = 0; i < 1000; ++i) words.push_back(i * 2654435761u);
  const auto blob = pack(words);
  EXPECT_EQ(unpack(blob, 1000), words);
  EXPECT_TRUE(unpack(blob, 999).empty());  // more than the window can hold
  auto broken = blob;
  // Half a blob has to give nothing at all, not the words that could still be read.
  broken.resize(blob.size() / 2);
  EXPECT_TRUE(unpack(broken, 1000).empty());
  EXPECT_TRUE(unpack(std::vector<uint8_t>{1, 2, 3}, 1000).empty());
  // By the count the region test uses, ten minutes give (600 * 5512 - 2048) / 172 = 19'216 words,
  // so the bound leaves a few to spare.
  EXPECT_EQ(words_in_window(600'000), 19'228u);
  EXPECT_EQ(parse_silences(silences_json(std::vector<int64_t>{0, 26'043})),
            (std::vector<int64_t>{0, 26'043}));
  EXPECT_EQ(silences_json({}), "[]");
  // One entry that is not a number empties the whole list.
  EXPECT_TRUE(parse_silences("[1, \"x\"]").empty());
}

TEST(PassSchedule, TimerTickAndReRuns) {
  using T = PassSchedule::Time;
  // Every time is passed in, so hours go by here without any waiting.
  const T t0{};
  PassSchedule s(2min, 6h, t0);
  EXPECT_FALSE(s.due(t0 + 119s, false));
  EXPECT_TRUE(s.due(t0 + 2min, false));
  // Two library events 30 s apart: one pass, 2 minutes after the second.
  s.changed(t0 + 10min, false);
  s.changed(t0 + 10min + 30s, false);
  EXPECT_FALSE(s.due(t0 + 12min, false));
  EXPECT_EQ(s.next_wake(), t0 + 12min + 30s);
  EXPECT_TRUE(s.due(t0 + 12min + 30s, false));
  // The yes just above used up the timer, so a second later there is nothing left to start.
  EXPECT_FALSE(s.due(t0 + 12min + 31s, false));
  // An event during a pass is remembered and runs Delay after its end.
  s.changed(t0 + 20min, true);
  s.pass_ended(t0 + 25min);
  // The mark became a timer at 25 min + 2 min = 27 min, counted from the pass's end and not from
  // the event at 20 min.
  EXPECT_FALSE(s.due(t0 + 26min, false));
  EXPECT_TRUE(s.due(t0 + 27min, false));
  // Without a mark, a pass's end starts nothing.
  s.pass_ended(t0 + 30min);
  EXPECT_EQ(s.next_wake(), t0 + 6h);
  // The tick while idle starts a pass at once; while running, a re-run.
  EXPECT_TRUE(s.due(t0 + 6h, false));
  // The tick at 6 h moved the next one to 12 h; it falls due during a pass, so it leaves a mark
  // and the answer is no.
  EXPECT_FALSE(s.due(t0 + 12h, true));
  s.pass_ended(t0 + 12h + 1min);
  EXPECT_TRUE(s.due(t0 + 12h + 3min, false));
}

std::string write_script(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete, and no
  // longer open for writing, before anything runs it.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The generated episodes, made once for the suite.
vc::testing::TempDir* season_media = nullptr;

// Four 4-minute episodes: a cold open of its own (6 s), the same intro
// (20 s), half a second of silence, a body of its own, the same credits
// (20 s). Sound only: the detector never looks at pictures.
class Season : public db::testing::CatalogueDb {
 protected:
  // Each file lasts 6 + 20 + 0.5 + 193.5 + 20 = 240 s, so its windows are 0 to 60 s and 120 to 240
  // s. The intro lies at 6 to 26 s and the credits start at 220 s. Those two use the same seeds in
  // every episode, while the cold open and body take seeds from e, so only the intro and credits
  // sound alike across files.
  static void SetUpTestSuite() {
    season_media = new vc::testing::TempDir;
    for (int e = 1; e <= 4; ++e) {
      const std::string path = season_media->file(fmt::format("e{}.mka", e));
      const std::string graph = fmt::format(
          "anoisesrc=d=6:c=white:seed={0}:a=0.3:r=11025[a0];"
          "anoisesrc=d=20:c=pink:seed=1000:a=0.3:r=11025[a1];"
          "anullsrc=r=11025:cl=mono,atrim=end=0.5[a2];"
          "anoisesrc=d=193.5:c=white:seed={1}:a=0.3:r=11025[a3];"
          "anoisesrc=d=20:c=brown:seed=2000:a=0.5:r=11025[a4];"
          "[a0][a1][a2][a3][a4]concat=n=5:v=0:a=1,aformat=sample_fmts=s16:channel_layouts=mono",
          10 + e, 20 + e);
      auto st =
          ffexec::command(
              Context{}, "ffmpeg",
              ffexec::ffmpeg_args({"-filter_complex", graph, "-c:a", "pcm_s16le", "-y", path}))
              ->run();
      ASSERT_TRUE(st) << st.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete season_media;
    season_media = nullptr;
  }

  // The rows are made anew for each test, while the sound files are shared. files_ keeps episode
  // order, so files_[1] is e2.mka.
  void SetUp() override {
    CatalogueDb::SetUp();
    const int64_t lib = library("tv", season_media->path());
    const auto sh = show(lib, 1, "The Show");
    season_ = season(sh.id, 1).id;
    probe::Prober prober;
    for (int e = 1; e <= 4; ++e) {
      const std::string path = season_media->file(fmt::format("e{}.mka", e));
      const int64_t id = file(lib, path).id;
      auto info = prober.probe(ctx_, path);
      ASSERT_TRUE(info) << info.error().message();
      set_probe(id, *probe::encode(*info));
      link_episode(episode(season(sh.id, 1), e).id, id);
      files_.push_back(id);
    }
    // Writes one line of arguments per run and then becomes the real ffmpeg, so output and exit
    // code pass through unchanged.
    write_script(dir_.file("ffmpeg"),
                 fmt::format("echo \"$*\" >> {}\nexec ffmpeg \"$@\"", dir_.file("runs")));
  }

  void set_probe(int64_t file, const std::string& probe) {
    // A failed ASSERT leaves only this helper; the test that called it carries on and is marked as
    // failed.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", probe, file));
  }
  // A new mtime makes the cached windows and the analysis row belong to an older version of the
  // file.
  void touch(int64_t file) {
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET mtime = ? WHERE id = ?",
                         "2026-02-01T00:00:00.000Z", file));
  }
  // Before the first run there is no file to read, and the count is 0.
  int runs() {
    std::ifstream in(dir_.file("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  int64_t count(const std::string& sql) {
    auto n = q_->query_one<int64_t>(ctx_, sql);
    EXPECT_TRUE(n) << n.error().message();
    // No real count is -1, so a failed query cannot pass a comparison by chance.
    return n.value_or(-1);
  }
  std::unique_ptr<Detector> detector(std::string ffmpeg = "") {
    DetectorOptions o;
    o.decoder.ffmpeg = ffmpeg.empty() ? dir_.file("ffmpeg") : ffmpeg;
    o.log = log_;
    return std::make_unique<Detector>(*q_, pool_.get(), bus_, std::move(o));
  }
  std::vector<db::MediaSegment> segments(int64_t file) {
    auto rows = q_->list_file_segments(ctx_, file);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<db::MediaSegment>{});
  }

  events::Bus bus_;
  int64_t season_ = 0;
  std::vector<int64_t> files_;
  // Declared before log_, which is initialised from it.
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> recorder_ =
      vc::testing::LogRecorder::make();
  log::Logger log_ = recorder_.first;
};

TEST_F(Season, FindsEachIntroAndTheCreditsAndCachesTheWindows) {
  // A fifth file too short to take part and a sixth that is a playlist.
  const int64_t lib = *q_->query_one<int64_t>(ctx_, "SELECT id FROM libraries");
  const auto eps = *q_->list_season_episodes(ctx_, season_);
  int64_t extra[2];
  // The first is one millisecond under kShortestEpisodeMs; the second is long enough and is left
  // out for its container alone.
  const char* probes[] = {
      R"({"container":"matroska","formatName":"matroska,webm","durationMs":179999,"video":[],)"
      R"("audio":[{"index":0,"codec":"aac","channels":2,"default":true}],"subtitles":[]})",
      R"({"container":"hls","formatName":"hls","durationMs":240000,"video":[],)"
      R"("audio":[{"index":0,"codec":"aac","channels":2,"default":true}],"subtitles":[]})"};
  for (int i = 0; i < 2; ++i) {
    extra[i] = file(lib, season_media->file(fmt::format("x{}.mkv", i))).id;
    set_probe(extra[i], probes[i]);
    link_episode(eps.back().id, extra[i]);
  }

  auto d = detector();
  ASSERT_TRUE(d->run_once(ctx_));
  // Four episodes with two windows each; the two extra files are not decoded.
  EXPECT_EQ(runs(), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_fingerprints"), 8);
  // The four episodes and both extra files: those that took no part are marked too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM segment_analyses WHERE source = 'fingerprint' "
                  "AND algo_version = 1"),
            6);
  for (int64_t f : extra) EXPECT_TRUE(segments(f).empty());
  for (size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto rows = segments(files_[i]);
    ASSERT_EQ(rows.size(), 2u);
    const auto& intro = rows[0];
    EXPECT_EQ(intro.kind, "intro");
    EXPECT_EQ(intro.source, "fingerprint");
    // The cold open stays: the intro starts after it.
    EXPECT_GE(intro.start_ms, 5500);
    EXPECT_LE(intro.start_ms, 6700);
    ASSERT_TRUE(intro.end_ms);
    // The intro ends at 26 s and the silence lasts until 26.5 s, so an end within that silence is
    // close enough up to 26'400.
    EXPECT_GE(*intro.end_ms, 25'800);
    EXPECT_LE(*intro.end_ms, 26'400);
    EXPECT_EQ(intro.final, 0);
    EXPECT_DOUBLE_EQ(intro.confidence, 1.0);
    const auto& credits = rows[1];
    EXPECT_EQ(credits.kind, "credits");
    EXPECT_NEAR(static_cast<double>(credits.start_ms), 220'000.0, 700.0);
    EXPECT_FALSE(credits.end_ms);  // to the end
    EXPECT_EQ(credits.final, 1);
    EXPECT_DOUBLE_EQ(credits.confidence, 1.0);
  }
  // Nothing left to do.
  ASSERT_TRUE(d->run_once(ctx_));
  EXPECT_EQ(runs(), 8);

  // A touched episode decodes its two windows again; an intro hidden by an
  // admin is not brought back.
  const int64_t hidden = segments(files_[1])[0].id;
  ASSERT_TRUE(q_->set_segment_state(ctx_, "suppressed", hidden, files_[1]));
  touch(files_[1]);
  ASSERT_TRUE(d->run_once(ctx_));
  // Only the touched file's two windows are added to the 8; the other three episodes come from the
  // cache.
  EXPECT_EQ(runs(), 10);
  const auto rows = segments(files_[1]);
  // The hidden row keeps its id and state, and no new intro appears beside it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, hidden);
  EXPECT_EQ(rows[0].state, "suppressed");
  EXPECT_EQ(rows[1].kind, "credits");
  // Three passes ran, but the second found no season to work on.
  EXPECT_EQ(recorder_.second->count("segments detected"), 2);
}

TEST_F(Season, AFileThatFailsCostsItsWindowsOnly) {
  // Exits with 1 for e2.mka only, which is an ordinary decode failure and not a missing ffmpeg.
  write_script(dir_.file("picky"),
               "case \"$*\" in *e2.mka*) echo 'e2: Invalid data' >&2; "
               "exit 1;; esac\nexec ffmpeg \"$@\"");
  auto d = detector(dir_.file("picky"));
  ASSERT_TRUE(d->run_once(ctx_));
  EXPECT_EQ(recorder_.second->count("could not decode audio for segment detection"), 2);
  // The failed file gets its row as well, so the next pass does not take it up again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM segment_analyses"), 4);
  // Three good files with two windows each; a failed window is not cached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_fingerprints"), 6);
  EXPECT_TRUE(segments(files_[1]).empty());
  for (int64_t f : {files_[0], files_[2], files_[3]}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(segments(f).size(), 2u);
  }
}

TEST_F(Season, WithoutFfmpegThePassStopsAndNothingIsMarked) {
  // 127 is the shell's exit code for a command that was not found.
  auto d = detector(write_script(dir_.file("gone"), "echo 'gone: not found' >&2\nexit 127"));
  auto st = d->run_once(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCouldNotRunFfmpeg)) << st.error().message();
  // season returns before it stores anything, so the files are still due once ffmpeg can be run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM segment_analyses"), 0);
  // This error ends the pass and is not logged as the fault of one season.
  EXPECT_EQ(recorder_.second->count("segment detection failed for a season"), 0);
}

TEST_F(Season, ACachedWindowOfAnotherLengthIsDecodedAgain) {
  auto d = detector();
  const FileVersion v{files_[0], "2026-01-01T00:00:00.000Z", 100};
  const std::string path = season_media->file("e1.mka");
  auto first = d->region(ctx_, v, path, 0, "intro", {0, 30'000});
  ASSERT_TRUE(first);
  // (165'360 - 2048) / 172 rounds down to 949 points for 30 s; the 40 s window below gives 1269.
  EXPECT_EQ(first->points.size(), (30 * 5512 - 2048) / 172);
  auto cached = d->region(ctx_, v, path, 0, "intro", {0, 30'000});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->points, first->points);
  EXPECT_EQ(runs(), 1);
  // The name and file version match the cached row, but the length does not, so it counts as a
  // miss.
  auto longer = d->region(ctx_, v, path, 0, "intro", {0, 40'000});
  ASSERT_TRUE(longer);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(longer->points.size(), (40 * 5512 - 2048) / 172);
  // The stream is not part of the key.
  ASSERT_TRUE(d->region(ctx_, v, path, 1, "intro", {0, 40'000}));
  EXPECT_EQ(runs(), 2);
}

class Loop : public db::testing::MigratedDb {};

TEST_F(Loop, ARequestStartsAPassAtOnceAndTheEndWaitsForIt) {
  events::Bus bus;
  std::atomic<int> passes = 0;
  std::atomic<bool> finished = false;
  std::promise<void> started;
  DetectorOptions o;
  // Both times are far beyond the test's length, so only a request can start a pass.
  o.delay = 1h;
  o.every = 24h;
  o.run_once = [&](const Context& ctx) -> Status {
    // Only the first call sets the promise, as setting it twice would throw.
    if (passes++ == 0) started.set_value();
    // Keeps the pass running, so the requests below stay in the queue instead of being drained.
    ctx.wait_for(1h);  // until the loop is stopped
    finished = true;
    return fail(Error(kCanceled));
  };
  Detector d(*q_, pool_.get(), bus, std::move(o));
  CancelSource stop(ctx_);
  Worker w = Worker::start(stop.context(), [&](const Context& c) { d.run(c); });
  EXPECT_EQ(d.request(42), Detector::Queued::Added);
  // The pass drains the queue before it calls the stub, so 42 has left the queue once this is
  // ready.
  EXPECT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  // 42 is taken; 43 waits once; 64 waiting fill the queue.
  EXPECT_EQ(d.request(43), Detector::Queued::Added);
  EXPECT_EQ(d.request(43), Detector::Queued::AlreadyWaiting);
  // With 43 already waiting, 63 more make 64, which is kMaxQueuedSeasons.
  for (int64_t i = 0; i < 63; ++i) EXPECT_EQ(d.request(100 + i), Detector::Queued::Added);
  EXPECT_EQ(d.request(500), Detector::Queued::Full);
  stop.cancel();
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 20s));
  // Set after the stub's wait, so it shows that run did not return before the pass had ended.
  EXPECT_TRUE(finished);
  EXPECT_EQ(passes, 1);
}

TEST_F(Loop, ABurstOfLibraryEventsGivesOnePass) {
  events::Bus bus;
  std::atomic<int> passes = 0;
  DetectorOptions o;
  o.delay = 50ms;
  o.every = 24h;
  o.run_once = [&](const Context&) -> Status {
    ++passes;
    return ok();
  };
  Detector d(*q_, pool_.get(), bus, std::move(o));
  Worker w = Worker::start(ctx_, [&](const Context& c) { d.run(c); });
  // The start-up pass.
  ASSERT_TRUE(vc::testing::eventually([&] { return passes == 1; }));
  ASSERT_TRUE(vc::testing::eventually([&] { return bus.subscriber_count() == 1; }));
  // The five events fall well within one delay of each other, and each moves the timer, so they
  // lead to one pass.
  for (int i = 0; i < 5; ++i) bus.publish(events::kLibraryChanged);
  bus.publish("watch.changed");  // not a trigger
  ASSERT_TRUE(vc::testing::eventually([&] { return passes == 2; }));
  bus.publish("match.finished");
  ASSERT_TRUE(vc::testing::eventually([&] { return passes == 3; }));
  ASSERT_TRUE(w.join_until(std::chrono::steady_clock::now() + 20s));
  // Read after the join, when no further pass can start, so an extra one from the burst or from
  // the other event would show.
  EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace vc::segments
