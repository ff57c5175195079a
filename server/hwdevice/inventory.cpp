/*
 * Turns worker output into checked, sorted adapters and scans two namespaces side by side into one
 * Inventory. For each namespace scan_namespace sets the time limit, run_bounded executes the
 * worker in one of the process-wide slots, and decode_listing checks the text that comes back.
 * Runs belong to a TaskSet shared by the copies of a scanner, so a scan can give up on a run
 * without leaving it unowned. Worker names and failure messages go through clean_text before they
 * reach an adapter or a diagnostic.
 */
#include "hwdevice/inventory.h"

#include "base/text.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/worker.h"

namespace vc::hwdevice {
namespace {

// Decodes one code point; on invalid input returns U+FFFD and consumes one
// byte.
char32_t next_rune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // min is the smallest code point that needs this length, used below to refuse overlong forms.
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0)
    len = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0)
    len = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0)
    len = 4, cp = b & 0x07, min = 0x10000;
  // A length of 0 means a stray continuation byte or a byte that can't start a sequence; the other
  // test catches a sequence cut off by the end of the text.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the first byte is given up, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C2 85 gives 2 << 6 | 5 = 0x85.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Expects a valid code point, which next_rune guarantees. U+00E9 becomes C3 A9: 0xC0 | 3, then
// 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// At most two workers run at once in the whole process. Deliberately leaked:
// a scanner kept until the process exits may still have a run finishing.
class SlotQueue {
 public:
  explicit SlotQueue(int slots) : free_(slots) {}

  Status acquire(const Context& ctx) {
    // Registered before the mutex is taken, because the callback takes it too. Locking before the
    // notify keeps the wake-up from falling between the waiter's check and its sleep.
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
    // A free slot wins over an ended context; failure is reported only when there is none to take.
    if (free_ == 0) return fail(*ctx.err());
    --free_;
    return ok();
  }
  void release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

SlotQueue& worker_slots() {
  static SlotQueue* q = new SlotQueue(2);
  return *q;
}

// The result slot shared between a waiting scan and its worker task.
struct RunResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;  // guarded by mu
};

// runs: the scanner's tasks, joined when its last copy goes.
Result<std::string> run_bounded(const Context& ctx, TaskSet& runs, const EnumerationRun& run,
                                std::string_view ns) {
  TRY(ctx.check());
  // The wait for a slot runs on the same context as the worker, so queueing uses up the scan's
  // time limit.
  TRY(worker_slots().acquire(ctx));
  auto result = std::make_shared<RunResult>();
  // The task owns copies of everything it touches, so the scan may return
  // on its context's end while the worker is still being stopped.
  runs.spawn([result, run, ctx, name = std::string(ns)] {
    auto r = run(ctx, name);
    // Given back by the task and not by the scan, so a slot stays taken while an abandoned worker
    // is still stopping. It comes before the result is published, so a scan that sees a result no
    // longer holds a slot.
    worker_slots().release();
    std::lock_guard lock(result->mu);
    result->value = std::move(r);
    result->cv.notify_all();
  });
  auto wake = ctx.on_done([result] {
    std::lock_guard lock(result->mu);
    result->cv.notify_all();
  });
  std::unique_lock lock(result->mu);
  result->cv.wait(lock, [&] { return result->value.has_value() || ctx.done(); });
  // A result that arrived just as the context ended is still used.
  if (result->value) return std::move(*result->value);
  return fail(*ctx.err());
}

EnumerationDiagnostic scan_namespace(const Context& parent, TaskSet& runs,
                                     const EnumerationRun& run, std::string_view ns, Duration limit,
                                     std::vector<Adapter>& adapters) {
  CancelSource bounded(parent, limit);
  EnumerationDiagnostic d{std::string(ns), false, ""};
  auto out = run_bounded(bounded.context(), runs, run, ns);
  Result<std::vector<Adapter>> decoded =
      out ? decode_listing(*out, ns) : Result<std::vector<Adapter>>(fail(out.error()));
  if (!decoded) {
    d.detail = clean_text(decoded.error().message(), 512);
    return d;
  }
  d.ok = true;
  // Written only on success, so a failed namespace adds no adapters.
  adapters = std::move(*decoded);
  return d;
}

Error decode_error(std::string_view why) {
  return Error::invalid("decode adapter worker: " + std::string(why));
}

}  // namespace

std::string clean_text(std::string_view text, size_t max_chars) {
  // Works on code points so that the cut can't split a UTF-8 sequence.
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_rune(text, i);
    // Covers the controls below space, DEL and U+0080 to U+009F; as spaces they are trimmed at the
    // ends and still separate words inside.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = ' ';
    runes.push_back(c);
  }
  size_t b = 0, e = runes.size();
  while (b < e && is_unicode_space(runes[b])) ++b;
  while (e > b && is_unicode_space(runes[e - 1])) --e;
  // Applied after trimming, so leading blanks don't use up the allowance.
  e = std::min(e, b + max_chars);
  std::string out;
  for (size_t i = b; i < e; ++i) append_utf8(out, runes[i]);
  return out;
}

std::string adapter_name(std::string_view name, std::string_view ns, int64_t index) {
  std::string cleaned = clean_text(name, 128);
  if (cleaned.empty()) return fmt::format("{} device {}", ns, index);
  return cleaned;
}

Result<std::vector<Adapter>> decode_listing(std::string_view output, std::string_view ns) {
  // Checked before parsing, so oversized output is never parsed.
  if (output.size() > kMaxWorkerOutput)
    return fail(ErrorKind::TooLarge, "adapter worker output exceeded its limit");
  auto parsed = json::parse(output);
  if (!parsed) return fail(decode_error(parsed.error().message()));
  if (!parsed->is_object()) return fail(decode_error("listing is not an object"));
  const auto& top = parsed->get_object();

  std::string worker_error;
  // A null value counts as an absent key, here and for the other keys read below.
  if (auto it = top.find("error"); it != top.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return fail(decode_error("error is not text"));
    worker_error = std::string(it->value().get_string());
  }
  const json::value* list = nullptr;
  if (auto it = top.find("adapters"); it != top.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return fail(decode_error("adapters is not a list"));
    list = &it->value();
  }

  struct Item {
    std::string ns, name;
    std::optional<int64_t> index;
    uint32_t vendor = 0;
  };
  std::vector<Item> items;
  if (list) {
    for (const auto& v : list->get_array()) {
      if (!v.is_object()) return fail(decode_error("adapter is not an object"));
      const auto& o = v.get_object();
      Item item;
      if (auto it = o.find("namespace"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_string()) return fail(decode_error("namespace is not text"));
        item.ns = std::string(it->value().get_string());
      }
      if (auto it = o.find("name"); it != o.end() && !it->value().is_null()) {
        if (!it->value().is_string()) return fail(decode_error("name is not text"));
        item.name = std::string(it->value().get_string());
      }
      if (auto it = o.find("index"); it != o.end() && !it->value().is_null()) {
        const auto& iv = it->value();
        if (iv.is_int64())
          item.index = iv.get_int64();
        else if (iv.is_uint64())
          item.index = std::numeric_limits<int64_t>::max();
        else
          return fail(decode_error("index is not a whole number"));
      }
      if (auto it = o.find("vendorId"); it != o.end() && !it->value().is_null()) {
        uint32_t vid = 0;
        auto st = json::from_value(it->value(), vid);
        if (!st) return fail(decode_error("vendorId: " + st.error().message()));
        item.vendor = vid;
      }
      items.push_back(std::move(item));
    }
  }

  // Comes after the shape checks, so malformed output is a decode error even if it carries a
  // message, but before the list checks, so the worker's reason wins over a missing list.
  if (!worker_error.empty()) return fail(ErrorKind::Unavailable, clean_text(worker_error, 512));
  if (!list) return fail(ErrorKind::Invalid, "adapter worker omitted its list");
  if (items.size() > kMaxAdaptersPerNamespace) return fail(ErrorKind::Invalid, "too many adapters");
  std::set<int64_t> seen;
  std::vector<Adapter> out;
  for (const auto& item : items) {
    // The insert stands last, so only an index in range is recorded; it yields false for a
    // repeated one. One bad item fails the whole listing.
    bool good = item.ns == ns && item.index && *item.index >= 0 && *item.index <= 2147483647 &&
                seen.insert(*item.index).second;
    if (!good) return fail(ErrorKind::Invalid, "invalid or duplicate adapter ordinal/namespace");
    out.push_back(Adapter{std::string(ns), *item.index, adapter_name(item.name, ns, *item.index),
                          item.vendor});
  }
  std::sort(out.begin(), out.end(),
            [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return out;
}

Scanner scanner_with_run(EnumerationRun run, Duration limit) {
  // A run outlives the scan that gave up on it only until its own context
  // has stopped it; the last copy of the scanner joins what is left.
  auto runs = std::make_shared<TaskSet>();
  return [run = std::move(run), limit, runs](const Context& ctx) {
    Inventory inv;
    inv.supported = true;
    // Each namespace has its own element in both arrays, so the two scans write without a lock.
    std::vector<Adapter> found[2];
    EnumerationDiagnostic diags[2];
    {
      // The namespaces are scanned side by side.
      TaskSet cuda;
      cuda.spawn(
          [&] { diags[1] = scan_namespace(ctx, *runs, run, kNamespaces[1], limit, found[1]); });
      diags[0] = scan_namespace(ctx, *runs, run, kNamespaces[0], limit, found[0]);
    }
    // Joined by namespace order, not by which scan finished first.
    for (auto& f : found) inv.adapters.insert(inv.adapters.end(), f.begin(), f.end());
    inv.diagnostics = {diags[0], diags[1]};
    return inv;
  };
}

}  // namespace vc::hwdevice
