/*
 * Drives the Radarr and Sonarr client against in-process fake apps and checks both what it returns
 * and what it sent. A typical test builds a FakeApps, points a client at its base_url() and then
 * reads the fake's request log. Replies given to script() are used up in order, after which the
 * fake answers from its own state again, so the number of calls after a script matters. Changes
 * made by one call stay in that fake for the rest of the test. The free helpers for addresses,
 * season lists and import history are tested directly on plain values.
 */
#include "apps/arr_client.h"

#include <gtest/gtest.h>

#include "apps/fake_apps.h"
#include "httpx/fake_server.h"

namespace vc::apps {
namespace {

const Context kCtx = Context::background();

// The kind comes from the fake's own options, so client and fake match; tests that need a mismatch
// call ArrClient::create themselves. The default key is the one a FakeApps accepts when it is
// built without a key.
ArrClient client_for(const FakeApps& fake, std::string_view key = "key") {
  auto c = ArrClient::create(fake.options().app, fake.base_url(), key, nullptr);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// Text that isn't a JSON object records a failure and gives an empty object, so the test can go on
// and report more.
json::object parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object{};
}

// Keeps the order in which the object holds its keys, so that tests can compare order as well as
// content.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(BaseUrl, NormalisesOrRefusesAddresses) {
  struct Case {
    std::string_view in, want;  // want: the address, or the error's text
    bool ok;
  };
  // Blanks around the address, trailing slashes and a fragment are dropped quietly, and the scheme
  // is lower-cased, while a path such as /radarr is kept. User info and a query are refused with
  // their own texts instead of being stripped, because a key may have been pasted there.
  const Case cases[] = {
      {"  HTTP://nas.local:7878/radarr/  ", "http://nas.local:7878/radarr", true},
      {"https://nas.local", "https://nas.local", true},
      {"http://nas.local//", "http://nas.local", true},
      {"http://nas.local/#frag", "http://nas.local", true},
      {"http://user@nas.local", "put the API key in its own field, not in the address", false},
      {"http://u:p@nas.local", "put the API key in its own field, not in the address", false},
      {"http://nas.local/?apikey=1",
       "the address can't have a query (?…); enter the app's address alone", false},
      {"ftp://nas.local", "the address must be http:// or https:// with a host", false},
      {"nas.local:7878", "the address must be http:// or https:// with a host", false},
      {"http://", "the address must be http:// or https:// with a host", false},
      {"http://nas local", "the address must be http:// or https:// with a host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = base_url(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    // c.ok picks whether the value or the error is read; that is valid only because the assertion
    // above has stopped the test on a mismatch.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  // Address and key are acceptable here, so only the kind can cause the refusal.
  auto bad = ArrClient::create("lidarr", "http://nas.local", "k", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown kind \"lidarr\"");
}

TEST(ArrClient, StatusNamesTheOtherApp) {
  FakeApps radarr({.app = "radarr"});
  auto right = client_for(radarr).status(kCtx);
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(right->version, "5.14.0");

  // A client of the wrong kind for this fake: create() succeeds, and the mismatch shows only once
  // status() asks the app.
  auto as_sonarr = ArrClient::create("sonarr", radarr.base_url(), "key", nullptr);
  auto wrong = as_sonarr->status(kCtx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "that address is Radarr, not sonarr");
  // The error carries the status that was seen, so a caller can tell which app and version
  // answered without parsing the message.
  ASSERT_NE(wrong.error().as<OtherApp>(), nullptr);
  EXPECT_EQ(wrong.error().as<OtherApp>()->seen.version, "5.14.0");

  // This reply has a version but no appName. The version is what status() insists on; a name is
  // compared only when there is one.
  radarr.script("/api/v3/system/status", {{.status = 200, .body = R"({"version":"5.1"})"}});
  EXPECT_TRUE(as_sonarr->status(kCtx)) << "no app name passes";

  // Something else at the address: no version, or a page that is no API.
  const httpx::FakeReply others[] = {
      {.status = 200, .body = R"({"appName":"Radarr"})"},
      {.status = 200, .body = "{}"},
      {.status = 200, .body = "<html><title>Sign in</title></html>"},
  };
  // Each pass queues one reply and uses it up with one status() call. The first has the right name
  // and still fails, for want of a version.
  for (const auto& reply : others) {
    SCOPED_TRACE(reply.body);
    radarr.script("/api/v3/system/status", {reply});
    auto got = client_for(radarr).status(kCtx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "that address doesn't answer as Radarr");
    // Invalid puts the fault in the address the caller gave, unlike the malformed movie lists in
    // the next test.
    EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
  }
}

TEST(ArrClient, BadAnswersFailWholly) {
  FakeApps radarr({.app = "radarr"});
  auto c = client_for(radarr);
  // Three bad shapes: no JSON at all, a list whose second entry has a text id, and an object where
  // a list is due. The second shows that one bad entry fails the whole list and isn't just
  // dropped.
  radarr.script("/api/v3/movie", {{.status = 200, .body = "<html>login</html>"},
                                  {.status = 200, .body = R"([{"id":1},{"id":"two"}])"},
                                  {.status = 200, .body = R"({"id":1})"}});
  for (int i = 0; i < 3; ++i) {
    auto got = c.movies(kCtx);
    ASSERT_FALSE(got) << i;
    EXPECT_TRUE(got.error().message().starts_with("unexpected answer from /movie: "))
        << got.error().message();
    // The error is tied to the app by its display name, even though the text itself was made by
    // the client.
    EXPECT_EQ(foreign_app(got.error()), "Radarr");
    EXPECT_FALSE(got.error().is(ErrorKind::Invalid)) << "the app's answer, not the caller's input";
  }
  // The three scripted replies are used up, so this fourth call gets the fake's own two movies. It
  // also shows that earlier failures leave the client usable.
  auto fine = c.movies(kCtx);
  ASSERT_TRUE(fine);
  ASSERT_EQ(fine->size(), 2u);
  EXPECT_EQ((*fine)[0].movie_file->path, "/movies/Alien (1979)/Alien (1979).mkv");
  EXPECT_FALSE((*fine)[1].movie_file.has_value());
}

TEST(ArrClient, TheKeyStaysOutOfErrorsAndTheFakesLog) {
  FakeApps radarr({.app = "radarr", .key = "s3cret-key"});
  auto wrong = client_for(radarr, "other-key").movies(kCtx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the API key was refused");
  auto log = json::serialize(json::to_value(radarr.requests()));
  EXPECT_EQ(log.find("other-key"), std::string::npos);
  // Looks for the start of the key only, so a shortened form of it in the log would fail too.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_FALSE(radarr.requests().at(0).key_matched);

  // An app that echoes the key in its error answer shows it to nobody.
  radarr.script("/api/v3/movie",
                {{.status = 500, .body = R"({"message":"no access for s3cret-key, s3cret-key!"})"},
                 {.status = 400, .body = R"([{"errorMessage":"bad s3cret-key"}])"}});
  // This client holds the key that the scripted errors echo. The first reply has it twice, so
  // replacing just one occurrence would fail; the second covers the list form of error, with
  // errorMessage.
  const auto right = client_for(radarr, "s3cret-key");
  for (std::string_view want : {"no access for redacted, redacted!", "bad redacted"}) {
    auto echoed = right.movies(kCtx);
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().message(), want);
    ASSERT_NE(echoed.error().as<AppError>(), nullptr);
    // The typed error is checked apart from the message, since the key could leak through either.
    EXPECT_EQ(echoed.error().as<AppError>()->message, want);
  }

  // A transport failure names the address, never the key.
  httpx::FakeServer gone;
  // The address is taken while the server runs; after stop() nothing listens there, so the call
  // fails in transport and not with an HTTP status.
  const std::string address = gone.url();
  gone.stop();
  auto c = ArrClient::create("radarr", address, "s3cret-key", nullptr);
  auto down = c->movies(kCtx);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find(address + "/api/v3/movie"), std::string::npos)
      << down.error().message();
  EXPECT_EQ(down.error().message().find("s3cret"), std::string::npos);
}

TEST(ArrClient, AddMovieKeepsTheAppsObject) {
  FakeApps radarr({.app = "radarr"});
  auto c = client_for(radarr);
  struct Case {
    int64_t tmdb;
    std::string availability;
  };
  // The two movies expect different availabilities, so a client that posted one fixed value would
  // fail one of the passes.
  for (const Case& k : {Case{949, "inCinemas"}, Case{603, "released"}}) {
    SCOPED_TRACE(k.tmdb);
    const std::string query = "tmdbId=" + std::to_string(k.tmdb);
    // Fetches the app's lookup object raw, as the reference for what add_movie must send back.
    const json::object lookup =
        parsed(c.api().send(kCtx, {.path = "/movie/lookup/tmdb", .query = query}).value());
    auto added = c.add_movie(kCtx, k.tmdb, "/movies", 4);
    ASSERT_TRUE(added) << added.error().message();
    // The fake starts with two movies, so an id above 2 means a new entry.
    EXPECT_GT(added->id, 2);
    EXPECT_EQ(added->tmdb_id, k.tmdb);
    EXPECT_EQ(radarr.requests("GET", "/api/v3/movie/lookup/tmdb").back().query, query);

    json::object posted = parsed(radarr.requests("POST", "/api/v3/movie").back().body);
    EXPECT_FALSE(posted.contains("id"));
    EXPECT_EQ(posted.at("minimumAvailability"), json::value(k.availability));
    EXPECT_EQ(posted.at("qualityProfileId"), json::value(4));
    EXPECT_EQ(posted.at("rootFolderPath"), json::value("/movies"));
    EXPECT_EQ(posted.at("addOptions"), json::value(json::object{{"searchForMovie", true}}));
    // Every key of the app's object goes back as it came, in its order,
    // numbers as sent; the server's own keys follow.
    auto order = keys_of(posted);
    // The posted object has extra keys at its end. Cutting the list to the lookup's length leaves
    // the part that must match key for key.
    order.resize(lookup.size());
    EXPECT_EQ(order, keys_of(lookup));
    for (const auto& kv : lookup) {
      // These two are left out because add_movie may set them itself: the profile, for one, must
      // be the 4 that was asked for.
      if (kv.key() != "qualityProfileId" && kv.key() != "monitored") {
        EXPECT_EQ(posted.at(kv.key()), kv.value()) << kv.key();
      }
    }
  }
  // The loop has already added 949, so the fake refuses it, and its own text and status 400 must
  // reach the caller.
  auto again = c.add_movie(kCtx, 949, "/movies", 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "This movie has already been added");
  EXPECT_EQ(status_of(again.error()), 400);
}

TEST(ArrClient, AddSeriesMonitorsExactlyTheAskedSeasons) {
  FakeApps sonarr({.app = "sonarr"});
  auto c = client_for(sonarr);
  auto added = c.add_series(kCtx, 81189, "/tv", 1, {1, 3});
  ASSERT_TRUE(added) << added.error().message();
  json::object posted = parsed(sonarr.requests("POST", "/api/v3/series").back().body);
  EXPECT_FALSE(posted.contains("id"));
  EXPECT_EQ(posted.at("seasonFolder"), json::value(true));
  const auto& seasons = posted.at("seasons").get_array();
  ASSERT_EQ(seasons.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& s = seasons[i].get_object();
    // Asked for seasons 1 and 3 of four: indexes 0 and 2 must be on, and 1 and 3 must be
    // explicitly off.
    EXPECT_EQ(s.at("monitored"), json::value(i == 0 || i == 2));
    EXPECT_TRUE(s.contains("statistics")) << "the season's own keys stay";
  }
  EXPECT_EQ(posted.at("addOptions"), json::value(json::object{{"ignoreEpisodesWithFiles", true},
                                                              {"searchForMissingEpisodes", true}}));
  // The lookup term is tvdb:81189; its colon is sent percent-encoded as %3A.
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/series/lookup").back().query, "term=tvdb%3A81189");

  // An ID that matches no series must come back as a not-found error, which callers can tell from
  // a refusal by the app.
  auto none = c.add_series(kCtx, 999, "/tv", 1, {1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Sonarr found no series with TVDB ID 999");
  EXPECT_TRUE(is_not_found(none.error()));
}

TEST(ArrClient, MonitoringRewritesOnlyTheFlags) {
  FakeApps sonarr({.app = "sonarr"});
  auto c = client_for(sonarr);
  const json::object before = parsed(c.api().send(kCtx, {.path = "/series/1"}).value());

  // The series is switched off first, so that the next call has to switch on the series as well as
  // season 2.
  ASSERT_TRUE(c.set_series_monitored(kCtx, 1, false));
  ASSERT_TRUE(c.monitor_seasons(kCtx, 1, {2}, true));
  json::object on = parsed(c.api().send(kCtx, {.path = "/series/1"}).value());
  EXPECT_EQ(on.at("monitored"), json::value(true));
  EXPECT_EQ(on.at("seasons").get_array()[0].at("monitored"), json::value(false)) << "kept off";
  EXPECT_EQ(on.at("seasons").get_array()[1].at("monitored"), json::value(true));

  ASSERT_TRUE(c.set_series_monitored(kCtx, 1, true));
  ASSERT_TRUE(c.monitor_seasons(kCtx, 1, {2}, false));
  json::object off = parsed(c.api().send(kCtx, {.path = "/series/1"}).value());
  EXPECT_EQ(off.at("monitored"), json::value(true)) << "the series stays monitored";
  // Season 1 was off at the last read, and since then only season 2 was named. So
  // set_series_monitored(true) switched season 1 on too, and switching season 2 off left it alone.
  EXPECT_EQ(off.at("seasons").get_array()[0].at("monitored"), json::value(true));
  EXPECT_EQ(off.at("seasons").get_array()[1].at("monitored"), json::value(false));

  // The app gets its whole object back on a write, so keys must be neither lost nor reordered by
  // these rewrites.
  EXPECT_EQ(keys_of(off), keys_of(before));
  for (const auto& kv : before)
    if (kv.key() != "seasons") {
      EXPECT_EQ(off.at(kv.key()), kv.value()) << kv.key();
    }

  // A failed read writes nothing.
  sonarr.script("/api/v3/series/1", {{.status = 503, .body = ""}});
  auto failed = c.monitor_seasons(kCtx, 1, {1}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Service Unavailable");
  // Four successful calls above made one PUT each; a fifth here would mean the failed read was
  // followed by a write.
  EXPECT_EQ(sonarr.requests("PUT", "/api/v3/series/1").size(), 4u);
}

TEST(ArrClient, SeasonRewritesLeaveOddEntriesAlone) {
  auto seasons = json::parse(R"([{"seasonNumber":1,"monitored":false},
      {"seasonNumber":2.9,"monitored":true}, "odd", {"monitored":true}])")
                     .value();
  // The last argument says whether unlisted seasons keep their flag; with false they are switched
  // off, as the entry without a number shows. The number 2.9 is cut to 2, so it counts as listed
  // and stays on.
  EXPECT_EQ(
      json::serialize(monitor_seasons(seasons, {1, 2}, false)),
      R"([{"seasonNumber":1,"monitored":true},{"seasonNumber":2.9,"monitored":true},"odd",{"monitored":false}])");
  // With true, nothing that is on gets switched off, though only season 0 was asked for.
  EXPECT_EQ(
      json::serialize(monitor_seasons(seasons, {0}, true)),
      R"([{"seasonNumber":1,"monitored":false},{"seasonNumber":2.9,"monitored":true},"odd",{"monitored":true}])");
  // Again 2.9 counts as season 2, so it goes off while the unnumbered entry keeps its flag.
  EXPECT_EQ(
      json::serialize(unmonitor_seasons(seasons, {2})),
      R"([{"seasonNumber":1,"monitored":false},{"seasonNumber":2.9,"monitored":false},"odd",{"monitored":true}])");
  // A value that isn't a list gives an empty list, not an error.
  EXPECT_EQ(json::serialize(monitor_seasons(json::value("x"), {1}, false)), "[]");
}

TEST(ArrClient, CallsAsTheAppsNameThem) {
  FakeApps radarr({.app = "radarr"});
  FakeApps sonarr({.app = "sonarr"});
  auto r = client_for(radarr);
  auto s = client_for(sonarr);
  // The flags are delete files, then add an import exclusion. The two apps name the exclusion
  // parameter differently, so one shared query wouldn't suit both.
  ASSERT_TRUE(r.delete_movie(kCtx, 2, false, true));
  ASSERT_TRUE(s.delete_series(kCtx, 1, false, true));
  EXPECT_EQ(radarr.requests("DELETE", "/api/v3/movie/2").at(0).query,
            "addImportExclusion=true&deleteFiles=false");
  EXPECT_EQ(sonarr.requests("DELETE", "/api/v3/series/1").at(0).query,
            "addImportListExclusion=true&deleteFiles=false");

  auto extras = r.extra_files(kCtx, 1);
  ASSERT_TRUE(extras);
  ASSERT_EQ(extras->size(), 1u);
  EXPECT_EQ(radarr.requests("GET", "/api/v3/extrafile").at(0).query, "movieId=1");
  ASSERT_TRUE(s.extra_files(kCtx, 1));
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/extrafile").at(0).query, "seriesId=1");

  ASSERT_TRUE(s.episode_history(kCtx, 11));
  EXPECT_EQ(sonarr.requests("GET", "/api/v3/history").at(0).query,
            "episodeId=11&pageSize=50&sortDirection=descending&sortKey=date");

  const size_t before = sonarr.requests().size();
  // An empty search is an error, because nothing could be searched, while the two calls after it
  // succeed with nothing to do.
  auto none = s.search_episodes(kCtx, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no episodes to search for");
  EXPECT_TRUE(s.set_episodes_monitored(kCtx, {}, true));
  EXPECT_TRUE(s.delete_episode_files(kCtx, {}));
  EXPECT_EQ(sonarr.requests().size(), before) << "empty lists send nothing";

  ASSERT_TRUE(s.search_episodes(kCtx, {13, 14}));
  // Both sides are parsed, so spacing in the body doesn't matter.
  EXPECT_EQ(parsed(sonarr.requests("POST", "/api/v3/command").back().body),
            parsed(R"({"name":"EpisodeSearch","episodeIds":[13,14]})"));
  ASSERT_TRUE(s.delete_episode_files(kCtx, {21}));
  EXPECT_EQ(sonarr.requests("DELETE", "/api/v3/episodefile/bulk").at(0).body,
            R"({"episodeFileIds":[21]})");
  auto episodes = s.episodes(kCtx, 1);
  ASSERT_TRUE(episodes);
  EXPECT_FALSE(episodes->at(0).has_file) << "the double episode's file went";
}

TEST(ArrClient, QueueReadsPagesUntilTheEnd) {
  struct Case {
    int64_t items;
    size_t pages, got;
  };
  // Pages hold 250 items, so 600 need three (250, 250 and 100). Reading stops after 20 pages,
  // which is why 10000 items give only 20 × 250 = 5000. An empty queue still costs one request.
  for (const Case& k : {Case{600, 3, 600}, Case{10000, 20, 5000}, Case{0, 1, 0}}) {
    SCOPED_TRACE(k.items);
    FakeApps radarr({.app = "radarr", .queue = k.items});
    auto q = client_for(radarr).queue(kCtx);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->size(), k.got);
    auto pages = radarr.requests("GET", "/api/v3/queue");
    EXPECT_EQ(pages.size(), k.pages);
    EXPECT_EQ(pages.back().query, "page=" + std::to_string(k.pages) + "&pageSize=250");
    if (!q->empty()) {
      EXPECT_EQ(q->front().size_left, 250000000.0);
      EXPECT_EQ(q->front().time_left, "00:05:00");
    }
  }
  FakeApps radarr({.app = "radarr", .queue = 600});
  auto c = client_for(radarr);
  ASSERT_TRUE(c.queue(kCtx));
  // The first page holds one record but states a total of 600, so the client asks for a second
  // page. When that fails, the record already read is not returned as a partial queue.
  radarr.script("/api/v3/queue",
                {{.status = 200, .body = R"({"totalRecords":600,"records":[{"id":1}]})"},
                 {.status = 500, .body = R"({"message":"database is locked"})"}});
  auto failed = c.queue(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database is locked");
}

TEST(FailedGrab, FindsTheGrabOfTheImport) {
  auto rec = [](int64_t id, std::string type, std::string download, std::string imported) {
    HistoryRecord r{.id = id, .event_type = std::move(type), .download_id = std::move(download)};
    // An import without a path gets no importedPath key at all, rather than an empty one.
    if (!imported.empty()) r.data["importedPath"] = std::move(imported);
    return r;
  };
  const std::vector<HistoryRecord> history = {
      rec(1, "grabbed", "A", ""),
      rec(2, "downloadFolderImported", "A", "/m/other.mkv"),  // another file's import first
      rec(3, "grabbed", "B", ""),
      rec(4, "downloadFolderImported", "B", "/m/heat.mkv"),
      rec(5, "downloadFolderImported", "", "/m/none.mkv"),
      rec(6, "grabbed", "C", ""),
      rec(7, "downloadFolderImported", "C", ""),
  };
  struct Case {
    std::string path;
    int64_t want;
  };
  // For /m/heat.mkv, import 4 has download B, whose grab is 3. An empty path gives 1, the grab of
  // the first import. Record 5 has the path /m/none.mkv but no download id, so it leads to no
  // grab; that path and the unknown one both end at 6, the grab for the import that names no path.
  for (const Case& c : {Case{"/m/heat.mkv", 3}, Case{"/m/other.mkv", 1}, Case{"", 1},
                        Case{"/m/unknown.mkv", 6}, Case{"/m/none.mkv", 6}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failed_grab(history, c.path), c.want);
  }
  EXPECT_EQ(failed_grab({rec(1, "downloadFolderImported", "X", "")}, ""), 0) << "no grab";
}

TEST(ConnectWebhook, MakesThenUpdatesTheServersNotification) {
  httpx::FakeServer hooks;
  hooks.route("POST", "/hook", {.status = 204});
  FakeApps radarr({.app = "radarr"});
  auto c = client_for(radarr);
  // A copy taken before the first run, to prove later that notifications set up by others are
  // unchanged.
  const json::array before = radarr.notifications();

  ASSERT_TRUE(c.connect_webhook(kCtx, hooks.url("/hook"), "vellum", "tok"));
  ASSERT_EQ(radarr.requests("POST", "/api/v3/notification").size(), 1u);
  json::object made = parsed(radarr.requests("POST", "/api/v3/notification").at(0).body);
  EXPECT_FALSE(made.contains("id"));
  EXPECT_EQ(made.at("name"), json::value("VellumCast"));
  EXPECT_EQ(made.at("implementation"), json::value("Webhook"));
  for (const auto& kv : made) {
    std::string_view k = kv.key();
    if (!k.starts_with("on")) continue;
    // These four are the only event flags that must be off; any other key starting with "on" must
    // be on.
    bool health = k == "onHealthIssue" || k == "onHealthRestored" || k == "onApplicationUpdate" ||
                  k == "onManualInteractionRequired";
    EXPECT_EQ(kv.value(), json::value(!health)) << k;
  }
  // The settings come as a list of name and value pairs; a map lets the checks ignore their order.
  std::map<std::string, json::value> fields;
  for (const auto& f : made.at("fields").get_array())
    fields[std::string(f.at("name").get_string())] = f.at("value");
  EXPECT_EQ(fields["url"], json::value(hooks.url("/hook")));
  EXPECT_EQ(fields["method"], json::value(1));
  EXPECT_EQ(fields["username"], json::value("vellum"));
  EXPECT_EQ(fields["password"], json::value("tok"));
  EXPECT_EQ(fields["headers"], json::value(json::array{})) << "other settings stay";
  ASSERT_EQ(hooks.request_count(), 1u) << "the app tested the hook before saving";
  EXPECT_EQ(hooks.requests()[0].header("Authorization"), "Basic dmVsbHVtOnRvaw==");

  // Only the password differs, as when a token is renewed; this must change the existing
  // notification and not add a second.
  ASSERT_TRUE(c.connect_webhook(kCtx, hooks.url("/hook"), "vellum", "tok2"));
  EXPECT_EQ(radarr.requests("POST", "/api/v3/notification").size(), 1u);
  auto puts = radarr.requests("PUT", "/api/v3/notification/100");
  ASSERT_EQ(puts.size(), 1u) << "the second run updates the same notification";
  const json::array after = radarr.notifications();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "untouched " << i;

  // The app tests the hook before it saves, so a hook that answers 500 makes the save fail, and
  // the app's reason must reach the caller.
  hooks.route("POST", "/hook", {.status = 500});
  auto refused = c.connect_webhook(kCtx, hooks.url("/hook"), "vellum", "tok3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unable to send test message: the server answered 500");

  radarr.script("/api/v3/notification/schema",
                {{.status = 200, .body = R"([{"implementation":"Slack"}])"}});
  // A new fake is used because radarr already holds the notification from the runs above. The
  // schema offers only Slack, so there is no webhook template to fill in.
  FakeApps fresh({.app = "sonarr"});
  fresh.script("/api/v3/notification/schema",
               {{.status = 200, .body = R"([{"implementation":"Slack"}])"}});
  auto none = client_for(fresh).connect_webhook(kCtx, hooks.url("/hook"), "u", "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this version has no webhook connection");
}

}  // namespace
}  // namespace vc::apps
