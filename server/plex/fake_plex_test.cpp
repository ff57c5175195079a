// The fake Plex as a program, and the built-in library as the Plex issues'
// checks rely on it.
#include "plex/fake_plex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/context.h"
#include "ffexec/ffexec.h"
#include "plex/client.h"

namespace vc::plex {
namespace {

// An empty token serves for the calls made before sign-in. A test that acts on another port or
// with another token builds another client rather than changing this one.
std::unique_ptr<Client> at(const std::string& origin, std::string token) {
  auto c = Client::create(origin, std::move(token), {.client_identifier = "c"});
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(FakePlexProgram, PrintsBothAddressesServesAndStopsOnTerm) {
  Context ctx;
  auto cmd = ffexec::command(ctx, VC_FAKE_PLEX_BIN, {"--port", "0"});
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(cmd->start());
  // Starts with one empty line, and each newline opens the next, so size 3 means two finished
  // lines. Waiting for the end of the output instead would hang, since the program runs until it
  // is signalled.
  std::vector<std::string> lines(1);
  char c = 0;
  while (lines.size() < 3) {
    auto n = (*out)->read(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error().message();
    // A read of 0 bytes is the end of the output; without this check the loop would spin forever
    // on a program that died early.
    ASSERT_NE(*n, 0u) << "the program ended early";
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  ASSERT_TRUE(lines[0].starts_with("http://127.0.0.1:")) << lines[0];
  ASSERT_TRUE(lines[1].starts_with("http://127.0.0.1:")) << lines[1];
  EXPECT_NE(lines[0], lines[1]);
  httpx::Client http;
  auto page = http.send(ctx, {.url = lines[0] + "/auth"});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos);
  auto id = at(lines[1], "")->identity(ctx);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->version, "1.40.0.1234");

  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  char rest[64];
  // Reads on to the end of the output before waiting; value_or(0) lets a failed read end the loop
  // as well.
  while ((*out)->read(rest).value_or(0) > 0) {
  }
  const Status st = cmd->wait();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(FakePlex, EachTokenSeesItsOwnMarksAndHistory) {
  FakePlex fake;
  auto key = DeviceKey::generate();
  auto pins = at(fake.account_url(), "");
  // The order matters: the PIN must exist before its code can be approved, and the token is asked
  // for after approval, with the key that created the PIN.
  auto pin = pins->create_pin(Context{}, *key, Time::now());
  ASSERT_TRUE(pin);
  ASSERT_TRUE(fake.approve(pin->code()));
  auto token = pins->refresh_jwt(Context{}, *key, Time::now());
  ASSERT_TRUE(token) << token.error().message();
  auto resources = at(fake.account_url(), token->token())->resources(Context{});
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 1u);
  auto owner = at(fake.server_url(), resources->front().credential.token());

  auto movies =
      owner->metadata_pages(Context{}, "/library/sections/1/all",
                            {{"type", {"1"}}, {"includeGuids", {"1"}}}, {}, Paging::Items, "1");
  ASSERT_TRUE(movies) << movies.error().message();
  ASSERT_EQ(movies->entries.size(), 2u);
  auto alien = to_item(movies->entries[0], true);
  ASSERT_TRUE(alien);
  EXPECT_EQ(alien->title, "Alien");
  EXPECT_EQ(alien->external_ids.tmdb, "348");
  EXPECT_EQ(alien->external_ids.imdb, "tt0078748");
  EXPECT_EQ(alien->view_count, 1);
  // An unwatched item has no view count at all, which is not the same as a count of 0.
  EXPECT_FALSE(to_item(movies->entries[1], true)->view_count.has_value());

  // The server knows the owner as account 1 in its history, although the scrobble below is
  // recorded under the Plex id 1001.
  auto mine = owner->history(Context{}, 1, "", Time{}, {});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->events.size(), 1u);
  EXPECT_EQ(mine->events[0].item.rating_key, "101");
  auto ben = owner->history(Context{}, 1002, "2", Time{}, {});
  ASSERT_TRUE(ben) << ben.error().message();
  ASSERT_EQ(ben->events.size(), 1u);
  EXPECT_EQ(ben->events[0].item.rating_key, "201");
  EXPECT_EQ(ben->events[0].item.aired_on, "2011-04-17");
  auto accounts = owner->history_accounts(Context{});
  ASSERT_TRUE(accounts);
  std::vector<int64_t> ids;
  for (const auto& a : *accounts) ids.push_back(a.id);
  // Compared as a list, so order counts too. Cleo (1003) is absent.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 1002, 1004}));
  ASSERT_TRUE(owner->send(Context{}, "PUT", "/:/scrobble",
                          {{"key", {"102"}}, {"identifier", {"com.plexapp.plugins.library"}}},
                          std::nullopt));
  ASSERT_EQ(fake.scrobbles().size(), 1u);
  EXPECT_EQ(fake.scrobbles()[0].key, "102");
  EXPECT_EQ(fake.scrobbles()[0].account, 1001);
}

}  // namespace
}  // namespace vc::plex
