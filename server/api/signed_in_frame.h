// Test support for routes over a database of their own and for routes that
// need people signed in: the whole service set of serve's phases over the
// fixture's own data folder and database, with the real sign-in service
// and the real limits service on the fixture's clock, people with device
// sessions, and requests that carry a person's token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"
#include "testing/testing.h"

namespace vc::api::testing {

// A catalogue over the database of a test server of the fixture's own:
// serve's phases open and migrate it in the server's folder (in place of
// CatalogueDb's own; dir_ stays the test's scratch folder), its workers
// stopped.
class ServerDb : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    server_.emplace(TestServerOptions{.workers = false});
    use(server_->pool(), server_->queries());
  }

  // The whole set over this database, over which a test assigns what its
  // routes call.
  Deps server_set() {
    Deps d = server_->set();
    d.version = "2.0.0";
    // The routes log where a test's capture listens.
    d.log.reset();
    return d;
  }

  // First, so that it goes last: what the fixture builds over its
  // database goes before the server closes it.
  std::optional<TestServer> server_;
};

class SignedInFrame : public ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    make_auth({});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
  }

  // The sign-in service made again with these options (its parts, a bot
  // check) over the same database; the people and sessions stay.
  void make_auth(auth::ServiceOptions o) {
    o.hash_params = {1024, 1, 1};
    auth_ = std::make_shared<auth::Service>(*q_, clock_, std::move(o));
  }

  // The whole set over this fixture's database, with its clock, sign-in
  // and limits; a test assigns the fakes its routes call.
  Deps deps() {
    Deps d = server_set();
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.access = limits_.get();
    return d;
  }

  // A person with a device session, whose token goes to token.
  int64_t account(std::string_view name, bool admin, std::string& token) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    token = g ? g->token : "";
    return u ? u->id : 0;
  }

  // Saves a person's limits as the admin sets them over the catalogue as it
  // is now: at most 1080p, the movies of the given TMDB ids hidden.
  void limit(int64_t person, int64_t admin, const std::vector<int64_t>& hidden_movie_tmdb_ids) {
    access::Limits l;
    l.max_quality = "1080p";
    auto saved = limits_->save(ctx_, person, admin, l, 0);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    for (int64_t tmdb : hidden_movie_tmdb_ids) {
      auto st = limits_->set_title(ctx_, person, admin, "movie", tmdb, "hide");
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  }

  // A GET through the frame, signed in with the token (none when empty).
  Sent get(const Frame& f, const std::string& target, const std::string& token) {
    TestRequest r{.target = target};
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    return run(f.router->handler(), r);
  }

  vc::testing::FakeClock clock_;  // 2026-03-05T07:08:09Z
  std::shared_ptr<auth::Service> auth_;
  std::unique_ptr<access::Service> limits_;
};

}  // namespace vc::api::testing
