/*
 * Starts the fake model server as a child process, asks it questions through the provider client
 * and reads or changes its state over plain HTTP; a second test calls the form filler directly.
 * The steps of the first test share one running server, so its script and its list of seen
 * requests carry over from step to step and the order matters.
 */
#include "ai/fake_models.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ai/provider/client.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::ai {
namespace {

// The first line a program writes.
std::string first_line(io::Reader& out) {
  // Reads byte by byte so that nothing after the newline is taken from the pipe, which the caller
  // goes on reading. End of output or a read error also ends the line, giving whatever came before
  // it.
  std::string line;
  char c = 0;
  while (true) {
    auto n = out.read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// The program prints its address, takes its script from a file, answers as
// the provider, keeps what it saw for GET /_fake/requests and ends on
// SIGTERM.
TEST(FakeModelsProgram, ServesItsScriptAndRecordsRequests) {
  testing::TempDir dir;
  const std::string script = dir.file("script.json");
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the program opens it.
  std::ofstream(script) << R"({"refused":["sk-bad"],"answers":[{"when":"hi","text":"hello"}]})";
  Context ctx;
  // Port 0 lets the system choose a free port, which is why the address has to be read from the
  // output.
  auto cmd = ffexec::command(ctx, VC_FAKE_AI_BIN, {"--port", "0", "--script", script});
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(cmd->start());
  const std::string base = first_line(**out);
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  ProviderClient client({.anthropic_url = base + "/anthropic/"});
  const AskOutcome out1 =
      client.ask(ctx, "anthropic", Secret("sk-good"), "", {.model = "m", .input = "hi there"});
  ASSERT_FALSE(out1.error) << out1.error->message();
  EXPECT_EQ(out1.answer.text, "hello");
  const AskOutcome bad =
      client.ask(ctx, "anthropic", Secret("sk-bad"), "", {.model = "m", .input = "hi"});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(kind_of(*bad.error), "refused");

  httpx::Client http;
  auto seen = http.send(ctx, {.url = base + "/_fake/requests"});
  ASSERT_TRUE(seen.has_value());
  auto list = json::decode<std::vector<FakeSeen>>(seen->body);
  ASSERT_TRUE(list.has_value()) << seen->body;
  // The refused call is recorded as well as the answered one.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].provider, "anthropic");
  EXPECT_EQ((*list)[0].path, "/anthropic/v1/messages?beta=true");
  EXPECT_NE(std::ranges::find((*list)[0].headers, "X-Api-Key"), (*list)[0].headers.end());
  // Emptying the list here is what makes the later count 1: only the ask after it is counted, not
  // the calls to /_fake/ paths.
  ASSERT_TRUE(http.send(ctx, {.method = "DELETE", .url = base + "/_fake/requests"}));
  auto put = http.send(ctx, {.method = "PUT",
                             .url = base + "/_fake/script",
                             .body = R"({"answers":[{"text":"changed"}]})"});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 204);
  // The new script replaces the old one whole: it has no refused list, so sk-bad is now answered,
  // and its answer has no "when", so "x" gets it too.
  EXPECT_EQ(
      client.ask(ctx, "anthropic", Secret("sk-bad"), "", {.model = "m", .input = "x"}).answer.text,
      "changed");
  EXPECT_EQ(
      json::decode<std::vector<FakeSeen>>(http.send(ctx, {.url = base + "/_fake/requests"})->body)
          ->size(),
      1u);

  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  char rest[64];
  // Reads to the end of the output before waiting, so the program can't block on a full pipe while
  // it stops; a read error counts as the end.
  while ((*out)->read(rest).value_or(0) > 0) {
  }
  EXPECT_TRUE(cmd->wait());
}

TEST(FakeModelsTest, UnscriptedFormsFollowTheSchema) {
  const auto schema = json::parse(
      R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string"},)"
      R"("e":{"type":"string","enum":["b","a"]},"l":{"type":"array","items":{"type":"string"}},)"
      R"("o":{"type":"object","properties":{"x":{"type":"boolean"},"deep":{"type":"object",)"
      R"("properties":{"y":{"type":"string"}}}}}}})");
  ASSERT_TRUE(schema.has_value());
  // An enum gives its first listed value, "b", not the lowest. Properties are filled in the outer
  // object and in "o", but the object a level further down, "deep", stays empty.
  EXPECT_EQ(json::serialize(fill_form(*schema)),
            R"({"n":0,"s":"","e":"b","l":[],"o":{"x":false,"deep":{}}})");
}

}  // namespace
}  // namespace vc::ai
