#include "ai/gateway.h"

#include <gtest/gtest.h>

namespace vc::ai {
namespace {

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

TEST(AiGatewayTest, FailureTextNamesReasonDetailAndCause) {
  const vc::Error e = failure("provider", "Google gave no explanation.", "eof");
  EXPECT_EQ(e.message(), "ai: provider: Google gave no explanation.: eof");
  EXPECT_EQ(e.wrap("explain").as<Error>()->reason, "provider") << "the detail survives wrapping";
}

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
  const std::pair<std::string_view, std::string_view> sentences[] = {
      {"", ""},
      {"   ", ""},
      {"this server's own model gave no explanation",
       "This server's own model gave no explanation."},
      {" done! ", "Done!"},
      {"why?", "Why?"},
      {"ok.", "Ok."},
  };
  for (auto [in, want] : sentences) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sentence(in), want);
  }
  const StatusKey k = status_key(Key{.whose = "own", .provider = "compatible", .model = "m"});
  EXPECT_EQ(json::encode(k),
            R"({"whose":"own","provider":"compatible","providerName":"this server's own model",)"
            R"("model":"m","modelName":"","pictures":false})");
}

}  // namespace
}  // namespace vc::ai
