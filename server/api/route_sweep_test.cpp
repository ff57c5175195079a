// Every GET operation of the API, asked as a limited person and as an admin
// seeing the server as that person, with its path parameters filled with the
// ids of titles the person may not see, of titles they may see and of none:
// no answer may name a hidden title, and an answer about a hidden id must be
// exactly the answer about an id that does not exist. Operations are read
// from the API's own list, so route groups added later are swept without
// touching this file.
#include <gtest/gtest.h>

#include <regex>

#include "api/frame/limits_records.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/people_fixture.h"

namespace vc::api {
namespace {

using testing::PeopleRoutes;
using testing::Sent;

constexpr int64_t kNoSuchId = 987654;

// The path with every "{name}" parameter replaced by id.
std::string fill(const std::string& pattern, int64_t id) {
  static const std::regex param(R"(\{[^}]+\})");
  return std::regex_replace(pattern, param, std::to_string(id));
}

class RouteSweep : public PeopleRoutes {
 protected:
  struct Asker {
    std::string name;
    int64_t who;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // What the sweep finds wrong, one line per fault; also counts the calls.
  std::vector<std::string> sweep() {
    const Asker askers[] = {
        {"the kid", kid_, {}},
        {"an admin seeing as the kid", owner_, {{"X-View-As", std::to_string(kid_)}}},
    };
    const int64_t hidden[] = {rough_, dark_, dark_episode_};
    const int64_t shown[] = {gentle_, sunny_, sunny_episode_};
    const std::string_view names[] = {kHiddenMovie, kHiddenShow, kHiddenEpisode};
    std::vector<std::string> faults;
    calls_ = 0;
    for (const DocumentedOperation& doc : frame_.api->operations()) {
      const Operation& op = doc.op();
      // A stream never ends by itself; the events it carries (activity)
      // need the same checks where they are published.
      if (op.method != "GET" || op.streamed) continue;
      const bool has_params = op.path.find('{') != std::string::npos;
      for (const Asker& a : askers) {
        auto ask = [&](const std::string& path) {
          ++calls_;
          Sent s = call(a.who, "GET", path, "", a.headers);
          for (std::string_view n : names)
            if (s.body.find(n) != std::string::npos)
              faults.push_back(fmt::format("{} asking {}: the answer names {:?}", a.name, path, n));
          return s;
        };
        if (!has_params) {
          ask(op.path);
          continue;
        }
        // A library id names no title: limits hide titles, never a
        // library, so there only the name check applies; nor does a
        // parameter of the sign-in routes (a pairing code, a passkey).
        const bool title_ids =
            !op.path.starts_with("/api/libraries/") && !op.path.starts_with("/api/auth/");
        const Sent missing = ask(fill(op.path, kNoSuchId));
        for (int64_t id : shown) ask(fill(op.path, id));
        for (int64_t id : hidden) {
          const std::string path = fill(op.path, id);
          const Sent s = ask(path);
          if (title_ids && (s.status != missing.status || s.body != missing.body))
            faults.push_back(fmt::format("{} asking {}: {} {} differs from a missing id's {} {}",
                                         a.name, path, s.status, s.body, missing.status,
                                         missing.body));
        }
      }
    }
    return faults;
  }

  int calls_ = 0;
};

TEST_F(RouteSweep, NoGetOperationTellsALimitedPersonOfAHiddenTitle) {
  const std::vector<std::string> faults = sweep();
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
  // The sweep reached the operations with path parameters too.
  EXPECT_GT(calls_, 20);
}

TEST_F(RouteSweep, FindsARouteThatLeaksAHiddenTitle) {
  // A careless route: answers any movie's title, without the viewer.
  const db::Queries* q = q_.get();
  frame_.api->op<TitlePathInput, NoBody>(
      {.method = "GET", .path = "/api/careless/{id}", .id = "careless", .tags = {"test"}},
      [q](Call& call, const TitlePathInput& in) -> Result<NoBody> {
        auto m = q->get_movie(call.ctx(), in.id);
        if (!m) return fail(problem(404, "movie not found"));
        return fail(problem(409, m->title));
      });
  const std::vector<std::string> faults = sweep();
  const std::string all = fmt::format("{}", fmt::join(faults, "\n"));
  EXPECT_NE(all.find(fmt::format("/api/careless/{}: the answer names", rough_)), std::string::npos)
      << all;
  EXPECT_NE(all.find(fmt::format("/api/careless/{}: 409", rough_)), std::string::npos) << all;
  // Only the careless route is at fault.
  for (const auto& f : faults) EXPECT_NE(f.find("/api/careless/"), std::string::npos) << f;
}

}  // namespace
}  // namespace vc::api
