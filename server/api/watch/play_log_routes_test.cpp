/*
 * Drives the play log routes through the frame's router, with a real keeper over the test database
 * and a gateway that follows a script. The fixture writes plays and log lines straight into the
 * database, then builds a frame for the gateway a case needs. One test covers reading and who may
 * read; the other walks through the answers of explain in an order that matters, because an
 * explanation once made stays with its play.
 */
#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "playlog/keeper.h"

namespace vc::api {
namespace {

// A gateway whose every call fails with the given reason, or answers.
class ScriptedGateway final : public ai::Gateway {
 public:
  // The scripted failure is raised here and not in ask, so a case that sets a reason relies on the
  // keeper calling ready as part of an explain.
  Result<ai::Key> ready(const Context&, const ai::Person&, std::string_view) override {
    if (!reason.empty())
      return std::unexpected(ai::failure(reason, "the month's AI use is spent", "", key));
    return key;
  }
  Result<ai::Reply> ask(const Context&, const ai::Person& p, std::string_view,
                        const ai::Request&) override {
    ++asks;
    asker = p;
    return ai::Reply{.form = R"({"summary":"It waited.","cause":"c","try":"t","notCause":"",)"
                             R"("lines":[2]})",
                     .key = key};
  }
  Result<ai::Status> status(const Context&, const ai::Person&) override { return ai::off_status(); }
  // Empty means the gateway answers; otherwise it is the reason each call to ready fails with.
  std::string reason;
  // Counts the calls to the model, which is how a kept explanation is told from one made again.
  int asks = 0;
  ai::Person asker;
  ai::Key key{.whose = "server", .provider = "openai", .model = "m"};
};

class PlayLogRoutesTest : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    admin_ = account("root", true, admin_token_);
    member_ = account("kid", false, member_token_);
  }

  // Each call starts a new keeper with the given gateway over the same database, so plays, lines
  // and explanations carry over from one frame to the next within a test.
  Frame frame(std::shared_ptr<ai::Gateway> gateway, bool with_keeper = true) {
    keeper_ = std::make_shared<playlog::Keeper>();
    keeper_->start(
        playlog::Options{.queries = *q_, .gateway = std::move(gateway), .clock = &clock_});
    Deps d = deps();
    if (with_keeper)
      d.play_log = keeper_;
    else
      d.play_log = play_logs_off(*q_);
    return New(std::move(d));
  }

  // Returns the row id the routes take in their path, while log lines are tied to public_id. A
  // failed insert is reported and gives 0.
  int64_t play(std::string_view public_id) {
    // Takes the highest item_id plus one, so each play gets a title of its own: the first is 1 in
    // an empty table, the next 2.
    auto item = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO history_items (item_type, item_id, title) SELECT 'movie', "
        "coalesce(max(item_id), 0) + 1, 'Heat' FROM history_items RETURNING id");
    auto id = q_->query_one<int64_t>(
        ctx_,
        "INSERT INTO plays (public_id, user_id, user_name, history_item_id, item_type, state, "
        "started_at, last_seen_at, mode, local_day, local_hour, local_weekday) VALUES (?, ?, "
        "'kid', ?, 'movie', 'stopped', '2026-03-05T07:00:00.000Z', 't', 'direct', '2026-03-05', "
        "7, 4) RETURNING id",
        public_id, member_, item.value_or(0));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  // Takes the play's public id, not its row id. The ASSERT macros return from this helper alone,
  // so a failed insert does not stop the test that called it.
  void line(std::string_view play, int64_t n, int64_t level, std::string_view area,
            std::string_view text) {
    // Runs again for every line, so starting a log that is already started has to succeed.
    ASSERT_TRUE(q_->start_play_log(ctx_, play, "2026-03-05T07:00:00.000Z").has_value());
    ASSERT_TRUE(
        q_->add_play_log_line(ctx_, {std::string(play), n, "2026-03-05T07:00:01.000Z", level,
                                     std::string(area), std::string(text), std::nullopt})
            .has_value());
  }

  testing::Sent post(const Frame& f, const std::string& target, const std::string& token,
                     std::string view_as = "") {
    testing::TestRequest r{.method = "POST", .target = target};
    r.headers = {{"Authorization", "Bearer " + token}};
    // Sent only when asked for, with the id of the user the admin is seeing the server as.
    if (!view_as.empty()) r.headers.push_back({"X-View-As", view_as});
    return testing::run(f.router->handler(), r);
  }

  std::shared_ptr<playlog::Keeper> keeper_;
  int64_t admin_ = 0, member_ = 0;
  std::string admin_token_, member_token_;
};

// Gives "" for a missing key, a value that is not a string or a value that is no object, so a
// mismatch fails the comparison instead of throwing. It cannot tell a missing key from an empty
// text.
std::string text_at(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o || !o->contains(key) || !o->at(key).is_string()) return "";
  return std::string(o->at(key).as_string());
}

TEST_F(PlayLogRoutesTest, LogLinesForAdminsOnly) {
  const Frame f = frame(std::make_shared<ai::Off>());
  const int64_t id = play("pub1");
  line("pub1", 1, 0, "play", "play started at 0:00");
  line("pub1", 2, 0, "serve", "playlist served at home");
  const std::string path = fmt::format("/api/history/plays/{}/log", id);

  auto some = get(f, path, admin_token_);
  ASSERT_EQ(some.status, 200) << some.body;
  const auto v = some.json();
  EXPECT_EQ(v.at("total"), 2);
  // The short view leaves out the serve line, while total above still counts both.
  ASSERT_EQ(v.at("lines").as_array().size(), 1u);
  EXPECT_EQ(text_at(v.at("lines").as_array()[0], "text"), "play started at 0:00");
  EXPECT_EQ(text_at(v.at("lines").as_array()[0], "area"), "play");
  EXPECT_EQ(v.at("waits").as_array().size(), 0u);
  EXPECT_EQ(text_at(v, "notSent"), "addresses, folder paths or the person's name");
  // Looks for the key itself: with no explanation made it must be absent, not null.
  EXPECT_FALSE(v.as_object().contains("explanation"));

  auto all = get(f, path + "?all=true", admin_token_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json().at("lines").as_array().size(), 2u);

  auto missing = get(f, fmt::format("/api/history/plays/{}/log", id + 50), admin_token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text_at(missing.json(), "detail"), "play not found");
  EXPECT_EQ(get(f, path, member_token_).status, 403);
  EXPECT_EQ(post(f, fmt::format("/api/history/plays/{}/explain", id), admin_token_,
                 std::to_string(member_))
                .status,
            403)
      << "an admin seeing as someone is refused before the handler";
}

// The failing cases come before the one that succeeds: once an explanation is kept, asking again
// returns it without a call to the model.
TEST_F(PlayLogRoutesTest, ExplainAnswersTable) {
  const int64_t with_lines = play("pub1");
  line("pub1", 1, 0, "play", "play started at 0:00");
  // This is the line the scripted answer points at.
  line("pub1", 2, 4, "play", "waited 3.0 s at 0:10");
  const int64_t bare = play("pub2");
  const auto explain = [&](int64_t id) { return fmt::format("/api/history/plays/{}/explain", id); };

  {
    SCOPED_TRACE("AI off");
    const Frame f = frame(std::make_shared<ai::Off>());
    auto r = post(f, explain(with_lines), admin_token_);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(text_at(r.json(), "type"), problem_type("ai-unavailable"));
    EXPECT_EQ(text_at(r.json(), "detail"), "AI features are off on this server");
    // Even with AI off, a play without lines is 409 and an unknown one 404: the keeper looks at
    // the play before the AI refusal counts.
    EXPECT_EQ(post(f, explain(bare), admin_token_).status, 409);
    EXPECT_EQ(post(f, explain(bare + 100), admin_token_).status, 404);
  }
  {
    SCOPED_TRACE("a failure that is not a refusal");
    auto g = std::make_shared<ScriptedGateway>();
    g->reason = "limit";
    const Frame f = frame(g);
    auto r = post(f, explain(with_lines), admin_token_);
    // A spent limit is a normal reply with the failure inside, unlike the 403 for AI being off.
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value body = r.json();
    const auto& failure = body.at("failure");
    EXPECT_EQ(text_at(failure, "reason"), "limit");
    EXPECT_EQ(text_at(failure, "providerName"), "OpenAI");
    // The gateway's own words, "the month's AI use is spent", come back as a sentence, with a
    // capital and a full stop.
    EXPECT_EQ(text_at(failure, "detail"), "The month's AI use is spent.");
    EXPECT_FALSE(r.json().as_object().contains("explanation"));
  }
  {
    SCOPED_TRACE("an explanation, kept");
    auto g = std::make_shared<ScriptedGateway>();
    const Frame f = frame(g);
    auto r = post(f, explain(with_lines), admin_token_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_at(r.json().at("explanation"), "summary"), "It waited.");
    EXPECT_EQ(text_at(r.json().at("explanation"), "try"), "t");
    // Shows that the acting admin's id and flag travel from the request through the keeper to the
    // gateway.
    EXPECT_EQ(g->asker.id, admin_);
    EXPECT_TRUE(g->asker.admin);
    auto again = post(f, explain(with_lines), admin_token_);
    ASSERT_EQ(again.status, 200);
    // Two requests and one call to the model: the second was answered from what was kept.
    EXPECT_EQ(g->asks, 1);
    auto log = get(f, fmt::format("/api/history/plays/{}/log", with_lines), admin_token_);
    const json::value body = log.json();
    const auto& lines = body.at("lines").as_array();
    ASSERT_EQ(lines.size(), 2u);
    // Index 1 holds the line with n = 2, the number in the scripted answer.
    EXPECT_EQ(lines[1].at("marked"), true);
    EXPECT_EQ(body.at("explanation").at("lines").as_array().size(), 1u);
  }
  {
    SCOPED_TRACE("no keeper running");
    const Frame f = frame(std::make_shared<ai::Off>(), false);
    auto log = get(f, fmt::format("/api/history/plays/{}/log", with_lines), admin_token_);
    ASSERT_EQ(log.status, 200);
    // The database still holds two lines and an explanation for this play, yet without a keeper
    // the log reads as empty and explain answers 409.
    EXPECT_EQ(log.json().at("total"), 0);
    EXPECT_EQ(log.json().at("lines").as_array().size(), 0u);
    EXPECT_EQ(post(f, explain(with_lines), admin_token_).status, 409);
    // An unknown play is still 404 here, so an empty log keeps its meaning: the play exists.
    EXPECT_EQ(get(f, fmt::format("/api/history/plays/{}/log", bare + 100), admin_token_).status,
              404);
  }
}

}  // namespace
}  // namespace vc::api
