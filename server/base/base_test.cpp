#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace vc {
namespace {

const Sentinel kGone{ErrorKind::NotFound, "gone"};

Result<int> half(int x) {
  if (x % 2 != 0) return fail(Error::invalid("odd number"));
  return x / 2;
}

Result<int> quarter(int x) {
  int h = TRY_WRAP(half(x), "first half");
  return TRY(half(h));
}

TEST(Error, WrapKeepsKindAndFacts) {
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd number");
  r = quarter(5);
  EXPECT_EQ(r.error().message(), "first half: odd number");
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(*quarter(8), 2);

  Error e = Error(kGone).with_sqlite_code(2067).wrap("load").wrap("api");
  EXPECT_TRUE(e.is(kGone));
  EXPECT_EQ(e.message(), "api: load: gone");
  EXPECT_EQ(e.sqlite_code(), 2067);
  EXPECT_EQ(Error::from_errno(ENOENT, "open x").kind(), ErrorKind::NotFound);
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  CancelSource root(Context::background());
  CancelSource child(root.context());
  std::atomic<int> fired{0};
  auto cb = child.context().on_done([&] { fired++; });
  EXPECT_FALSE(child.context().done());
  root.cancel(Error(ErrorKind::Canceled, "shutting down"));
  EXPECT_TRUE(child.context().done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(child.context().err()->message(), "shutting down");
  // Registering on an ended context runs at once.
  auto late = child.context().on_done([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWaits) {
  CancelSource src(Context::background(), 20ms);
  EXPECT_TRUE(src.context().wait_for(10s));
  EXPECT_TRUE(src.context().err()->is(kDeadlineExceeded));
  // A child never outlives its parent's deadline.
  CancelSource child(src.context(), 1h);
  EXPECT_TRUE(child.context().done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  CancelSource src(Context::background());
  std::atomic<bool> ran{false};
  {
    auto cb = src.context().on_done([&] { ran = true; });
  }
  src.cancel();
  EXPECT_FALSE(ran.load());
}

// A stop's calls run one after another; resetting the handle of another
// call meanwhile (as a worker ending its own child context does) must not
// wait for the stop to finish, when the call under way waits for that
// worker: a call reset before its turn never runs, and only the handle of
// the call under way waits for it.
TEST(Context, ResettingAHandleWaitsOnlyForItsOwnCall) {
  CancelSource src(Context::background());
  std::promise<void> first_running;
  std::promise<void> other_reset;
  std::future<void> reset_seen = other_reset.get_future();
  std::atomic<bool> other_ran{false};
  std::future_status waited = std::future_status::timeout;
  // Registered first, so it runs first.
  auto first = src.context().on_done([&] {
    first_running.set_value();
    // Bounded, so that a handle which waits for every call fails the test
    // instead of hanging the program.
    waited = reset_seen.wait_for(30s);
  });
  std::optional<Context::Callback> other(src.context().on_done([&] { other_ran = true; }));
  std::thread resetter([&] {
    first_running.get_future().wait();
    other.reset();
    other_reset.set_value();
  });
  src.cancel();
  resetter.join();
  EXPECT_EQ(waited, std::future_status::ready);
  EXPECT_FALSE(other_ran.load());

  // The handle of the call under way still waits for it to return.
  CancelSource second(Context::background());
  std::promise<void> started;
  std::atomic<bool> returned{false};
  std::optional<Context::Callback> slow(second.context().on_done([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    returned = true;
  }));
  std::thread stopper([&] { second.cancel(); });
  started.get_future().wait();
  slow.reset();
  EXPECT_TRUE(returned.load());
  stopper.join();
}

TEST(Context, ValuesAndDetach) {
  static const ContextKey<std::string> kName;
  CancelSource src(Context::background());
  Context c = src.context().with_value(kName, std::make_shared<const std::string>("req-1"));
  Context d = c.detach();
  src.cancel();
  EXPECT_TRUE(c.done());
  EXPECT_FALSE(d.done());
  ASSERT_NE(d.value(kName), nullptr);
  EXPECT_EQ(*d.value(kName), "req-1");
  EXPECT_EQ(Context().value(kName), nullptr);
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"Serve", "\"Serve\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
  std::vector<int64_t> ids{1, 2};
  EXPECT_EQ(format_list(ids), "[1 2]");
}

TEST(Text, TruncateNeverSplitsARune) {
  std::string s =
      "ab\xc3\xa9"
      "cd";  // "abécd"
  EXPECT_EQ(truncate_utf8(s, 3), "ab");
  EXPECT_EQ(truncate_utf8(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(truncate_utf8(s, 100), s);
  EXPECT_FALSE(parse_int("99999999999999999999"));
  EXPECT_EQ(parse_int("-12"), -12);
  EXPECT_FALSE(parse_int("12a"));
}

TEST(Text, FormEscapeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"context[device]", "context%5Bdevice%5D"},
      {"\xc3\xa9", "%C3%A9"},  // é: each byte, never the locale's letter
      {std::string_view("\0/", 2), "%00%2F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(form_escape(c.in), c.out);
  }
}

TEST(Path, RangesAndPrefixes) {
  struct Case {
    char sep;
    const char* folder;
    const char* start;
    const char* end;
  } cases[] = {{'/', "/m/A", "/m/A/", "/m/A0"},
               {'/', "/m/A/", "/m/A/", "/m/A0"},
               {'\\', "D:\\Movies", "D:\\Movies\\", "D:\\Movies]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(path::range_start(c.folder, c.sep), c.start);
    EXPECT_EQ(path::range_end(c.folder, c.sep), c.end);
  }
  // A sibling that extends the folder's name falls outside both tests.
  EXPECT_FALSE(path::is_within("/m/AB/x.mkv", "/m/A"));
  EXPECT_FALSE("/m/AB/x.mkv" >= path::range_start("/m/A") &&
               "/m/AB/x.mkv" < path::range_end("/m/A"));
  EXPECT_TRUE(path::is_within("/m/A/x.mkv", "/m/A"));
  EXPECT_EQ(path::rebase("/m/A/x.mkv", "/m/A", "/n/B"), "/n/B/x.mkv");
  EXPECT_EQ(path::clean("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(path::ext("/a/b.tar.mkv"), ".mkv");
}

struct Inner {
  std::string name;
  std::optional<int64_t> year;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, year))

enum class Kind { Movie, Episode };
BOOST_DESCRIBE_ENUM(Kind, Movie, Episode)

struct Outer {
  int64_t id = 0;
  Kind kind = Kind::Movie;
  std::vector<Inner> items;
  std::vector<int64_t> empty_list;
  std::string note;
  bool default_ = false;
  static constexpr json::FieldOption json_options[] = {
      {"id", 0, "tmdbId"},
      {"note", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Outer, (), (id, kind, items, empty_list, note, default_))

TEST(Json, RecordsRoundTripByteForByte) {
  Outer o{7, Kind::Episode, {{"A \"b\"", 1999}, {"C", std::nullopt}}, {}, "", true};
  std::string text = json::encode(o);
  EXPECT_EQ(text, R"({"tmdbId":7,"kind":"episode","items":[{"name":"A \"b\"","year":1999},)"
                  R"({"name":"C","year":null}],"empty_list":[],"default":true})");
  auto back = json::decode<Outer>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::encode(*back), text);
  EXPECT_EQ(back->items[1].year, std::nullopt);

  auto bad = json::decode<Outer>(R"({"items":[{"name":5}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "items: [0]: name: json: want string, got number");
  EXPECT_FALSE(json::decode<Outer>(R"({"kind":"show"})"));
  // null is "no value": plain fields keep theirs, optional ones become absent.
  auto nulls =
      json::decode<Outer>(R"({"tmdbId":null,"note":null,"items":[{"name":null,"year":null}]})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->id, 0);
  EXPECT_EQ(nulls->items.at(0).name, "");
  EXPECT_EQ(nulls->items.at(0).year, std::nullopt);
  EXPECT_FALSE(json::decode<Outer>("{"));
}

TEST(Json, LenientDecodingReadsKeysInAnyCase) {
  const std::string text = R"({"TMDBID":7,"Items":[{"NAME":"A","Year":1999}],"extra":{"x":1}})";
  auto lenient = json::decode<Outer>(text, json::kLenient);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->id, 7);
  ASSERT_EQ(lenient->items.size(), 1u);
  EXPECT_EQ(lenient->items[0].name, "A");
  EXPECT_EQ(lenient->items[0].year, 1999);
  auto exact = json::decode<Outer>(text);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id, 0) << "the API's own rule stays exact";
  EXPECT_TRUE(exact->items.empty());
  // A key spelt as declared wins over another spelling.
  EXPECT_EQ(json::decode<Outer>(R"({"TMDBID":1,"tmdbId":2})", json::kLenient)->id, 2);
}

struct Counts {
  int64_t big = 0;
  int32_t small = 0;
  uint16_t tiny = 0;
};
BOOST_DESCRIBE_STRUCT(Counts, (), (big, small, tiny))

// A number with a fraction part or an exponent is a double: it is a whole
// number of the field's type only when it is one exactly and in range, and
// one past int64's range is refused before any cast (casting it has no
// meaning, which the sanitizer build reports).
TEST(Json, WholeNumbersFromDoublesAreCheckedBeforeTheyAreCast) {
  struct Case {
    std::string_view body;
    bool decoded;
    Counts want;
  };
  const Case cases[] = {
      {R"({"big":5000.0,"small":-2e3,"tiny":6.5e1})", true, {5000, -2000, 65}},
      {R"({"big":-9223372036854775808.0})", true, {INT64_MIN, 0, 0}},
      {R"({"big":9007199254740992.0})", true, {9007199254740992, 0, 0}},
      {R"({"big":2.5})", false, {}},
      {R"({"big":1.7e308})", false, {}},
      {R"({"big":-1.7e308})", false, {}},
      {R"({"big":18446744073709551616})", false, {}},
      {R"({"big":9223372036854775808.0})", false, {}},
      {R"({"big":1e19})", false, {}},
      {R"({"small":2147483648.0})", false, {}},
      {R"({"small":1.7e308})", false, {}},
      {R"({"tiny":-1.0})", false, {}},
      {R"({"tiny":65536.0})", false, {}},
      {R"({"tiny":1e300})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    auto got = json::decode<Counts>(c.body);
    ASSERT_EQ(got.has_value(), c.decoded) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_NE(got.error().message().find("integer"), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->big, c.want.big);
    EXPECT_EQ(got->small, c.want.small);
    EXPECT_EQ(got->tiny, c.want.tiny);
  }
}

TEST(Json, NumbersAndIndent) {
  json::value v = json::object{{"a", 1.0}, {"b", 0.25}, {"c", json::array{1, 2}}};
  EXPECT_EQ(json::serialize(v), R"({"a":1,"b":0.25,"c":[1,2]})");
  EXPECT_EQ(json::serialize_indented(v),
            "{\n  \"a\": 1,\n  \"b\": 0.25,\n  \"c\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// Names that are not UTF-8 (stored under their real bytes) become valid
// JSON text when written for people; good sequences pass unchanged.
TEST(Json, StrayBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Caf\xc3\xa9", "\"Caf\xc3\xa9\""},
      {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},
      {"Caf\xe9.mkv", "\"Caf\xef\xbf\xbd.mkv\""},                    // Latin-1 byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},                // cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::serialize(json::value(c.in)), c.out);
  }
}

}  // namespace
}  // namespace vc
