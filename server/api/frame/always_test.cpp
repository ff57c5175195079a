#include "api/frame/always.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vc::api {
namespace {

struct Link {
  virtual ~Link() = default;
  virtual std::string name() const = 0;
};
class Named final : public Link {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

// A link made for the set lives as long as any record made from the set
// holds it (the set itself goes once the frame is built), and no longer.
TEST(Always, AnAdapterGivenToTheSetLivesAsLongAsAnyCopyOfIt) {
  auto made = std::make_shared<Named>("adapter");
  const std::weak_ptr<Named> watch = made;
  std::optional<Always<const Link>> record;
  {
    Always<Link> set = std::move(made);
    record.emplace(set);  // as const, through the base
    Named own("test's own");
    set = &own;  // the set pointed elsewhere keeps nothing
    EXPECT_EQ(set->name(), "test's own");
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ((*record)->name(), "adapter");
  record.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Always, AQuestionIsAskedEachTime) {
  int asked = 0;
  Always<bool()> on = [&asked] { return ++asked % 2 == 1; };
  EXPECT_TRUE(on());
  EXPECT_FALSE(on());
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace vc::api
