// Test support for the catalogue snapshots: two frames over one database,
// one answering from the snapshots and one from the database alone, with
// signed-in people (an owner, a grown-up and a kid whose limits tests set),
// so a test compares every answer of the two byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/signed_in_frame.h"
#include "catalogue/catalogue_snapshot.h"

namespace vc::api::testing {

class SnapshotFrames : public SignedInFrame {
 protected:
  // reading: how the snapshot frame reads a library's cards.
  explicit SnapshotFrames(catalogue::CardReading reading = {}) : reading_(reading) {}

  void SetUp() override {
    SignedInFrame::SetUp();
    snapshots_ =
        std::make_unique<catalogue::CatalogueSnapshots>(*q_, pool_->changes(), reading_, clock_);
    direct_ = New(deps(nullptr));
    snapshot_ = New(deps(snapshots_.get()));
    owner_ = account("owner", true, owner_token_);
    grown_ = account("grown-up", false, grown_token_);
    kid_ = account("kid", false, kid_token_);
  }

  Deps deps(catalogue::CatalogueSnapshots* snapshots) {
    Deps d = SignedInFrame::deps();
    d.snapshots = snapshots;
    return d;
  }

  void sql(std::string_view text, int64_t id) {
    auto st = q_->exec(ctx_, text, id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  const catalogue::CardReading reading_;
  std::unique_ptr<catalogue::CatalogueSnapshots> snapshots_;
  Frame direct_, snapshot_;
  std::string owner_token_, grown_token_, kid_token_;
  int64_t owner_ = 0, grown_ = 0, kid_ = 0;
};

}  // namespace vc::api::testing
