/*
 * Runs the language-code parsing on its own, then the service end to end against a fake provider
 * reached over HTTP, a catalogue database, a temporary folder and a clock moved by hand. Most
 * tests tell a shared or kept answer from a new one by counting the requests the fake has
 * received, so an added search or download changes the numbers further down the same test. A
 * download takes its result from an earlier search of the same file, which is why the download
 * tests search first.
 */
#include "onlinesubs/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "base/io.h"
#include "db/catalogue_test_db.h"
#include "opensubtitles/fake_opensubtitles.h"
#include "testing/testing.h"

namespace vc::onlinesubs {
namespace {

using opensubtitles::FakeOpenSubtitles;

TEST(Languages, ParsedLowerCasedValidAndOnce) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // In the first row "EN" is lower-cased and kept, " pt-BR " is trimmed, the later "en" is a
  // repeat and "english" is too long. In the third, "e" is too short, "pt_br" has no hyphen and
  // the region of "pt-bra" has three letters, which leaves "zh-cn". The last row names twelve
  // codes and keeps the first ten, kMaxLanguages.
  const Case cases[] = {
      {"EN, pt-BR ,fr,en,english", {"en", "pt-br", "fr"}},
      {"", {}},
      {"english,e,pt_br,pt-bra,zh-CN", {"zh-cn"}},
      {"aa,ab,ac,ad,ae,af,ag,ah,ai,aj,ak,al",
       {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah", "ai", "aj"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_languages(c.text), c.want);
  }
  // valid_language does not lower-case: "EN" is refused here, while parse_languages accepts it
  // because it lower-cases first. A caller with a provider's spelling must do the same.
  for (const char* bad : {"../x", "en/../..", "EN", "e n", "abcd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_language(bad));
  }
}

class ServiceTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    lib_ = library("movie", dir_.path() + "/media");
    std::filesystem::create_directories(dir_.path() + "/media");
    store_.emplace(*q_, settings::SecretBox::from_key(settings::SecretBox::Key{1, 2, 3}));
    // The client talks to the fake's address, so fake_ has to be running by now. The large token
    // bucket keeps the few requests of a test from being held back.
    client_ = opensubtitles::Client::create(
        {.api_key = "k",
         .user_agent = "VellumCast vtest",
         .base_url = fake_.base_url(),
         .limiter = std::make_shared<httpx::TokenBucket>(1000.0, 1000)});
    // The service refers to this client and clock, so a test that changes either one changes what
    // the service sees. Settings written through store_ reach it too, as both use the same
    // database.
    service_ = std::make_unique<Service>(Service::Options{.queries = *q_,
                                                          .settings = *store_,
                                                          .client = *client_,
                                                          .dir = dir_.path() + "/subs",
                                                          .clock = &clock_});
  }

  // A movie file on disk of the given size.
  int64_t movie_file(int64_t tmdb_id, std::string_view name, int64_t size = 200000) {
    // The file is really written because its movie hash is read from disk. The OpenSubtitles hash
    // reads 65536 bytes at each end, 131072 together, which the default size covers. Files of
    // equal size have equal bytes here, hence equal hashes.
    const std::string path = fmt::format("{}/media/{}", dir_.path(), name);
    EXPECT_TRUE(io::write_file_atomic(path, std::string(static_cast<size_t>(size), 'v')));
    const db::MediaFile f = file(lib_, path);
    // A tmdb_id of 0 leaves the file without a movie, which makes a search fall back to the file's
    // name.
    if (tmdb_id > 0) link_movie(f.id, movie(lib_, tmdb_id, "Film").id);
    return f.id;
  }

  // Members are destroyed in reverse order: service_ goes first and joins its background searches
  // while the client, the clock and the fake they use still exist. Keep it declared last.
  FakeOpenSubtitles fake_;
  testing::FakeClock clock_;
  int64_t lib_ = 0;
  std::optional<settings::Store> store_;
  std::unique_ptr<opensubtitles::Client> client_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, SearchesAreSharedKeptADayAndFailuresAreNotReused) {
  fake_.add({.file_id = 11, .language = "en"});
  fake_.add({.file_id = 12, .language = "fr"});
  const int64_t f = movie_file(603, "film.mkv");
  auto a = service_->search(ctx_, f, {"en", "fr"});
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.results.size(), 2u);
  EXPECT_TRUE(a.available);
  // -1 is the quota's starting value, meaning not known: nobody has signed in or downloaded yet.
  EXPECT_EQ(a.quota.remaining, -1);
  EXPECT_FALSE(a.quota.signed_in);
  service_->search(ctx_, f, {"en", "fr"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 1u);
  // The order of the languages is part of what identifies a search, so "fr, en" does not reuse the
  // answer for "en, fr".
  service_->search(ctx_, f, {"fr", "en"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 2u);
  // The query names the movie and the file's hash.
  const std::string query = fake_.requests("/subtitles").at(0).query;
  EXPECT_EQ(query, fmt::format("languages=en,fr&moviehash={}&tmdb_id=603&type=movie",
                               service_->file_hash(dir_.path() + "/media/film.mkv")));

  // Exactly kSearchFresh, not a moment more: an answer of that age is already too old to reuse.
  clock_.advance(std::chrono::hours(24));
  service_->search(ctx_, f, {"en", "fr"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 3u);

  fake_.script("/subtitles", {.status = 503, .body = R"({"message":"busy"})"});
  auto failed = service_->search(ctx_, f, {"de"});
  EXPECT_EQ(failed.error, "opensubtitles: HTTP 503: busy");
  EXPECT_TRUE(failed.results.empty());
  // Three requests before, one that failed and one for this repeat make five; a kept failure would
  // have left the count at four.
  service_->search(ctx_, f, {"de"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 5u);
}

TEST_F(ServiceTest, ACallerThatLeavesLeavesTheSearchRunningForTheNext) {
  fake_.add({.file_id = 11});
  const int64_t f = movie_file(603, "film.mkv");
  // The scripted answer carries file 77 while the fake's own list has 11, so a 77 below can only
  // come from this first request. The delay keeps it running while its caller leaves.
  fake_.script("/subtitles", {.status = 200,
                              .body = R"({"data":[{"attributes":{"language":"en",)"
                                      R"("files":[{"file_id":77,"file_name":"a.srt"}]}}]})",
                              .delay = std::chrono::milliseconds(300)});
  CancelSource leaving(ctx_);
  std::thread gone([&] {
    auto a = service_->search(leaving.context(), f, {"en"});
    EXPECT_EQ(a.error, "context canceled");
  });
  // Cancelling before the request has arrived could end the call before there is a search to leave
  // behind.
  ASSERT_TRUE(testing::eventually([&] { return fake_.requests("/subtitles").size() == 1; }));
  leaving.cancel();
  gone.join();
  auto next = service_->search(ctx_, f, {"en"});
  ASSERT_EQ(next.results.size(), 1u);
  EXPECT_EQ(next.results[0].hit.file_id, 77);
  EXPECT_EQ(fake_.requests("/subtitles").size(), 1u);
}

TEST_F(ServiceTest, TheSearchTableIsBoundedAndFinishedSearchesMakeRoom) {
  Service small(Service::Options{.queries = *q_,
                                 .settings = *store_,
                                 .client = *client_,
                                 .dir = dir_.path() + "/subs",
                                 .clock = &clock_,
                                 .max_searches = 2});
  fake_.add({.file_id = 1});
  const int64_t f = movie_file(603, "film.mkv");
  for (const char* lang : {"en", "fr", "de"}) {
    // Moving the clock gives each search its own time, so which finished one is oldest is certain:
    // "en" at one minute, "fr" at two, "de" at three.
    clock_.advance(std::chrono::minutes(1));
    EXPECT_EQ(small.search(ctx_, f, {lang}).error, "");
  }
  // "en" finished first and made room for "de"; "fr" is still kept.
  small.search(ctx_, f, {"fr"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 3u);
  small.search(ctx_, f, {"en"});
  EXPECT_EQ(fake_.requests("/subtitles").size(), 4u);
  // More than ten languages are cut to ten.
  auto many =
      small.search(ctx_, f, {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah", "ai", "aj", "ak"});
  EXPECT_EQ(many.languages.size(), kMaxLanguages);
}

TEST_F(ServiceTest, WhatASearchIsMadeOf) {
  const int64_t tv = library("tv", dir_.path() + "/tv");
  const db::Show s = show(tv, 500, "Show");
  const db::Episode e3 = episode(season(s.id, 2), 3);
  const db::Episode e1 = episode(season(s.id, 1), 4);
  // Both episodes belong to one file, with season 2 episode 3 linked first. Season 1 episode 4 is
  // expected, so the season is compared before the episode number and the order of linking does
  // not count. Nothing is written at this path, and the expected query has no moviehash.
  const db::MediaFile both = file(tv, dir_.path() + "/tv/double.mkv");
  link_episode(e3.id, both.id);
  link_episode(e1.id, both.id);
  const int64_t unmatched = movie_file(0, "Some.Show.S01E02.mkv");
  struct Case {
    const char* name;
    int64_t file;
    std::vector<std::string> langs;
    std::string want;
  };
  // An empty want checks only that the search succeeds. The unmatched file must stay last, because
  // the check after the loop reads the latest request.
  const Case cases[] = {
      {"the lowest episode",
       both.id,
       {"en"},
       "episode_number=4&languages=en&parent_tmdb_id=500&season_number=1&type=episode"},
      {"the file's name", unmatched, {"en"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = service_->search(ctx_, c.file, c.langs);
    EXPECT_EQ(a.error, "");
    if (!c.want.empty()) {
      EXPECT_EQ(fake_.requests("/subtitles").back().query, c.want);
    }
  }
  EXPECT_NE(fake_.requests("/subtitles").back().query.find("&query=some.show.s01e02"),
            std::string::npos);
  // Without languages the server's are used.
  ASSERT_TRUE(store_->set(ctx_, kLanguagesKey, "xx-1,de"));
  EXPECT_EQ(service_->search(ctx_, unmatched, {}).languages, (std::vector<std::string>{"de"}));
  // "english" is no valid code, so the saved setting yields an empty list and the service falls
  // back to "en". In the setting before it, "xx-1" is dropped and "de" remains.
  ASSERT_TRUE(store_->set(ctx_, kLanguagesKey, "english"));
  EXPECT_EQ(service_->languages(ctx_), (std::vector<std::string>{"en"}));
}

TEST_F(ServiceTest, DownloadRules) {
  fake_.add({.file_id = 42,
             .language = "pt-BR",
             .release = "R",
             .hearing_impaired = true,
             .foreign_parts_only = true});
  const int64_t f = movie_file(603, "film.mkv");
  const int64_t other = movie_file(604, "other.mkv");
  // Nothing searched for this file yet.
  EXPECT_TRUE(service_->download(ctx_, f, "42", 0).error().is(kErrNoSuchResult));
  // Result 42 is now known, but through the other file's search, which does not entitle this file
  // to it.
  ASSERT_EQ(service_->search(ctx_, other, {"pt-br"}).results.size(), 1u);
  auto wrong = service_->download(ctx_, f, "42", 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "subtitles: no such result; search again");

  ASSERT_EQ(service_->search(ctx_, f, {"pt-br"}).results.size(), 1u);
  auto row = service_->download(ctx_, f, "42", 0);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->language, "pt-br");
  EXPECT_EQ(row->forced, 1);
  EXPECT_EQ(row->hearing_impaired, 1);
  // A user id of 0 means no user and is stored as no value.
  EXPECT_FALSE(row->downloaded_by.has_value());
  // The path is made of the media file's id, the provider, the result id and the language: result
  // 42 for file 7 would be subs/7/opensubtitles-42.pt-br.srt.
  EXPECT_EQ(row->path, fmt::format("{}/subs/{}/opensubtitles-42.pt-br.srt", dir_.path(), f));
  struct stat st {};
  ASSERT_EQ(::stat(row->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only, like the rest of the data folder";
  EXPECT_EQ(fake_.requests("/download").size(), 1u);
  // The search now names the track.
  EXPECT_EQ(service_->search(ctx_, f, {"pt-br"}).results.at(0).track_id,
            fmt::format("d{}", row->id));

  // Kept before and on disk: no provider, even with the searches gone.
  clock_.advance(std::chrono::hours(25));
  ASSERT_TRUE(store_->set(ctx_, "x", "y"));
  auto again = service_->download(ctx_, f, "42", 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, row->id);
  EXPECT_EQ(fake_.requests("/download").size(), 1u);

  // Its file deleted by hand: the row goes and the result is fetched again.
  ASSERT_EQ(::unlink(row->path.c_str()), 0);
  // No search was made after the clock moved 25 hours, so results too old for search to reuse can
  // still be downloaded.
  auto fresh = service_->download(ctx_, f, "42", 0);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fake_.requests("/download").size(), 2u);
  EXPECT_EQ(::access(fresh->path.c_str(), F_OK), 0);
  // One row, not two: the fetched result takes the place of the row whose file was gone.
  EXPECT_EQ(service_->list(ctx_, f).size(), 1u);

  // Get is per file; remove takes the row and its file.
  EXPECT_TRUE(service_->get(ctx_, other, fresh->id).error().is(db::kNoRows));
  ASSERT_TRUE(service_->remove(ctx_, f, fresh->id));
  EXPECT_NE(::access(fresh->path.c_str(), F_OK), 0);
  EXPECT_TRUE(service_->list(ctx_, f).empty());
}

TEST_F(ServiceTest, TwoDownloadsAtOnceMakeOne) {
  fake_.add({.file_id = 42});
  const int64_t f = movie_file(603, "film.mkv");
  ASSERT_EQ(service_->search(ctx_, f, {"en"}).results.size(), 1u);
  // The delay holds the first download open long enough for the second caller to join it. The link
  // leads back to the fake, which serves the subtitle itself.
  fake_.script("/download",
               {.status = 200,
                .body = fmt::format(R"({{"link":"{}","remaining":3}})", fake_.url("/files/42.srt")),
                .delay = std::chrono::milliseconds(200)});
  std::latch start(2);
  // Each slot starts as an error, so a thread that stored nothing fails the checks below. The
  // threads write different elements and are joined before they are read, so no lock is needed.
  std::vector<Result<db::DownloadedSubtitle>> got(2, fail(ErrorKind::Internal, "unset"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[static_cast<size_t>(i)] = service_->download(ctx_, f, "42", 0);
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(got[0]);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[0]->id, got[1]->id);
  EXPECT_EQ(fake_.requests("/download").size(), 1u);
  // Owner-only like the rest of the data folder, whatever the umask.
  namespace fs = std::filesystem;
  const fs::path file(got[0]->path);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ServiceTest, TheProvidersLanguageNamesNoPath) {
  fake_.add({.file_id = 5});
  const int64_t f = movie_file(603, "film.mkv");
  fake_.script("/subtitles", {.status = 200,
                              .body = R"({"data":[{"attributes":{"language":"../../../etc/x",)"
                                      R"("files":[{"file_id":5,"file_name":"a.srt"}]}}]})"});
  ASSERT_EQ(service_->search(ctx_, f, {}).results.size(), 1u);
  auto row = service_->download(ctx_, f, "5", 0);
  ASSERT_TRUE(row) << row.error().message();
  // The language becomes part of a file name, so one that is not a valid code is replaced by
  // "und", the standard code for undetermined, in both the row and the path. The result itself is
  // still usable.
  EXPECT_EQ(row->language, "und");
  EXPECT_EQ(row->path, fmt::format("{}/subs/{}/opensubtitles-5.und.srt", dir_.path(), f));
}

TEST_F(ServiceTest, TheAccountIsCheckedThenSavedSealed) {
  auto refused = service_->set_account(ctx_, "vellum", "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(opensubtitles::kErrSignInFailed));
  EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos);
  // The "?" stands for a failed read, so this passes only when the read works and no name was
  // saved.
  EXPECT_EQ(store_->get(ctx_, kUsernameKey, "").value_or("?"), "");

  ASSERT_TRUE(service_->set_account(ctx_, " vellum ", "secret"));
  EXPECT_EQ(*store_->get(ctx_, kUsernameKey, ""), "vellum");
  EXPECT_EQ(*store_->get(ctx_, kPasswordKey, ""), "secret");
  // Read past the settings store, which would unseal the value, to see what the database really
  // holds.
  const std::string raw = q_->get_setting(ctx_, kPasswordKey).value_or("");
  EXPECT_TRUE(raw.starts_with(settings::kSealedPrefix));
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  EXPECT_EQ(client_->username(), "vellum");

  auto st = service_->status(ctx_);
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.username, "vellum");
  ASSERT_TRUE(st.account);
  EXPECT_EQ(st.account->remaining_downloads, 20);
  EXPECT_EQ(st.downloads, "everyone");

  // A fresh service loads the saved account.
  client_->set_credentials("", "");
  // The credentials were just emptied, as in a newly started process, so the name can only come
  // back from the saved settings.
  service_->load(ctx_);
  EXPECT_EQ(client_->username(), "vellum");

  // An empty name clears both keys.
  ASSERT_TRUE(service_->set_account(ctx_, "", "ignored"));
  // The password's row is deleted rather than saved empty, and the password passed along with the
  // empty name is not kept.
  EXPECT_TRUE(q_->get_setting(ctx_, kPasswordKey).error().is(db::kNoRows));
  EXPECT_EQ(client_->username(), "");
}

TEST_F(ServiceTest, WithoutAKeyTheServiceIsUnavailableButKeptRowsStayReadable) {
  auto keyless = opensubtitles::Client::create({.base_url = fake_.base_url()});
  Service s(Service::Options{
      .queries = *q_, .settings = *store_, .client = *keyless, .dir = dir_.path() + "/subs"});
  const int64_t f = movie_file(603, "film.mkv");
  auto a = s.search(ctx_, f, {"en"});
  EXPECT_FALSE(a.available);
  // A missing key is not reported as a search error; available being false is what tells the
  // caller.
  EXPECT_EQ(a.error, "");
  EXPECT_TRUE(s.download(ctx_, f, "1", 0).error().is(kErrNoProvider));
  // The row is inserted directly, as a download is refused here. Its path need not exist: get
  // answers from the row without looking at the disk.
  db::InsertDownloadedSubtitleParams p{
      .media_file_id = f, .provider = "opensubtitles", .provider_file_id = "1", .path = "/x.srt"};
  const auto row = *q_->insert_downloaded_subtitle(ctx_, p);
  EXPECT_TRUE(s.get(ctx_, f, row.id));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(s.set_account(ctx_, "vellum", "secret").error().is(opensubtitles::kErrNoApiKey));
}

}  // namespace
}  // namespace vc::onlinesubs
