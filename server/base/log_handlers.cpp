#include "base/log_handlers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/text.h"
#include "base/time.h"

namespace vc::log {
namespace {

// A line as it is made. Its appends stay inline (a line is a few dozen
// short pieces, most of them of a length the compiler knows), and a thread
// reuses one line's room.
class Line {
 public:
  Line& operator+=(std::string_view s) {
    std::memcpy(extend(s.size()), s.data(), s.size());
    return *this;
  }
  Line& operator+=(char c) {
    buf_.push_back(c);
    return *this;
  }
  // Room for n more bytes at the end, to be filled by the caller.
  char* extend(size_t n) {
    const size_t at = buf_.size();
    buf_.try_resize(at + n);
    return buf_.data() + at;
  }
  void drop_last(size_t n) { buf_.try_resize(buf_.size() - n); }
  std::string_view view() const { return {buf_.data(), buf_.size()}; }
  void clear() { buf_.clear(); }
  size_t capacity() const { return buf_.capacity(); }

 private:
  fmt::memory_buffer buf_;
};

// What a byte asks of a text it is in: nothing, quotes, or a closer look
// at the UTF-8 it starts or continues.
enum ByteClass : uint8_t { kPlain = 0, kQuote = 1, kHigh = 2 };
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c <= ' ' || c == '"' || c == '=' || c == 0x7F ? kQuote : c >= 0x80 ? kHigh : kPlain;
  return t;
}();

// Whether a text with a byte at or past 0x80 (and none that asks for quotes
// itself) must be quoted: any C1 control or no-break space, or not UTF-8.
bool high_needs_quotes(std::string_view s) {
  // U+0080–U+009F (C1 controls) and U+00A0 (no-break space).
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0xA0)
      return true;
  return !valid_utf8(s);
}

// Appends a text bare when it can stand so, else quoted. The bytes are
// copied as they are looked at; the rare text that needs quotes is taken
// back and written again quoted.
void append_text(Line& line, std::string_view s) {
  if (s.empty()) {
    line += quote(s);
    return;
  }
  char* out = line.extend(s.size());
  uint8_t seen = kPlain;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    seen |= kByteClass[static_cast<unsigned char>(c)];
    out[i] = c;
  }
  // Most texts are plain ASCII, which is valid UTF-8 as it stands.
  if (seen == kPlain || (!(seen & kQuote) && !high_needs_quotes(s))) return;
  line.drop_last(s.size());
  line += quote(s);
}

std::string json_string(std::string_view s) {
  return boost::json::serialize(boost::json::string(s));
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// A line's local time as format_rfc3339_milli writes it. What it says down
// to the second, and the offset after the milliseconds, are made once a
// second on each thread: the offset lookup takes the C library's time zone
// lock, and the calendar fields cost more than the rest of a short line.
void append_time(Line& out, Time t) {
  struct Second {
    int64_t unix = INT64_MIN;
    std::string head;    // up to the seconds
    std::string offset;  // after the milliseconds
  };
  thread_local Second held;
  if (const int64_t second = t.unix(); second != held.unix) {
    const std::string whole = format_rfc3339_milli(t.local());
    const size_t dot = whole.rfind('.');
    held.head = whole.substr(0, dot);
    held.offset = whole.substr(dot + 4);
    held.unix = second;
  }
  const auto milli = static_cast<int>(t.nanosecond() / 1'000'000);
  out += held.head;
  out += '.';
  out += static_cast<char>('0' + milli / 100);
  out += static_cast<char>('0' + milli / 10 % 10);
  out += static_cast<char>('0' + milli % 10);
  out += held.offset;
}

std::string time_text(Time t) {
  Line out;
  append_time(out, t);
  return std::string(out.view());
}

void text_attr(Line& line, std::string_view prefix, const Attr& a) {
  if (const auto* g = std::get_if<Group>(&a.value)) {
    // A group writes its members with its name in front; an unnamed group
    // writes them inline, an empty group nothing.
    const std::string inner =
        a.key.empty() ? std::string(prefix) : fmt::format("{}{}.", prefix, a.key);
    for (const auto& m : *g) text_attr(line, inner, m);
    return;
  }
  line += ' ';
  if (prefix.empty())
    append_text(line, a.key);
  else
    append_text(line, fmt::format("{}{}", prefix, a.key));
  line += '=';
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          line += "<nil>";
        else if constexpr (std::is_same_v<V, bool>)
          line += v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string>)
          append_text(line, v);
        else if constexpr (std::is_same_v<V, Duration>)
          line += format_duration(v);  // a short text, kept in the string itself
        else if constexpr (std::is_same_v<V, Time>)
          append_time(line, v);
        else if constexpr (std::is_same_v<V, double>)
          line += number(v);
        else if constexpr (std::is_same_v<V, Group>) {
        } else if constexpr (std::is_integral_v<V>) {
          const fmt::format_int digits(v);
          line += std::string_view(digits.data(), digits.size());
        } else
          line += fmt::format("{}", v);
      },
      a.value);
}

bool empty_group(const Attr& a) {
  const auto* g = std::get_if<Group>(&a.value);
  if (!g) return false;
  for (const auto& m : *g)
    if (!empty_group(m)) return false;
  return true;
}

void json_attrs(Line& line, std::span<const Attr> attrs, bool& first);

void json_attr(Line& line, const Attr& a, bool& first) {
  if (empty_group(a)) return;
  if (const auto* g = std::get_if<Group>(&a.value); g && a.key.empty()) {
    json_attrs(line, *g, first);
    return;
  }
  if (!first) line += ',';
  first = false;
  line += json_string(a.key);
  line += ':';
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          line += "null";
        else if constexpr (std::is_same_v<V, bool>)
          line += v ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::string>)
          line += json_string(v);
        else if constexpr (std::is_same_v<V, Duration>)
          line += fmt::format("{}", v.count());
        else if constexpr (std::is_same_v<V, Time>)
          line += json_string(format_rfc3339_nano(v));
        else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v))
            line += number(v);
          else
            line += json_string(number(v));
        } else if constexpr (std::is_same_v<V, Group>) {
          line += '{';
          bool inner_first = true;
          json_attrs(line, v, inner_first);
          line += '}';
        } else
          line += fmt::format("{}", v);
      },
      a.value);
}

void json_attrs(Line& line, std::span<const Attr> attrs, bool& first) {
  for (const auto& a : attrs) json_attr(line, a, first);
}

class StdoutWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(1, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, "write standard output"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
};

}  // namespace

int parse_level(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    // One sign, then digits only: parse_int alone would take "+-2" as -2.
    std::string_view digits = text.substr(i + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return static_cast<int>(Level::Info);
    auto n = parse_int(text.substr(i));
    if (!n) return static_cast<int>(Level::Info);
    offset = *n;
  }
  std::string lower = to_lower_ascii(name);
  int64_t base;
  if (lower == "debug")
    base = static_cast<int>(Level::Debug);
  else if (lower == "info")
    base = static_cast<int>(Level::Info);
  else if (lower == "warn")
    base = static_cast<int>(Level::Warn);
  else if (lower == "error")
    base = static_cast<int>(Level::Error);
  else
    return static_cast<int>(Level::Info);
  // Clamp rather than wrap for absurd offsets.
  if (offset > INT_MAX / 2) offset = INT_MAX / 2;
  if (offset < INT_MIN / 2) offset = INT_MIN / 2;
  return static_cast<int>(base + offset);
}

Format parse_format(std::string_view text) {
  return text == "json" ? Format::JSON : Format::Text;
}

LineHandler::LineHandler(Format format, int min_level, std::shared_ptr<io::Writer> out)
    : format_(format),
      min_level_(min_level),
      out_(std::move(out)),
      buffered_(dynamic_cast<BufferedLines*>(out_.get())) {}

namespace {

void append_level(Line& line, int level) {
  // The four plain levels are written without making a string.
  constexpr std::string_view kPlain[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  if (level % 4 == 0 && level >= static_cast<int>(Level::Debug) &&
      level <= static_cast<int>(Level::Error))
    line += kPlain[(level + 4) / 4];
  else
    line += level_name(level);
}

// Appends the line a record becomes, with its line feed.
void append_line(Line& line, Format format, const Record& r) {
  if (format == Format::Text) {
    line += "time=";
    append_time(line, r.time);
    line += " level=";
    append_level(line, r.level);
    line += " msg=";
    append_text(line, r.message);
    for (const auto& a : r.attrs) text_attr(line, "", a);
  } else {
    line += "{\"time\":";
    line += json_string(time_text(r.time));
    line += ",\"level\":";
    line += json_string(level_name(r.level));
    line += ",\"msg\":";
    line += json_string(r.message);
    bool first = false;
    json_attrs(line, r.attrs, first);
    line += '}';
  }
  line += '\n';
}

}  // namespace

std::string LineHandler::format(const Record& r) const {
  Line line;
  append_line(line, format_, r);
  return std::string(line.view());
}

void LineHandler::handle(const Record& r) {
  // Each thread formats into one buffer of its own, so a line costs no
  // allocation; a rare long line does not keep its room afterwards.
  thread_local Line line;
  line.clear();
  const struct Trim {
    ~Trim() {
      if (line.capacity() > 16 * 1024) line = Line();
    }
  } trim;
  if (buffered_) {
    const size_t shelf = buffered_->ready_shelf();
    append_line(line, format_, r);
    // The buffer takes each write whole under its shelf's lock.
    [[maybe_unused]] auto st = buffered_->write_on(shelf, line.view());
  } else {
    append_line(line, format_, r);
    std::lock_guard lock(mu_);
    // Nowhere to report a failed log write; the line is lost.
    [[maybe_unused]] auto st = out_->write(line.view());
  }
  if (buffered_ && r.level >= static_cast<int>(Level::Error)) buffered_->flush();
}

namespace {

// A shelf this full wakes the writer thread, and one past kWaitAt makes its
// callers wait for the output.
constexpr size_t kWakeAt = 64 * 1024;
constexpr size_t kWaitAt = 256 * 1024;
// The most room a shelf or the batch keeps between drains: about what the
// lines between two wakes take.
constexpr size_t kKeepBytes = 256 * 1024;
constexpr auto kEvery = std::chrono::milliseconds(100);

std::mutex g_buffered_mu;
std::vector<std::weak_ptr<BufferedLines>> g_buffered;  // guarded by g_buffered_mu

// The clock every line is stamped with: the same on every processor, and
// finer than the time between two lines one after the other.
uint64_t stamp() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

BufferedLines::BufferedLines(std::shared_ptr<io::Writer> out) : out_(std::move(out)) {
  // The thread takes no signals: the process reads its stop signals from a
  // descriptor, which works only while every thread blocks them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BufferedLines::~BufferedLines() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BufferedLines::wake() {
  // Only the first caller past the mark since the last drain pays for the
  // wake; the others see the flag without writing it.
  if (woken_.load(std::memory_order_relaxed) || woken_.exchange(true)) return;
  std::lock_guard lock(mu_);
  wake_.notify_one();
}

Status BufferedLines::write(std::string_view data) {
  return write_on(shelf_here(), data);
}

Status BufferedLines::write_on(size_t at, std::string_view data) {
  if (stop_.load(std::memory_order_acquire)) {
    // The writer thread is gone (the process is ending): write it directly.
    std::lock_guard lock(mu_);
    return out_->write(data);
  }
  Shelf& shelf = shelves_[at % kShelves];
  std::unique_lock shelf_lock(shelf.mu);
  if (shelf.text.size() >= kWaitAt) {
    // Never dropped: a caller past the bound waits until the output took
    // the shelf's lines.
    shelf_lock.unlock();
    wake();
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] {
      std::lock_guard look(shelf.mu);
      return shelf.text.size() < kWaitAt || stop_;
    });
    lock.unlock();
    shelf_lock.lock();
  }
  // Stamped under the shelf's lock: a drain that began after the stamp
  // finds the line in place.
  shelf.lines.push_back({stamp(), shelf.text.size(), data.size()});
  shelf.text.append(data);
  const size_t held = shelf.text.size();
  shelf.next_text.store(shelf.text.data() + held, std::memory_order_relaxed);
  shelf.next_line.store(shelf.lines.data() + shelf.lines.size(), std::memory_order_relaxed);
  shelf_lock.unlock();
  if (held >= kWakeAt) wake();
  return ok();
}

void BufferedLines::ShelfLock::lock() {
  while (held_.exchange(true, std::memory_order_acquire)) {
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        // The holder may be waiting for this very processor.
        ::sched_yield();
      }
    }
  }
}

size_t BufferedLines::shelf_here() {
  // Any shelf keeps the order (the stamps do); the processor's own is the
  // one no other caller is using just now.
  const int cpu = ::sched_getcpu();
  return static_cast<size_t>(cpu < 0 ? 0 : cpu) % kShelves;
}

size_t BufferedLines::ready_shelf() const {
  const size_t at = shelf_here();
  const Shelf& shelf = shelves_[at];
  // A request line takes two or three lines of memory. A prefetch never
  // faults, so a pointer the writer thread has just swapped away is harmless.
  if (const char* next = shelf.next_text.load(std::memory_order_relaxed)) {
    __builtin_prefetch(next, 1);
    __builtin_prefetch(next + 64, 1);
    __builtin_prefetch(next + 128, 1);
  }
  if (const Line* next = shelf.next_line.load(std::memory_order_relaxed))
    __builtin_prefetch(next, 1);
  return at;
}

void BufferedLines::flush() {
  std::unique_lock lock(mu_);
  // Every line the caller wrote before it asked is stamped before this.
  const uint64_t asked = stamp();
  flushing_ = true;
  wake_.notify_one();
  room_.wait(lock, [&] { return drained_before_ > asked || stop_; });
}

void BufferedLines::drain(std::unique_lock<std::mutex>& lock) {
  // Lines written from here on may ask for the next drain.
  woken_ = false;
  // Every line stamped before this is on its shelf by the time the shelf's
  // lock is taken below; later ones wait for the next drain, so a line
  // never goes out before one stamped earlier on a shelf taken later.
  const uint64_t before = stamp();
  lock.unlock();
  pieces_.clear();
  std::string next_text;
  std::vector<Line> next_carry;
  size_t bytes = 0;
  const auto place = [&](const std::string& text, const Line& l) {
    if (l.at < before) {
      pieces_.push_back({l.at, text.data() + l.start, l.size});
      bytes += l.size;
    } else {
      next_carry.push_back({l.at, next_text.size(), l.size});
      next_text.append(text, l.start, l.size);
    }
  };
  // Where each run of lines in stamp order begins in pieces_: the carry's,
  // then each shelf's.
  runs_.clear();
  runs_.push_back(0);
  // The carry first: its lines are older than any its shelf holds now.
  for (const Line& l : carry_) place(carry_text_, l);
  for (Shelf& shelf : shelves_) {
    if (pieces_.size() != runs_.back()) runs_.push_back(pieces_.size());
    {
      std::lock_guard shelf_lock(shelf.mu);
      shelf.text.swap(shelf.spare_text);
      shelf.lines.swap(shelf.spare_lines);
      shelf.next_text.store(shelf.text.data(), std::memory_order_relaxed);
      shelf.next_line.store(shelf.lines.data(), std::memory_order_relaxed);
    }
    for (const Line& l : shelf.spare_lines) place(shelf.spare_text, l);
  }
  // Each run is in stamp order already: they are merged two by two, and a
  // merge keeps the earlier run's lines first among equal stamps (a shelf
  // keeps its own order, the carry goes first).
  if (pieces_.size() != runs_.back()) runs_.push_back(pieces_.size());
  const auto earlier = [](const Piece& a, const Piece& b) { return a.at < b.at; };
  while (runs_.size() > 2) {
    size_t kept = 1;
    for (size_t i = 0; i + 1 < runs_.size(); i += 2) {
      if (i + 2 < runs_.size()) {
        std::inplace_merge(pieces_.begin() + runs_[i], pieces_.begin() + runs_[i + 1],
                           pieces_.begin() + runs_[i + 2], earlier);
        runs_[kept++] = runs_[i + 2];
      } else {
        runs_[kept++] = runs_[i + 1];
      }
    }
    runs_.resize(kept);
  }
  batch_.clear();
  batch_.reserve(bytes);
  for (const Piece& p : pieces_) batch_.append(p.data, p.size);
  // Nowhere to report a failed log write; the lines are lost.
  if (!batch_.empty()) {
    [[maybe_unused]] auto st = out_->write(batch_);
  }
  // Room past the usual is kept while the drains keep filling it (a busy
  // server's lines, which would otherwise take fresh pages every drain) and
  // let go of by the first drain that needs far less.
  if (batch_.capacity() > kKeepBytes && bytes < batch_.capacity() / 4) std::string().swap(batch_);
  for (Shelf& shelf : shelves_) {
    shelf.spare_text.clear();
    shelf.spare_lines.clear();
    // A burst's room is not kept: past it, the next lines grow a new one.
    if (shelf.spare_text.capacity() > kKeepBytes) {
      std::string().swap(shelf.spare_text);
      std::vector<Line>().swap(shelf.spare_lines);
    }
  }
  carry_text_ = std::move(next_text);
  // The carry holds a few lines of each shelf, each shelf's in order: put
  // in stamp order, it is one run for the next drain. A stable sort keeps
  // a shelf's own order among equal stamps.
  std::stable_sort(next_carry.begin(), next_carry.end(),
                   [](const Line& a, const Line& b) { return a.at < b.at; });
  carry_ = std::move(next_carry);
  lock.lock();
  drained_before_ = before;
  room_.notify_all();
}

void BufferedLines::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait_for(lock, kEvery, [&] { return stop_ || flushing_ || woken_; });
    flushing_ = false;
    drain(lock);
    if (stop_) {
      drain(lock);
      room_.notify_all();
      return;
    }
  }
}

void flush_all() {
  std::vector<std::shared_ptr<BufferedLines>> live;
  {
    std::lock_guard lock(g_buffered_mu);
    for (const auto& w : g_buffered)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  for (const auto& p : live) p->flush();
}

Logger new_logger(std::string_view level, std::string_view format) {
  auto buffered = std::make_shared<BufferedLines>(std::make_shared<StdoutWriter>());
  {
    std::lock_guard lock(g_buffered_mu);
    std::erase_if(g_buffered, [](const auto& w) { return w.expired(); });
    g_buffered.push_back(buffered);
  }
  return new_logger(level, format, std::move(buffered));
}

Logger new_logger(std::string_view level, std::string_view format,
                  std::shared_ptr<io::Writer> out) {
  return Logger(
      std::make_shared<LineHandler>(parse_format(format), parse_level(level), std::move(out)));
}

bool PlayLogHandler::enabled(int level) const {
  return (next_ && next_->enabled(level)) ||
         (level >= static_cast<int>(Level::Info) && keeper_ && keeper_->attached());
}

void PlayLogHandler::handle(const Record& r) {
  if (next_ && next_->enabled(r.level)) next_->handle(r);
  if (r.level >= static_cast<int>(Level::Info) && keeper_ && keeper_->attached()) keeper_->keep(r);
}

Logger with_play_log(const Logger& base, std::shared_ptr<PlayLogKeeper> keeper) {
  Logger wrapped(std::make_shared<PlayLogHandler>(base.handler(), std::move(keeper)));
  set_default(wrapped);
  return wrapped;
}

}  // namespace vc::log
