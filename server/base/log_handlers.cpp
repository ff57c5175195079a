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
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "base/time.h"

namespace vc::log {

void LineBytes::grow(size_t n) {
  const size_t wanted = std::max({size_ + n, capacity_ * 2, size_t{256}});
  auto* grown = static_cast<char*>(std::realloc(data_, wanted));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = wanted;
}

namespace {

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

// A text of one to three bytes: the first, middle and last byte are all
// of them.
inline bool copy_short_plain(const char* s, size_t n, char* out) {
  const auto first = static_cast<unsigned char>(s[0]);
  const auto middle = static_cast<unsigned char>(s[n / 2]);
  const auto last = static_cast<unsigned char>(s[n - 1]);
  out[0] = static_cast<char>(first);
  out[n / 2] = static_cast<char>(middle);
  out[n - 1] = static_cast<char>(last);
  return (kByteClass[first] | kByteClass[middle] | kByteClass[last]) == kPlain;
}

// A text of four to eight bytes, copied as its first and its last four:
// the two side by side, which hold every byte of it.
inline uint64_t copy_ends(const char* s, size_t n, char* out) {
  uint32_t head, tail;
  std::memcpy(&head, s, 4);
  std::memcpy(&tail, s + n - 4, 4);
  std::memcpy(out, &head, 4);
  std::memcpy(out + n - 4, &tail, 4);
  return head | static_cast<uint64_t>(tail) << 32;
}

#if defined(__SSE2__)
// Sixteen bytes' marks, a bit for each byte that may ask for quotes or a
// closer look: below '#' or past ASCII (as signed bytes, both are below
// '#'), DEL or an equals sign. A '!', looked at too, only sends its text
// the slow way.
inline int marks(__m128i x) {
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8('#'));
  const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
  const __m128i equals = _mm_cmpeq_epi8(x, _mm_set1_epi8('='));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, del), equals));
}

// Copies n bytes of s to out, which has room for them, and says whether
// they are plain ASCII that can stand bare (false may also mean "look
// closer"). The bytes are taken in as few loads as cover them, the last
// overlapping the one before, so nothing past the text is read.
[[gnu::always_inline]] inline bool copy_plain(const char* s, size_t n, char* out) {
  if (n >= 16) {
    const auto take = [&](size_t i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
      return marks(x);
    };
    int marked = 0;
    for (size_t i = 0; i + 16 < n; i += 16) marked |= take(i);
    marked |= take(n - 16);
    return marked == 0;
  }
  if (n >= 8) {
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), head);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n - 8), tail);
    return marks(_mm_unpacklo_epi64(head, tail)) == 0;
  }
  if (n >= 4) {
    const auto both = static_cast<int64_t>(copy_ends(s, n, out));
    return (marks(_mm_set_epi64x(0, both)) & 0xFF) == 0;  // the upper eight are zeros
  }
  if (n == 0) return false;  // an empty text is quoted
  return copy_short_plain(s, n, out);
}
#else
// Eight bytes' marks: the top bit of each byte that may ask for quotes or
// a closer look (below '#', an equals sign, DEL or past ASCII). Exact as to
// whether any byte does, which is all that is asked.
inline uint64_t marks(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low = (x - kOnes * 0x23) & ~x;
  const uint64_t high = (x + kOnes) | x;
  const uint64_t equals = x ^ (kOnes * '=');
  return (low | high | ((equals - kOnes) & ~equals)) & (kOnes * 0x80);
}

// As above, eight bytes at a time.
[[gnu::always_inline]] inline bool copy_plain(const char* s, size_t n, char* out) {
  const auto take = [&](size_t i) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    std::memcpy(out + i, &x, 8);
    return marks(x);
  };
  if (n >= 8) {
    uint64_t seen = 0;
    for (size_t i = 0; i + 8 < n; i += 8) seen |= take(i);
    return (seen | take(n - 8)) == 0;
  }
  if (n >= 4) return marks(copy_ends(s, n, out)) == 0;
  if (n == 0) return false;  // an empty text is quoted
  return copy_short_plain(s, n, out);
}
#endif

// Whether a text that is not plain ASCII can still stand bare.
bool bare_beyond_ascii(std::string_view s) {
  uint8_t seen = s.empty() ? kQuote : kPlain;
  for (const char c : s) seen |= kByteClass[static_cast<unsigned char>(c)];
  return !(seen & kQuote) && !high_needs_quotes(s);
}

// Appends a text bare when it can stand so, else quoted. The bytes are
// copied as they are looked at; the rare text that needs quotes is taken
// back and written again quoted.
void append_text(LineBytes& line, std::string_view s) {
  char* out = line.extend(s.size());
  // Most texts are plain ASCII, which is valid UTF-8 as it stands.
  if (copy_plain(s.data(), s.size(), out) || bare_beyond_ascii(s)) return;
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
// They are kept in the thread's own memory, beside each other.
void append_time(LineBytes& out, Time t) {
  struct Second {
    int64_t unix = INT64_MIN;
    uint8_t head_size = 0;
    uint8_t offset_size = 0;
    char head[32];    // up to the seconds
    char offset[16];  // after the milliseconds
  };
  thread_local Second held;
  if (const int64_t second = t.unix(); second != held.unix) {
    const std::string whole = format_rfc3339_milli(t.local());
    const size_t dot = whole.rfind('.');
    if (dot == std::string::npos || dot > sizeof held.head || whole.size() < dot + 4 ||
        whole.size() - dot - 4 > sizeof held.offset) {
      out += whole;  // never for a time the clock gives
      return;
    }
    const std::string_view head = std::string_view(whole).substr(0, dot);
    const std::string_view offset = std::string_view(whole).substr(dot + 4);
    std::memcpy(held.head, head.data(), head.size());
    std::memcpy(held.offset, offset.data(), offset.size());
    held.head_size = static_cast<uint8_t>(head.size());
    held.offset_size = static_cast<uint8_t>(offset.size());
    held.unix = second;
  }
  const auto milli = static_cast<int>(t.nanosecond() / 1'000'000);
  // Both kept texts are copied whole, a length the compiler knows, and the
  // room past them given back.
  constexpr size_t kRoom = sizeof held.head + 4 + sizeof held.offset;
  char* const room = out.extend(kRoom);
  char* at = room;
  std::memcpy(at, held.head, sizeof held.head);
  at += held.head_size;
  at[0] = '.';
  at[1] = static_cast<char>('0' + milli / 100);
  at[2] = static_cast<char>('0' + milli / 10 % 10);
  at[3] = static_cast<char>('0' + milli % 10);
  at += 4;
  std::memcpy(at, held.offset, sizeof held.offset);
  at += held.offset_size;
  out.drop_last(static_cast<size_t>(room + kRoom - at));
}

std::string time_text(Time t) {
  LineBytes out;
  append_time(out, t);
  return std::string(out.view());
}

// The place of T among a variant's kinds.
template <class V, class T, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>)
    return I;
  else
    return variant_index<V, T, I + 1>();
}

// Writes " key=value" for an attribute whose key and text can stand bare,
// in room taken once, and says whether it did; for any other (a group, a
// number with a fraction, a text that needs quotes) it leaves the line as
// it was.
[[gnu::always_inline]] inline bool plain_attr(LineBytes& line, const Attr& a) {
  constexpr size_t kDigits = 20;  // the longest: -9223372036854775808, 18446744073709551615
  size_t most;                    // the value's longest text
  switch (a.value.index()) {
    case variant_index<AttrValue, std::string>():
      most = std::get_if<std::string>(&a.value)->size();
      break;
    case variant_index<AttrValue, int64_t>():
    case variant_index<AttrValue, uint64_t>():
      most = kDigits;
      break;
    case variant_index<AttrValue, Duration>():
      most = kDurationChars;
      break;
    case variant_index<AttrValue, bool>():
      most = 5;
      break;
    default:
      return false;
  }
  const size_t key = a.key.size();
  const size_t room = key + 2 + most;
  char* const at = line.extend(room);
  char* const value = at + key + 2;
  at[0] = ' ';
  at[key + 1] = '=';
  if (!copy_plain(a.key.data(), key, at + 1)) {
    line.drop_last(room);
    return false;
  }
  char* end = value + most;
  switch (a.value.index()) {
    case variant_index<AttrValue, std::string>(): {
      const std::string& v = *std::get_if<std::string>(&a.value);
      if (!copy_plain(v.data(), v.size(), value)) {
        line.drop_last(room);
        return false;
      }
      break;
    }
    case variant_index<AttrValue, int64_t>():
      end = std::to_chars(value, end, *std::get_if<int64_t>(&a.value)).ptr;
      break;
    case variant_index<AttrValue, uint64_t>():
      end = std::to_chars(value, end, *std::get_if<uint64_t>(&a.value)).ptr;
      break;
    case variant_index<AttrValue, Duration>():
      end = value + duration_chars(*std::get_if<Duration>(&a.value), value);
      break;
    default: {
      const std::string_view v = *std::get_if<bool>(&a.value) ? "true" : "false";
      std::memcpy(value, v.data(), v.size());
      end = value + v.size();
    }
  }
  line.drop_last(static_cast<size_t>(value + most - end));
  return true;
}

void text_attr(LineBytes& line, std::string_view prefix, const Attr& a) {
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
        else if constexpr (std::is_same_v<V, Duration>) {
          char* at = line.extend(kDurationChars);
          line.drop_last(kDurationChars - duration_chars(v, at));
        } else if constexpr (std::is_same_v<V, Time>)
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

void json_attrs(LineBytes& line, std::span<const Attr> attrs, bool& first);

void json_attr(LineBytes& line, const Attr& a, bool& first) {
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

void json_attrs(LineBytes& line, std::span<const Attr> attrs, bool& first) {
  for (const auto& a : attrs) json_attr(line, a, first);
}

class StdoutWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    return io::write_fd(1, std::span(&data, 1), "write standard output");
  }
  Status write_pieces(std::span<const std::string_view> pieces) override {
    return io::write_fd(1, pieces, "write standard output");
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

void append_level(LineBytes& line, int level) {
  // The four plain levels are written without making a string.
  constexpr std::string_view kPlain[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  if (level % 4 == 0 && level >= static_cast<int>(Level::Debug) &&
      level <= static_cast<int>(Level::Error))
    line += kPlain[(level + 4) / 4];
  else
    line += level_name(level);
}

// Appends the line a record becomes, with its line feed.
void append_line(LineBytes& line, Format format, const Record& r) {
  if (format == Format::Text) {
    line += "time=";
    append_time(line, r.time);
    line += " level=";
    append_level(line, r.level);
    line += " msg=";
    append_text(line, r.message);
    for (const auto& a : r.attrs)
      if (!plain_attr(line, a)) text_attr(line, "", a);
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
  LineBytes line;
  append_line(line, format_, r);
  return std::string(line.view());
}

void LineHandler::handle(const Record& r) {
  if (buffered_) {
    // Made in place on the buffer's shelf, under its lock: the line's
    // bytes are written once.
    struct Making {
      Format format;
      const Record* record;
    } making{format_, &r};
    // Nowhere to report a failed log write; the line is lost.
    [[maybe_unused]] auto st = buffered_->write_made(
        [](LineBytes& out, const void* arg) {
          const auto* m = static_cast<const Making*>(arg);
          append_line(out, m->format, *m->record);
        },
        &making);
    if (r.level >= static_cast<int>(Level::Error)) buffered_->flush();
    return;
  }
  // Each thread formats into one buffer of its own, so a line costs no
  // allocation; a rare long line does not keep its room afterwards.
  thread_local LineBytes line;
  line.clear();
  const struct Trim {
    ~Trim() {
      if (line.capacity() > 16 * 1024) line.release();
    }
  } trim;
  append_line(line, format_, r);
  std::lock_guard lock(mu_);
  // Nowhere to report a failed log write; the line is lost.
  [[maybe_unused]] auto st = out_->write(line.view());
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
  return write_made(
      [](LineBytes& out, const void* arg) { out += *static_cast<const std::string_view*>(arg); },
      &data);
}

Status BufferedLines::write_made(MakeLine make, const void* arg) {
  if (stop_.load(std::memory_order_acquire)) {
    // The writer thread is gone (the process is ending): write it directly.
    LineBytes line;
    make(line, arg);
    std::lock_guard lock(mu_);
    return out_->write(line.view());
  }
  Shelf& shelf = shelves_[shelf_here()];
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
  const size_t head = shelf.text.size();
  // The room a request line takes, last read by the writer thread, is
  // asked for ahead: the fetch runs while the line is made.
  char* const room = shelf.text.extend(kHead);
  if (head + 192 < shelf.text.capacity()) {
    // Almost always: all of it is within the room, with no look at each.
    __builtin_prefetch(room, 1);
    __builtin_prefetch(room + 64, 1);
    __builtin_prefetch(room + 128, 1);
    __builtin_prefetch(room + 192, 1);
  } else {
    for (size_t ahead = 0; ahead <= 192; ahead += 64)
      if (head + ahead < shelf.text.capacity()) __builtin_prefetch(room + ahead, 1);
  }
  try {
    make(shelf.text, arg);
  } catch (...) {
    shelf.text.drop_last(shelf.text.size() - head);  // no half-made line stays
    throw;
  }
  // Stamped under the shelf's lock: a drain that began after the stamp
  // finds the line in place.
  const uint64_t at = stamp();
  const auto size = static_cast<uint32_t>(shelf.text.size() - head - kHead);
  char* const placed = shelf.text.data() + head;  // the room may have moved
  std::memcpy(placed, &at, sizeof at);
  std::memcpy(placed + sizeof at, &size, sizeof size);
  const size_t held = shelf.text.size();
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
  carried_.clear();
  const auto take = [&](const LineBytes& text) {
    for (size_t pos = 0; pos < text.size();) {
      // Each head is found from the one before it: the text ahead is asked
      // for early, so the walk does not wait on each line's memory in turn.
      __builtin_prefetch(text.data() + pos + 1024);
      uint64_t at;
      uint32_t size;
      std::memcpy(&at, text.data() + pos, sizeof at);
      std::memcpy(&size, text.data() + pos + sizeof at, sizeof size);
      if (at < before)
        pieces_.push_back({at, text.data() + pos + kHead, size});
      else
        carried_.push_back({at, text.data() + pos, kHead + size});
      pos += kHead + size;
    }
  };
  // Where each run of lines in stamp order begins in pieces_: the carry's,
  // then each shelf's.
  runs_.clear();
  runs_.push_back(0);
  // The carry first: its lines are older than any its shelf holds now.
  take(carry_);
  for (Shelf& shelf : shelves_) {
    if (pieces_.size() != runs_.back()) runs_.push_back(pieces_.size());
    {
      std::lock_guard shelf_lock(shelf.mu);
      shelf.text.swap(shelf.spare);
    }
    take(shelf.spare);
  }
  if (pieces_.size() != runs_.back()) runs_.push_back(pieces_.size());
  merge_runs();
  // Nowhere to report a failed log write; the lines are lost. They are
  // handed over where they lie, so the drain copies no line's bytes.
  if (!lines_.empty()) {
    [[maybe_unused]] auto st = out_->write_pieces(lines_);
  }
  // The carry holds a few lines of each shelf, each shelf's in order: put
  // in stamp order, it is one run for the next drain. A stable sort keeps
  // a shelf's own order among equal stamps. It is made before the texts its
  // lines are in (the shelves' and the last carry) are emptied.
  const auto earlier = [](const Piece& a, const Piece& b) { return a.at < b.at; };
  std::stable_sort(carried_.begin(), carried_.end(), earlier);
  carry_spare_.clear();
  for (const Piece& c : carried_) carry_spare_ += std::string_view(c.data, c.size);
  carry_.swap(carry_spare_);
  for (Shelf& shelf : shelves_) {
    // A burst's room is not kept: past it, the next lines grow a new one.
    if (shelf.spare.capacity() > kKeepBytes)
      shelf.spare.release();
    else
      shelf.spare.clear();
  }
  if (carry_spare_.capacity() > kKeepBytes) carry_spare_.release();
  lock.lock();
  drained_before_ = before;
  room_.notify_all();
}

void BufferedLines::merge_runs() {
  lines_.clear();
  lines_.reserve(pieces_.size());
  // One run (lines from one shelf, as from a server a single processor
  // serves) is in order as it is.
  if (runs_.size() <= 2) {
    for (const Piece& p : pieces_) lines_.emplace_back(p.data, p.size);
    return;
  }
  // The runs' next lines in a heap, earliest on top; among equal stamps the
  // earlier run's line (the lower place in pieces_) comes first, so a shelf
  // keeps its own order and the carry goes first.
  struct Next {
    uint64_t at;
    size_t at_piece;
    size_t end;
  };
  std::array<Next, kShelves + 1> heap;
  size_t size = 0;
  // The heap's order: a later line sinks below an earlier one.
  const auto later = [](const Next& a, const Next& b) {
    return a.at > b.at || (a.at == b.at && a.at_piece > b.at_piece);
  };
  for (size_t r = 0; r + 1 < runs_.size(); ++r)
    if (runs_[r] < runs_[r + 1]) heap[size++] = {pieces_[runs_[r]].at, runs_[r], runs_[r + 1]};
  std::make_heap(heap.begin(), heap.begin() + size, later);
  while (size > 0) {
    std::pop_heap(heap.begin(), heap.begin() + size, later);
    Next& next = heap[size - 1];
    // A thread's lines come in stretches on the shelf of the processor it
    // ran on: the earliest run gives lines until one is later than the
    // next of another run, with no change to the heap meanwhile.
    do {
      const Piece& p = pieces_[next.at_piece];
      lines_.emplace_back(p.data, p.size);
      if (++next.at_piece == next.end) break;
      next.at = pieces_[next.at_piece].at;
    } while (size == 1 || !later(next, heap[0]));
    if (next.at_piece < next.end)
      std::push_heap(heap.begin(), heap.begin() + size, later);
    else
      --size;
  }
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
