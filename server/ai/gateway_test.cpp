/*
 * Checks the gateway's shared vocabulary without any model or network: the refusing gateway, the
 * failures and their message text, the wording for people, the feature and reason lists, and the
 * cost sums. Several tests compare whole strings or whole JSON texts, so a change to a message, a
 * field name or the field order shows up here.
 */
#include "ai/gateway.h"

#include <gtest/gtest.h>

namespace vc::ai {
namespace {

// Refusal doesn't depend on who asks: an admin gets the same reason as a default Person. The last
// check makes sure an ordinary error isn't taken for an AI failure.
TEST(AiGatewayTest, OffRefusesWithReasonOff) {
  Off off;
  auto ready = off.ready(Context{}, Person{.id = 1, .admin = true}, "explain");
  ASSERT_FALSE(ready.has_value());
  const Error* e = error_of(ready.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, "off");
  EXPECT_EQ(ready.error().message(), "ai: off");
  auto ask = off.ask(Context{}, Person{}, "explain", Request{});
  ASSERT_FALSE(ask.has_value());
  EXPECT_EQ(error_of(ask.error())->reason, "off");
  EXPECT_EQ(error_of(vc::Error::internal("x")), nullptr);
}

// The detail's own full stop stays before the next colon, since the parts are joined as they are.
// Wrapping adds context to the error but must keep the ai::Error reachable, because features
// choose what to do by its reason.
TEST(AiGatewayTest, FailureTextNamesReasonDetailAndCause) {
  const vc::Error e = failure("provider", "Google gave no explanation.", "eof");
  EXPECT_EQ(e.message(), "ai: provider: Google gave no explanation.: eof");
  EXPECT_EQ(e.wrap("explain").as<Error>()->reason, "provider") << "the detail survives wrapping";
}

// An unknown provider such as "mistral" passes through unchanged.
TEST(AiGatewayTest, ProviderNamesAndSentences) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"google", "Google"},       {"openai", "OpenAI"},
      {"anthropic", "Anthropic"}, {"compatible", "this server's own model"},
      {"mistral", "mistral"},
  };
  for (auto [in, want] : names) {
    SCOPED_TRACE(in);
    EXPECT_EQ(provider_name(in), want);
  }
  // Blank text must stay empty and not become a lone full stop. The accented cases start with a
  // two-byte character, which would be broken if just its first byte were changed; "ǆ" becomes the
  // full upper-case "Ǆ", not the title-case form.
  const std::pair<std::string_view, std::string_view> sentences[] = {
      {"", ""},
      {"   ", ""},
      {"this server's own model gave no explanation",
       "This server's own model gave no explanation."},
      {" done! ", "Done!"},
      {"why?", "Why?"},
      {"ok.", "Ok."},
      {"été chaud", "Été chaud."},
      {"ǆ x", "Ǆ x."},
  };
  for (auto [in, want] : sentences) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sentence(in), want);
  }
  const StatusKey k = status_key(Key{.whose = "own", .provider = "compatible", .model = "m"});
  // Names come out in lower camel case, and the empty modelName is still written, since StatusKey
  // omits no empty fields.
  EXPECT_EQ(json::encode(k),
            R"({"whose":"own","provider":"compatible","providerName":"this server's own model",)"
            R"("model":"m","modelName":"","pictures":false})");
}

TEST(AiGatewayTest, FeaturesKeepTheirOrderAndAreComparedExactly) {
  EXPECT_EQ(
      std::vector<std::string_view>(kFeatures.begin(), kFeatures.end()),
      (std::vector<std::string_view>{"match", "explain", "ask", "recap", "scene", "tonight"}));
  // A capital letter or a trailing space makes a name invalid; nothing is trimmed or folded.
  const std::pair<std::string_view, bool> cases[] = {
      {"match", true}, {"tonight", true}, {"Match", false}, {"", false}, {"ask ", false}};
  for (auto [f, want] : cases) {
    SCOPED_TRACE(f);
    EXPECT_EQ(valid(f), want);
  }
  EXPECT_TRUE(admin_only("match"));
  EXPECT_TRUE(admin_only("explain"));
  EXPECT_FALSE(admin_only("ask"));
  for (std::string_view r : {"off", "feature-off", "no-access", "admin-only", "turned-off",
                             "no-key", "own-keys-off", "unsupported"})
    EXPECT_TRUE(unavailable(r)) << r;
  // The first four are reasons of calls that were allowed and failed; "other" shows that an
  // unknown reason doesn't hide a feature.
  for (std::string_view r : {"key-refused", "limit", "declined", "provider", "other"})
    EXPECT_FALSE(unavailable(r)) << r;
}

// Two layers of wrapping stand for an error passed up through several callers; the reason must
// still be found beneath both.
TEST(AiGatewayTest, ReasonsAreFoundThroughWrapping) {
  const vc::Error e =
      failure("own-keys-off", "some words").wrap("recap").wrap("answer the recap request");
  EXPECT_EQ(reason_of(e), "own-keys-off");
  EXPECT_TRUE(is(e, kReasonOwnKeysOff));
  EXPECT_FALSE(is(e, kReasonNoKey));
  EXPECT_EQ(reason_of(vc::Error::internal("disk")), "");
  EXPECT_EQ(
      failure("limit", "You have used your share of this server's AI key for the month.").message(),
      "ai: limit: You have used your share of this server's AI key for the month.");
  // With an empty detail the cause follows the reason directly, with no empty part between the
  // colons.
  EXPECT_EQ(failure("declined", "", "provider: declined").message(),
            "ai: declined: provider: declined");
}

// Each price has one rate set, so the result shows which count it was applied to: 2000 × 0.2 /
// 1,000,000 = 0.0004. The token total includes cache reads: 100 + 50 + 1000 = 1150.
TEST(AiGatewayTest, CostAndTokens) {
  const Price in{.input_per_million = 4};
  EXPECT_DOUBLE_EQ(in.cost({.input_tokens = 1'000'000}), 4.0);
  const Price read{.cache_read_per_million = 0.2};
  EXPECT_DOUBLE_EQ(read.cost({.cache_read_tokens = 2000}), 0.0004);
  EXPECT_EQ((Usage{.input_tokens = 100, .output_tokens = 50, .cache_read_tokens = 1000}).tokens(),
            1150);
}

TEST(AiGatewayTest, OffStatusListsEveryFeatureOff) {
  Off off;
  auto s = off.status(Context{}, Person{.id = 1});
  ASSERT_TRUE(s.has_value());
  // The key, share, admin and until are absent from the text because empty ones are omitted, while
  // "available" is written even when false.
  EXPECT_EQ(json::encode(*s), R"({"state":"off","features":[)"
                              R"({"feature":"match","available":false,"reason":"off"},)"
                              R"({"feature":"explain","available":false,"reason":"off"},)"
                              R"({"feature":"ask","available":false,"reason":"off"},)"
                              R"({"feature":"recap","available":false,"reason":"off"},)"
                              R"({"feature":"scene","available":false,"reason":"off"},)"
                              R"({"feature":"tonight","available":false,"reason":"off"}]})");
}

}  // namespace
}  // namespace vc::ai
