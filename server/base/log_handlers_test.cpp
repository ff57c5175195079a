#include "base/log_handlers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "base/text.h"

namespace vc::log {
namespace {

constexpr size_t kLine = 1023;  // a 1 KiB line with its line feed

// Collects lines and counts write calls; safe because the handler
// serialises its writes.
class CountingWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    ++calls;
    text.append(data);
    return ok();
  }
  std::string text;
  int calls = 0;
};

class LogHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone two hours east of UTC (POSIX writes the sign inverted).
    const char* old = std::getenv("TZ");
    old_tz_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static Record record(int level, std::string msg, std::vector<Attr> attrs) {
    Record r;
    r.time = Time::from_civil(2026, 3, 5, 7, 8, 9, 123456789);
    r.level = level;
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    return r;
  }

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(LogHandlersTest, LevelTexts) {
  struct Case {
    const char* in;
    int want;
  };
  const Case cases[] = {
      {"DEBUG", -4},  {"Debug", -4},  {"info", 0},    {"warn", 4},     {"ERROR", 8},
      {"warn+2", 6},  {"warn+4", 8},  {"error-1", 7}, {"debug-2", -6}, {"verbose", 0},
      {"warning", 0}, {"", 0},        {"warn+", 0},   {"warn 2", 0},   {"+2", 0},
      {"warn+-2", 0}, {"warn--2", 0}, {"info+0", 0},  {"error+x", 0},  {"debug+10", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_level(c.in), c.want);
  }
  EXPECT_EQ(parse_format("json"), Format::JSON);
  EXPECT_EQ(parse_format("JSON"), Format::Text);
  EXPECT_EQ(parse_format(""), Format::Text);
}

TEST_F(LogHandlersTest, TextLines) {
  LineHandler h(Format::Text, 0, std::make_shared<CountingWriter>());
  struct Case {
    const char* label;
    Record r;
    const char* want;
  };
  const Case cases[] = {
      {"plain", record(0, "listening", {{"port", 27587}, {"ok", true}}),
       "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=listening port=27587 ok=true\n"},
      {"quoting",
       record(4, "scan failed",
              {{"err", "disk full"},
               {"empty", ""},
               {"eq", "a=b"},
               {"q", "say \"hi\""},
               {"ctl", "a\tb"}}),
       "time=2026-03-05T09:08:09.123+02:00 level=WARN msg=\"scan failed\" err=\"disk full\" "
       "empty=\"\" eq=\"a=b\" q=\"say \\\"hi\\\"\" ctl=\"a\\tb\"\n"},
      {"groups",
       record(8, "x",
              {{"req", Group{{"id", "r1"}, {"peer", Group{{"ip", "::1"}}}}},
               {"none", Group{}},
               {"", Group{{"inline", 1}}}}),
       "time=2026-03-05T09:08:09.123+02:00 level=ERROR msg=x req.id=r1 req.peer.ip=::1 inline=1\n"},
      {"non-ASCII",
       record(0, "ünï",
              {{"word", "café"},
               {"nbsp", "a\u00a0b"},
               {"c1", "\xc2\x85"},
               {"bad", "a\xff"},
               {"del", "\x7f"},
               {"last", "ok\xc2"}}),
       "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=ünï word=café nbsp=\"a\u00a0b\" "
       "c1=\"\\u0085\" bad=\"a\\xff\" del=\"\\x7f\" last=\"ok\\xc2\"\n"},
      // What asks for quotes counts wherever it is in a longer text.
      {"past sixteen bytes",
       record(0, "0123456789abcdef",
              {{"at16", "0123456789abcdef gh"},
               {"at15", "0123456789abcde="},
               {"plain", "/api/libraries/123/items/456/x"},
               {"high", "0123456789abcdef\xc3\xa9"},
               {"c1late", "0123456789abcdef0123\xc2\x85"}}),
       "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=0123456789abcdef "
       "at16=\"0123456789abcdef gh\" at15=\"0123456789abcde=\" "
       "plain=/api/libraries/123/items/456/x high=0123456789abcdef\xc3\xa9 "
       "c1late=\"0123456789abcdef0123\\u0085\"\n"},
      {"kinds", record(6, "k", {{"d", Duration(std::chrono::milliseconds(1500))}, {"f", 0.25}}),
       "time=2026-03-05T09:08:09.123+02:00 level=WARN+2 msg=k d=1.5s f=0.25\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(h.format(c.r), c.want);
  }
}

// What a text line's rule says a text becomes: bare when it is not empty,
// has no byte at or below a space, no quote, equals sign or DEL, and is
// UTF-8 without C1 controls or a no-break space; quoted otherwise.
std::string text_as_written(std::string_view s) {
  bool bare = !s.empty() && valid_utf8(s);
  for (size_t i = 0; bare && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto after = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0xFF;
    bare = c > ' ' && c != '"' && c != '=' && c != 0x7F && !(c == 0xC2 && after <= 0xA0);
  }
  return bare ? std::string(s) : quote(s);
}

// Every length up to past two sixteen-byte looks, with each byte that
// matters at each place, as message, key and value: the text comes out as
// the rule says, bare or quoted, whatever the length and place.
TEST_F(LogHandlersTest, TextLinesWriteEachTextByTheRuleAtEveryLengthAndPlace) {
  LineHandler h(Format::Text, 0, std::make_shared<CountingWriter>());
  const std::string_view specials[] = {
      " ",        "\t",       std::string_view("\0", 1),
      "\"",       "=",        "!",
      "#",        "~",        "\x7f",
      "\x80",     "\xc2\x85", "\xc2\xa0",
      "\xc2\xa1", "\xc3\xa9", "\xe2\x82\xac",
      "\xff",     "\xc3",
  };
  constexpr std::string_view kFill = "abcdefghijklmnopqrstuvwxyz0123456789/_-.:ABCDEFGH";
  const std::string head = "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=";
  int checked = 0;
  for (size_t n = 0; n <= 40; ++n) {
    std::vector<std::string> texts = {std::string(kFill.substr(0, n))};
    for (size_t at = 0; at < n; ++at)
      for (const std::string_view special : specials) {
        std::string t(kFill.substr(0, n));
        t.replace(at, std::min(special.size(), n - at), special.substr(0, n - at));
        texts.push_back(std::move(t));
      }
    for (const std::string& t : texts) {
      const std::string want = text_as_written(t);
      ASSERT_EQ(h.format(record(0, t, {{t, t}})), head + want + " " + want + "=" + want + "\n")
          << "length " << n << ": " << quote(t);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10'000);
}

// Each kind of value, under a key that stands bare and under one that must
// be quoted, and texts far longer than a look.
TEST_F(LogHandlersTest, TextLinesWriteEveryKindOfValue) {
  LineHandler h(Format::Text, 0, std::make_shared<CountingWriter>());
  Attr nil("k", false);
  nil.value = std::monostate{};
  const std::string long_plain(5000, 'a');
  const std::string long_quoted = long_plain + "=";
  struct Case {
    const char* label;
    Attr attr;
    std::string want;  // the value's text
  };
  const Case cases[] = {
      {"nil", nil, "<nil>"},
      {"true", Attr("k", true), "true"},
      {"false", Attr("k", false), "false"},
      {"zero", Attr("k", 0), "0"},
      {"negative", Attr("k", int64_t{-42}), "-42"},
      {"least int64", Attr("k", INT64_MIN), "-9223372036854775808"},
      {"most uint64", Attr("k", UINT64_MAX), "18446744073709551615"},
      {"double", Attr("k", 0.25), "0.25"},
      {"NaN", Attr("k", std::nan("")), "NaN"},
      {"minus infinity", Attr("k", -HUGE_VAL), "-Inf"},
      {"no time", Attr("k", Duration(0)), "0s"},
      {"nanosecond", Attr("k", Duration(1)), "1ns"},
      {"microseconds", Attr("k", Duration(std::chrono::microseconds(56))), "56µs"},
      {"fraction", Attr("k", Duration(std::chrono::microseconds(1234))), "1.234ms"},
      {"negative duration", Attr("k", Duration(std::chrono::milliseconds(-1500))), "-1.5s"},
      {"hours", Attr("k", Duration(std::chrono::milliseconds(3'723'500))), "1h2m3.5s"},
      {"least duration", Attr("k", Duration(INT64_MIN)), "-2562047h47m16.854775808s"},
      {"time", Attr("k", Time::from_civil(2026, 3, 5, 7, 8, 9, 7'000'000)),
       "2026-03-05T09:08:09.007+02:00"},
      {"text", Attr("k", "/api/health"), "/api/health"},
      {"long text", Attr("k", long_plain), long_plain},
      {"long text with quotes", Attr("k", long_quoted), quote(long_quoted)},
  };
  const std::string head = "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=m";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Attr quoted_key = c.attr;
    quoted_key.key = "a b";
    EXPECT_EQ(h.format(record(0, "m", {c.attr, quoted_key, {"n", 1}})),
              head + " k=" + c.want + " \"a b\"=" + c.want + " n=1\n");
  }
}

// Lines of one thread in turn across seconds, back to an earlier one and
// over a day's end: each says its own second and milliseconds, and a
// negative integer keeps its sign.
TEST_F(LogHandlersTest, TextLineTimesFollowEachRecord) {
  LineHandler h(Format::Text, 0, std::make_shared<CountingWriter>());
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time::from_civil(2026, 3, 5, 7, 8, 9, 123'456'789),
       "time=2026-03-05T09:08:09.123+02:00 level=INFO msg=m n=-3\n"},
      {Time::from_civil(2026, 3, 5, 7, 8, 9, 999'999'999),
       "time=2026-03-05T09:08:09.999+02:00 level=INFO msg=m n=-3\n"},
      {Time::from_civil(2026, 3, 5, 7, 8, 10, 5'000'000),
       "time=2026-03-05T09:08:10.005+02:00 level=INFO msg=m n=-3\n"},
      {Time::from_civil(2026, 3, 5, 7, 8, 9),
       "time=2026-03-05T09:08:09.000+02:00 level=INFO msg=m n=-3\n"},
      {Time::from_civil(2026, 12, 31, 21, 59, 59, 60'000'000),
       "time=2026-12-31T23:59:59.060+02:00 level=INFO msg=m n=-3\n"},
      {Time::from_civil(2026, 12, 31, 22, 0, 0, 1'000'000),
       "time=2027-01-01T00:00:00.001+02:00 level=INFO msg=m n=-3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Record r = record(0, "m", {{"n", -3}});
    r.time = c.t;
    EXPECT_EQ(h.format(r), c.want);
  }
}

TEST_F(LogHandlersTest, JsonLines) {
  LineHandler h(Format::JSON, 0, std::make_shared<CountingWriter>());
  struct Case {
    const char* label;
    Record r;
    const char* want;
  };
  const Case cases[] = {
      {"plain", record(0, "listening", {{"port", 27587}, {"host", "a \"b\""}}),
       "{\"time\":\"2026-03-05T09:08:09.123+02:00\",\"level\":\"INFO\",\"msg\":\"listening\","
       "\"port\":27587,\"host\":\"a \\\"b\\\"\"}\n"},
      {"groups",
       record(-4, "x",
              {{"req", Group{{"id", "r1"}, {"peer", Group{{"ip", "::1"}}}}},
               {"none", Group{}},
               {"d", Duration(std::chrono::seconds(2))}}),
       "{\"time\":\"2026-03-05T09:08:09.123+02:00\",\"level\":\"DEBUG\",\"msg\":\"x\","
       "\"req\":{\"id\":\"r1\",\"peer\":{\"ip\":\"::1\"}},\"d\":2000000000}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(h.format(c.r), c.want);
  }
}

TEST_F(LogHandlersTest, LoggerFiltersByLevelAndCarriesDerivedAttrs) {
  auto out = std::make_shared<CountingWriter>();
  Logger l = new_logger("WARN", "json", out);
  l.info("hidden");
  l.with({{"session", "s1"}}).warn("slow", {{"ms", 300}});
  l.error("bad");
  EXPECT_EQ(out->calls, 2);
  EXPECT_NE(out->text.find("\"level\":\"WARN\",\"msg\":\"slow\",\"session\":\"s1\",\"ms\":300}\n"),
            std::string::npos)
      << out->text;
  EXPECT_EQ(out->text.find("hidden"), std::string::npos);
}

TEST_F(LogHandlersTest, OneWritePerRecordAcrossThreads) {
  auto out = std::make_shared<CountingWriter>();
  Logger l = new_logger("info", "text", out);
  constexpr int kThreads = 8, kEach = 200;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          l.info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      });
  }
  EXPECT_EQ(out->calls, kThreads * kEach);
  size_t lines = 0, pos = 0;
  while (pos < out->text.size()) {
    size_t end = out->text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(out->text.data() + pos, end - pos);
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

class FakeKeeper final : public PlayLogKeeper {
 public:
  bool attached() const override { return attached_flag.load(); }
  void keep(const Record& r) override { kept.push_back(r.message); }
  std::atomic<bool> attached_flag{false};
  std::vector<std::string> kept;
};

// An output guarded for the writer thread and the test, which can hold it
// shut to stand for a slow terminal or a full pipe.
class GatedWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    text_.append(data);
    return ok();
  }
  void set_open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  // Waits (bounded) until the writer thread is inside a write.
  bool wait_for_a_write() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > 0; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int calls_ = 0;
  std::string text_;
};

size_t lines_in(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Expects count lines, each with n= its place among them.
void expect_numbered_in_order(const std::string& text, int count) {
  ASSERT_EQ(lines_in(text), static_cast<size_t>(count));
  int want = 0;
  for (size_t start = 0; start < text.size(); ++want) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t np = line.find(" n=");
    ASSERT_NE(np, std::string::npos) << line;
    ASSERT_EQ(std::atoi(line.c_str() + np + 3), want) << line;
  }
}

// Tests and tools hand a logger without a handler to code that logs: it
// discards every record, at every level and after with().
TEST_F(LogHandlersTest, ALoggerWithoutAHandlerDiscardsEverything) {
  const Logger none(nullptr);
  for (Level level : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    SCOPED_TRACE(static_cast<int>(level));
    EXPECT_FALSE(none.enabled(static_cast<int>(level)));
    none.log(static_cast<int>(level), "dropped", {{"k", 1}});
  }
  none.with({{"session", "s1"}}).error("dropped too");
  EXPECT_EQ(none.handler(), nullptr);
}

// A handler sees the call's own attributes; a record it keeps past the call
// (a copy, or a move of one) owns them, whether the logger added its own in
// front or not.
TEST_F(LogHandlersTest, AKeptRecordOwnsItsAttributesAfterTheCall) {
  class Keep final : public Handler {
   public:
    bool enabled(int) const override { return true; }
    void handle(const Record& r) override {
      seen.push_back(r.attrs.begin());
      Record copy = r;
      kept.push_back(std::move(copy));
    }
    std::vector<const Attr*> seen;  // where the call's attributes were
    std::vector<Record> kept;
  };
  auto keep = std::make_shared<Keep>();
  const Logger plain(keep);
  const Logger bound = plain.with({{"library", "Films"}});
  for (const Logger* l : {&plain, &bound}) {
    // Texts past any small-string room, made for the call and gone after it.
    std::string path(100, 'p');
    l->info("http", {{"path", std::string_view(path)},
                     {"status", 200},
                     {"steps", Group{{"probe", std::string(40, 's')}}}});
    path.assign(100, 'x');
  }
  ASSERT_EQ(keep->kept.size(), 2u);
  const std::vector<Record> moved = std::move(keep->kept);
  for (size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(i);
    const Attrs& a = moved[i].attrs;
    EXPECT_NE(a.begin(), keep->seen[i]);  // its own, not the call's
    const size_t first = i == 0 ? 0 : 1;
    ASSERT_EQ(a.size(), first + 3);
    if (i == 1) {
      EXPECT_EQ(std::get<std::string>(a[0].value), "Films");
    }
    EXPECT_EQ(a[first].key, "path");
    EXPECT_EQ(std::get<std::string>(a[first].value), std::string(100, 'p'));
    EXPECT_EQ(std::get<int64_t>(a[first + 1].value), 200);
    const auto& steps = std::get<Group>(a[first + 2].value);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(std::get<std::string>(steps[0].value), std::string(40, 's'));
  }
}

TEST_F(LogHandlersTest, BufferedLinesLoseNothingAndKeepEachThreadsOrder) {
  auto out = std::make_shared<GatedWriter>();
  {
    auto buffered = std::make_shared<BufferedLines>(out);
    Logger logger = new_logger("info", "text", buffered);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) logger.info("http", {{"t", int64_t{t}}, {"i", int64_t{i}}});
      });
    for (auto& th : ts) th.join();
    buffered->flush();
    const std::string text = out->text();
    ASSERT_EQ(lines_in(text), 16000u);  // every line is out once flush returns
    // Each thread's lines in the order it wrote them.
    std::vector<int> next(8, 0);
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t tp = line.find(" t="), ip = line.find(" i=");
      ASSERT_NE(tp, std::string::npos) << line;
      const int t = std::atoi(line.c_str() + tp + 3), i = std::atoi(line.c_str() + ip + 3);
      ASSERT_EQ(i, next[static_cast<size_t>(t)]) << line;
      ++next[static_cast<size_t>(t)];
    }
    // Lines written just before the end are not lost either.
    for (int i = 0; i < 10; ++i) logger.info("last");
  }
  EXPECT_EQ(lines_in(out->text()), 16010u);
}

// Threads that take turns: each line is written after the other thread's
// line before it returned, so the output must alternate exactly, however the
// lines are kept until the writer thread takes them.
TEST_F(LogHandlersTest, BufferedLinesKeepTheOrderAcrossThreads) {
  auto out = std::make_shared<GatedWriter>();
  auto buffered = std::make_shared<BufferedLines>(out);
  Logger logger = new_logger("info", "text", buffered);
  constexpr int kTurns = 3000;
  constexpr int kThreads = 3;
  std::mutex mu;
  std::condition_variable turn_cv;
  int turn = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int n = t; n < kTurns; n += kThreads) {
        std::unique_lock lock(mu);
        turn_cv.wait(lock, [&] { return turn == n; });
        lock.unlock();
        logger.info("turn", {{"n", int64_t{n}}});
        lock.lock();
        ++turn;
        turn_cv.notify_all();
      }
    });
  for (auto& th : ts) th.join();
  buffered->flush();
  const std::string text = out->text();
  expect_numbered_in_order(text, kTurns);
}

// One thread moved from processor to processor leaves its lines in
// stretches on several shelves, each stretch after one on another shelf:
// the output has them in the order they were written.
TEST_F(LogHandlersTest, BufferedLinesKeepOneThreadsOrderAcrossProcessors) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Up to three processors on different shelves (one, if that is all
  // there is, still keeps the order).
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu)
    if (CPU_ISSET(cpu, &allowed) &&
        std::none_of(cpus.begin(), cpus.end(), [&](int c) { return c % 16 == cpu % 16; }))
      cpus.push_back(cpu);
  auto out = std::make_shared<GatedWriter>();
  auto buffered = std::make_shared<BufferedLines>(out);
  Logger logger = new_logger("info", "text", buffered);
  constexpr int kStretches = 60, kLines = 50;
  std::thread writer([&] {
    for (int stretch = 0; stretch < kStretches; ++stretch) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<size_t>(stretch) % cpus.size()], &one);
      ::pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      for (int i = 0; i < kLines; ++i) logger.info("moved", {{"n", int64_t{stretch * kLines + i}}});
    }
  });
  writer.join();
  buffered->flush();
  const std::string text = out->text();
  expect_numbered_in_order(text, kStretches * kLines);
}

TEST_F(LogHandlersTest, BufferedLinesWaitForASlowOutputInsteadOfDropping) {
  auto out = std::make_shared<GatedWriter>();
  auto buffered = std::make_shared<BufferedLines>(out);
  out->set_open(false);
  ASSERT_TRUE(buffered->write(std::string(kLine, 'a') + "\n").has_value());
  ASSERT_TRUE(out->wait_for_a_write());  // the writer thread is stuck in the output
  // 6 MiB more while the output is shut: past 4 MiB the caller waits.
  std::atomic<int> written = 0;
  std::thread writer([&] {
    const std::string line = std::string(kLine, 'b') + "\n";
    for (int i = 0; i < 6 * 1024; ++i) {
      ASSERT_TRUE(buffered->write(line).has_value());
      ++written;
    }
  });
  // The writer is held before it gets through all 6 MiB.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(written.load(), 6 * 1024);
  out->set_open(true);
  writer.join();
  buffered->flush();
  EXPECT_EQ(lines_in(out->text()), 6u * 1024 + 1);
}

TEST_F(LogHandlersTest, AnErrorLineIsOutWhenTheCallReturns) {
  auto out = std::make_shared<GatedWriter>();
  auto buffered = std::make_shared<BufferedLines>(out);
  Logger logger = new_logger("info", "text", buffered);
  logger.info("before");
  logger.error("disk gone");
  const std::string text = out->text();
  EXPECT_NE(text.find("msg=before"), std::string::npos);
  EXPECT_NE(text.find("msg=\"disk gone\""), std::string::npos) << text;
}

// A line whose making fails (out of memory, say) leaves nothing of itself
// on its shelf: the lines around it come out whole and in order.
TEST_F(LogHandlersTest, ALineWhoseMakingFailsLeavesNothingBehind) {
  auto out = std::make_shared<GatedWriter>();
  auto buffered = std::make_shared<BufferedLines>(out);
  ASSERT_TRUE(buffered->write("first\n").has_value());
  EXPECT_THROW((void)buffered->write_made(
                   [](LineBytes& line, const void*) {
                     line += std::string_view("half a li");
                     throw std::bad_alloc();
                   },
                   nullptr),
               std::bad_alloc);
  ASSERT_TRUE(buffered->write("second\n").has_value());
  buffered->flush();
  EXPECT_EQ(out->text(), "first\nsecond\n");
}

TEST_F(LogHandlersTest, PlayLogWrapperCopiesInfoOnceAttached) {
  auto out = std::make_shared<CountingWriter>();
  auto keeper = std::make_shared<FakeKeeper>();
  Logger l = with_play_log(new_logger("error", "text", out), keeper);

  EXPECT_FALSE(l.enabled(0));  // nothing wants info yet
  l.warn("before start");
  l.error("early failure");
  EXPECT_TRUE(keeper->kept.empty());

  keeper->attached_flag = true;
  EXPECT_TRUE(l.enabled(0));
  EXPECT_FALSE(l.enabled(-4));
  l.info("play started");
  l.debug("noise");
  l.error("play failed");
  EXPECT_EQ(keeper->kept, (std::vector<std::string>{"play started", "play failed"}));
  EXPECT_EQ(out->text.find("play started"), std::string::npos);
  EXPECT_NE(out->text.find("early failure"), std::string::npos);
  EXPECT_NE(out->text.find("play failed"), std::string::npos);
  EXPECT_EQ(out->calls, 2);

  // Installed as the process-wide default.
  vc::log::info("through default");
  EXPECT_EQ(keeper->kept.back(), "through default");
  set_default(new_logger("info", "text", std::make_shared<CountingWriter>()));
}

}  // namespace
}  // namespace vc::log
