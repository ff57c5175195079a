// Test support for the limits, account and route-sweep tests: the frame
// built with New over the whole set of serve's phases on the fixture's own
// database, with the real sign-in service, limits service and bus on the
// fixture's clock, a small library written through the catalogue
// statements, and recording fakes for the services whose calls the tests
// check.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "scanner/scanner.h"

namespace vc::api::testing {

// The activity tracker: the plays a test puts in, and what was asked.
class RecordingPlays final : public RunningPlays {
 public:
  std::vector<RunningPlay> live(int64_t user_id) override {
    std::lock_guard l(mu);
    ++live_calls;
    std::vector<RunningPlay> out;
    for (const auto& p : running)
      if (p.user_id == user_id) out.push_back(p);
    return out;
  }
  Status terminate(const Context&, const std::string& play_id,
                   const std::string& message) override {
    std::lock_guard l(mu);
    terminated.emplace_back(play_id, message);
    return ok();
  }
  void forget_user(int64_t user_id) override {
    std::lock_guard l(mu);
    forgotten.push_back(user_id);
  }
  std::mutex mu;
  std::vector<RunningPlay> running;
  int live_calls = 0;
  std::vector<std::pair<std::string, std::string>> terminated;
  std::vector<int64_t> forgotten;
};

class RecordingLiveSessions final : public LiveSessions {
 public:
  void stop_user(int64_t user_id, const std::string& reason) override {
    std::lock_guard l(mu);
    stopped.emplace_back(user_id, reason);
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> stopped;
};

// Records each forgotten key together with whether the account row was
// still there at that moment.
class RecordingAiKeys final : public AiKeys {
 public:
  explicit RecordingAiKeys(const db::Queries& q) : q_(q) {}
  Status forget_key(const Context& ctx, int64_t user_id) override {
    std::lock_guard l(mu);
    forgotten.emplace_back(user_id, q_.get_user(ctx, user_id).has_value());
    return ok();
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, bool>> forgotten;  // (person, account still there)

 private:
  const db::Queries& q_;
};

// Seerr with a fixed set of users.
class FakeSeerr final : public SeerrLinks {
 public:
  Status link_seerr_user(const Context& ctx, int64_t user_id, int64_t seerr_user_id) override {
    if (seerr_user_id != 0 && !known.contains(seerr_user_id))
      return fail(Error(ErrorKind::Invalid, fmt::format("Seerr has no user {}", seerr_user_id)));
    std::optional<int64_t> v;
    if (seerr_user_id != 0) v = seerr_user_id;
    return q->exec(ctx, "UPDATE users SET seerr_user_id = ? WHERE id = ?", v, user_id);
  }
  const db::Queries* q = nullptr;
  std::set<int64_t> known;
};

// An owner and a second admin, a kid limited to the little kids' band and a
// grown-up without limits; a movie library with a G and an R movie and a TV
// library with a TV-G and a TV-MA show of one episode each. The kid sees
// neither the R movie nor the TV-MA show and its episode, whose names are
// unique in the whole database.
class PeopleRoutes : public ServerDb {
 protected:
  static constexpr std::string_view kPassword = "correct horse battery";
  static constexpr std::string_view kHiddenMovie = "Crimson Velvet Nocturne";
  static constexpr std::string_view kHiddenShow = "Obsidian Harbour Killings";
  static constexpr std::string_view kHiddenEpisode = "The Drowned Lantern";

  void SetUp() override {
    ServerDb::SetUp();
    auth_ = std::make_shared<auth::Service>(*q_, clock_,
                                            auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(
        *q_, log::Logger(nullptr),
        [this](const Context& ctx, access::LibraryReads q) -> Result<access::Library> {
          if (fail_library_) return fail(Error(ErrorKind::Internal, "library unreadable"));
          return access::load_library(ctx, q);
        });
    plays_ = std::make_shared<RecordingPlays>();
    live_ = std::make_shared<RecordingLiveSessions>();
    ai_keys_ = std::make_shared<RecordingAiKeys>(*q_);
    seerr_ = std::make_shared<FakeSeerr>();
    seerr_->q = q_.get();
    seerr_->known = {42};
    build_frame();

    owner_ = account("owner", true);
    deputy_ = account("deputy", true);
    kid_ = account("kid", false);
    grown_up_ = account("grown-up", false);

    movies_lib_ = library("movie", "/movies");
    gentle_ = movie_with_file(movies_lib_, 101, "Gentle Meadow").id;
    rated(gentle_, "movies", "G");
    rough_ = movie_with_file(movies_lib_, 110, kHiddenMovie).id;
    rated(rough_, "movies", "R");
    const int64_t tv = library("tv", "/tv");
    sunny_ = show(tv, 201, "Sunny Hill").id;
    rated(sunny_, "shows", "TV-G");
    sunny_episode_ = episode(season(sunny_, 1), 1, "Picnic Day").id;
    link_episode(sunny_episode_, file(tv, "/tv/Sunny Hill/s01e01.mkv").id);
    dark_ = show(tv, 210, kHiddenShow).id;
    rated(dark_, "shows", "TV-MA");
    dark_episode_ = episode(season(dark_, 1), 1, kHiddenEpisode).id;
    link_episode(dark_episode_, file(tv, "/tv/Obsidian/s01e01.mkv").id);

    access::Limits little;
    little.rating_band = "littleKids";
    auto saved = limits_->save(ctx_, kid_, owner_, little, 0);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  // New over every service; again after a test installs a log capture, so
  // the routes log to it.
  void build_frame() {
    Deps d = server_set();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    d.bus = &bus_;
    d.running_plays = plays_;
    d.live_sessions = live_;
    d.ai_keys = ai_keys_;
    d.seerr = seerr_;
    if (scanner_) d.scanner = *scanner_;
    frame_ = New(std::move(d));
  }

  void rated(int64_t id, std::string_view table, std::string_view rating) {
    ASSERT_TRUE(q_->exec(ctx_, fmt::format("UPDATE {} SET content_rating = ? WHERE id = ?", table),
                         std::string(rating), id)
                    .has_value());
  }

  int64_t account(std::string_view name, bool admin) {
    auto u = auth_->create_user(ctx_, name, kPassword, admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return 0;
    tokens_[u->id] = session_for(u->id);
    return u->id;
  }

  std::string session_for(int64_t id) {
    auto g = auth_->create_session(ctx_, id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    if (!g) return "";
    // Seen just now, so no request of the test renews (writes) it.
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE sessions SET last_seen_at = ? WHERE token_hash = ?",
                         db::format_time(clock_.now()), crypto::sha256_hex(g->token))
                    .has_value());
    return g->token;
  }

  Sent call(int64_t who, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r{.method = std::move(method),
                  .target = std::move(target),
                  .headers = std::move(headers),
                  .body = std::move(body)};
    if (who != 0) r.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return run(frame_.router->handler(), r);
  }

  static std::string detail(const Sent& s) {
    const json::value doc = s.json();
    if (!doc.is_object() || !doc.as_object().contains("detail")) return "";
    return std::string(doc.at("detail").as_string());
  }

  // The library.changed events addressed to someone, as (person, private).
  std::vector<std::pair<int64_t, bool>> personal_library_events(events::Subscription& sub) {
    std::vector<std::pair<int64_t, bool>> out;
    while (auto ev = sub.try_next()) {
      if (ev->type != events::kLibraryChanged || !ev->to) continue;
      EXPECT_EQ(ev->payload(), json::value(json::object{{"libraryId", 0}}));
      out.emplace_back(ev->to->user_id, ev->to->private_);
    }
    return out;
  }

  vc::testing::FakeClock clock_;
  events::Bus bus_;
  std::shared_ptr<auth::Service> auth_;
  std::atomic<bool> fail_library_{false};
  std::unique_ptr<access::Service> limits_;
  std::shared_ptr<RecordingPlays> plays_;
  std::shared_ptr<RecordingLiveSessions> live_;
  std::shared_ptr<RecordingAiKeys> ai_keys_;
  std::shared_ptr<FakeSeerr> seerr_;
  // A scanner of the test's own, in the frame from the next build_frame.
  scanner::ScanRequests* scanner_ = nullptr;
  Frame frame_;
  std::map<int64_t, std::string> tokens_;
  int64_t owner_ = 0, deputy_ = 0, kid_ = 0, grown_up_ = 0;
  int64_t movies_lib_ = 0, gentle_ = 0, rough_ = 0, sunny_ = 0, sunny_episode_ = 0, dark_ = 0,
          dark_episode_ = 0;
};

}  // namespace vc::api::testing
