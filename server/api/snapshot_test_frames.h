// Test support for the catalogue snapshots: two frames over one database,
// one answering from the snapshots and one from the database alone, with
// signed-in people (an owner, a grown-up and a kid whose limits tests set),
// so a test compares every answer of the two byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_test_db.h"

namespace vc::api::testing {

class SnapshotFrames : public db::testing::CatalogueDb {
 protected:
  // reading: how the snapshot frame reads a library's cards.
  explicit SnapshotFrames(catalogue::CardReading reading = {}) : reading_(reading) {}

  void SetUp() override {
    CatalogueDb::SetUp();
    auth_ = std::make_shared<auth::Service>(*q_, clock_,
                                            auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    snapshots_ = std::make_unique<catalogue::CatalogueSnapshots>(*q_, pool_->changes(), reading_);
    direct_ = New(deps(nullptr));
    snapshot_ = New(deps(snapshots_.get()));
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
  }

  Deps deps(catalogue::CatalogueSnapshots* snapshots) {
    Deps d = version_only("2.0.0");
    d.auth_service = auth_;
    d.auth = std::make_shared<ServiceSignIn>(auth_);
    d.clock = &clock_;
    d.queries = q_.get();
    d.conn = pool_.get();
    d.access = limits_.get();
    d.snapshots = snapshots;
    return d;
  }

  int64_t account(std::string_view name, bool admin, std::string& token) {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    auto g = auth_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    EXPECT_TRUE(g.has_value());
    token = g ? g->token : "";
    return u ? u->id : 0;
  }

  void sql(std::string_view text, int64_t id) {
    auto st = q_->exec(ctx_, text, id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  Sent get(Frame& f, const std::string& target, const std::string& token) {
    TestRequest r{.target = target, .headers = {{"Authorization", "Bearer " + token}}};
    return run(f.router->handler(), r);
  }

  const catalogue::CardReading reading_;
  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> auth_;
  std::unique_ptr<access::Service> limits_;
  std::unique_ptr<catalogue::CatalogueSnapshots> snapshots_;
  Frame direct_, snapshot_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
};

}  // namespace vc::api::testing
