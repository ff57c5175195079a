/*
 * Tests the backend rules, the cleaning of device text, the decoding of worker listings and the
 * scanner that joins them. The scanner is driven in two ways: scanner_with_run takes a lambda in
 * place of a worker, which gives control over timing and failures, and new_scanner starts a real
 * shell script written by FakeWorker. Scan results are checked by position, with directx first and
 * cuda second. The worker slots are shared by the whole process, so scanners in different tests
 * draw on the same two.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "hwdevice/backends.h"
#include "hwdevice/inventory.h"
#include "platform/os.h"
#include "testing/testing.h"

namespace vc::hwdevice {
namespace {

TEST(Backends, ListAndIndex) {
  EXPECT_EQ(backend_list(), "auto, software, videotoolbox, nvenc, qsv, vaapi, amf or rkmpp");
  EXPECT_EQ(index("auto"), 0);
  EXPECT_EQ(index("rkmpp"), 7);
  // Matching is exact, so upper case is a different name.
  EXPECT_EQ(index("NVENC"), -1);
  // The empty name is not in the table; validate_on lets it pass through a check of its own.
  EXPECT_FALSE(known(""));
  EXPECT_TRUE(known("vaapi"));
}

TEST(Backends, ValidateOnPlatforms) {
  struct Case {
    const char* backend;
    std::optional<int64_t> device;
    const char* platform;
    const char* want;  // empty: valid
  };
  // The same index is tried on several platforms to show where each rule turns: amf 0 passes on
  // Windows and fails on Linux. The last rows give a valid index to backends that take none, and
  // 2147483647 shows that the upper bound itself is still in range, since the complaint is about
  // the backend.
  const Case cases[] = {
      {"", -1, "windows", ""},
      {"", std::nullopt, "linux", ""},
      {"cuda", std::nullopt, "windows", "unknown hardware backend \"cuda\""},
      {"auto", -1, "windows", ""},
      {"nvenc", -2, "windows",
       "hardware device must be -1 (default) or a nonnegative adapter index"},
      {"nvenc", 2147483648LL, "linux",
       "hardware device must be -1 (default) or a nonnegative adapter index"},
      {"nvenc", 3, "windows", ""},
      {"nvenc", 3, "linux", ""},
      {"nvenc", 3, "darwin", ""},
      {"amf", 0, "windows", ""},
      {"amf", 0, "linux", "explicit amf adapter indices are supported on Windows only"},
      {"qsv", 1, "linux", ""},
      {"qsv", 1, "darwin", "explicit qsv adapter indices are supported on Windows and Linux only"},
      {"vaapi", 0, "windows", "explicit vaapi render nodes are supported on Linux only"},
      {"vaapi", 0, "linux", ""},
      {"auto", 0, "windows",
       "an explicit adapter requires nvenc, qsv, vaapi or amf; choose a hardware backend before "
       "its device"},
      {"", 0, "windows",
       "an explicit adapter requires nvenc, qsv, vaapi or amf; choose a hardware backend before "
       "its device"},
      {"software", 2147483647, "linux",
       "an explicit adapter requires nvenc, qsv, vaapi or amf; choose a hardware backend before "
       "its device"},
  };
  for (const auto& c : cases) {
    // -99 marks an absent device in the trace, because -1 is a real input here.
    SCOPED_TRACE(fmt::format("{} {} {}", c.backend, c.device.value_or(-99), c.platform));
    auto st = validate_on(c.backend, c.device, c.platform);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // validate applies the running platform's rules.
  EXPECT_EQ(validate("vaapi", 0).has_value(), platform::kOSName == "linux");
  // The expectation follows the platform the test runs on, so the same line holds on each.
  EXPECT_EQ(validate("amf", 0).has_value(), platform::kOSName == "windows");
}

TEST(CleanText, ReplacesControlsAndInvalidBytesTrimsAndCuts) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // The literal with \x01 and \x7f is split because a hex escape swallows every hex digit after
  // it: "\x01b" would be one character. The lone \xe2\x82 yields two replacement characters, since
  // a truncated sequence gives up one byte at a time. In the cut example, two code points are
  // kept, which are three bytes.
  const Case cases[] = {
      {"  NVIDIA GeForce\tRTX\n ", 128, "NVIDIA GeForce RTX"},
      {"a\x01"
       "b\x7f"
       "c",
       128, "a b c"},
      {"x\xc2\x85y", 128, "x y"},           // U+0085 is a control
      {"bad\xff", 128, "bad\xEF\xBF\xBD"},  // invalid byte → U+FFFD
      {"\xe2\x82", 128, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},  // cut by code points
      {"\x01\x02 \x1f", 128, ""},
      {"\xe3\x80\x80 wide \xe3\x80\x80", 128, "wide"},  // U+3000 trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_text(c.in, c.n), c.want);
  }
  // Both control characters turn into spaces and are trimmed away, which leaves no name and brings
  // in the fallback.
  EXPECT_EQ(adapter_name("\x01\x02", "directx", 2), "directx device 2");
  EXPECT_EQ(adapter_name("", "cuda", 0), "cuda device 0");
}

// Builds a listing of n adapters with indexes 0 to n - 1, so there are no duplicates and a test
// can vary the count or the namespace alone.
std::string adapters_json(int n, const char* ns = "cuda") {
  std::string s = "{\"adapters\":[";
  for (int i = 0; i < n; ++i)
    s += fmt::format("{}{{\"namespace\":\"{}\",\"index\":{},\"name\":\"GPU {}\"}}", i ? "," : "",
                     ns, i, i);
  return s + "]}";
}

TEST(DecodeListing, RejectsBadListings) {
  struct Case {
    const char* label;
    std::string out;
    const char* want_prefix;
  };
  // This is well-formed JSON, so only the size check can refuse it with the limit message; that
  // check has to come before parsing.
  std::string huge = "{\"adapters\":[],\"name\":\"" + std::string(65536, 'x') + "\"}";
  // A wrong JSON type gives a decode error, while a whole number out of range gives the ordinal
  // error: 1.5 falls in the first group, -1 and 2147483648 in the second. A missing list and a
  // null one are treated alike, and the worker's own error is reported even though its list is
  // present.
  const Case cases[] = {
      {"over limit", std::string(65537, ' '), "adapter worker output exceeded its limit"},
      {"over limit json", huge, "adapter worker output exceeded its limit"},
      {"not json", "garbage", "decode adapter worker: "},
      {"adapters not list", "{\"adapters\":3}", "decode adapter worker: "},
      {"fractional index", "{\"adapters\":[{\"namespace\":\"cuda\",\"index\":1.5}]}",
       "decode adapter worker: "},
      {"worker error", "{\"adapters\":[],\"error\":\"  load CUDA driver cuInit: gone\\n\"}",
       "load CUDA driver cuInit: gone"},
      {"omitted", "{}", "adapter worker omitted its list"},
      {"null list", "{\"adapters\":null}", "adapter worker omitted its list"},
      {"too many", adapters_json(65), "too many adapters"},
      {"duplicate",
       "{\"adapters\":[{\"namespace\":\"cuda\",\"index\":0},{\"namespace\":\"cuda\",\"index\":0}]}",
       "invalid or duplicate adapter ordinal/namespace"},
      {"other namespace", adapters_json(1, "directx"),
       "invalid or duplicate adapter ordinal/namespace"},
      {"missing index", "{\"adapters\":[{\"namespace\":\"cuda\"}]}",
       "invalid or duplicate adapter ordinal/namespace"},
      {"negative index", "{\"adapters\":[{\"namespace\":\"cuda\",\"index\":-1}]}",
       "invalid or duplicate adapter ordinal/namespace"},
      {"index too big", "{\"adapters\":[{\"namespace\":\"cuda\",\"index\":2147483648}]}",
       "invalid or duplicate adapter ordinal/namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = decode_listing(c.out, "cuda");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because text describing the particular parse failure follows
    // "decode adapter worker: ".
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
}

TEST(DecodeListing, SortsNamesAndKeepsVendor) {
  // Index 2 is listed before index 0, so the order checked below can only come from sorting. The
  // unknown key "extra" and the line break at the end must not matter, and the adapter without a
  // vendorId gets 0.
  auto r = decode_listing(
      "{\"adapters\":[{\"namespace\":\"directx\",\"index\":2,\"name\":\"\\u0001\",\"vendorId\":"
      "4318},"
      "{\"namespace\":\"directx\",\"index\":0,\"name\":\" Intel UHD \",\"extra\":true}]}\n",
      "directx");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (Adapter{"directx", 0, "Intel UHD", 0}));
  EXPECT_EQ((*r)[1], (Adapter{"directx", 2, "directx device 2", 4318}));
  // 64 adapters pass here and 65 fail above, which fixes the bound exactly.
  EXPECT_TRUE(decode_listing(adapters_json(64), "cuda").has_value());
}

TEST(Inventory, JsonShape) {
  Inventory inv;
  inv.supported = true;
  // The second adapter has vendor 0 and the second diagnostic an empty detail; both keys are then
  // absent from the JSON. 0x10DE is written in decimal, as 4318.
  inv.adapters = {{"cuda", 0, "GPU", 0x10DE}, {"directx", 1, "X", 0}};
  inv.diagnostics = {{"directx", false, "no"}, {"cuda", true, ""}};
  EXPECT_EQ(
      json::encode(inv.clone()),
      "{\"supported\":true,\"adapters\":[{\"namespace\":\"cuda\",\"index\":0,\"name\":\"GPU\","
      "\"vendorId\":4318},{\"namespace\":\"directx\",\"index\":1,\"name\":\"X\"}],"
      "\"diagnostics\":[{\"namespace\":\"directx\",\"ok\":false,\"detail\":\"no\"},"
      "{\"namespace\":\"cuda\",\"ok\":true}]}");
  // Empty lists are written as [], not left out or null.
  EXPECT_EQ(json::encode(Inventory{}), "{\"supported\":false,\"adapters\":[],\"diagnostics\":[]}");
}

TEST(Scanner, JoinsNamespacesInOrderAndTurnsFailuresIntoDiagnostics) {
  // One namespace answers and the other fails, to show that a failure leaves the other's adapters
  // in place.
  Scanner scan = scanner_with_run([](const Context&, std::string_view ns) -> Result<std::string> {
    if (ns == "directx")
      return std::string(
          "{\"adapters\":[{\"namespace\":\"directx\",\"index\":1,\"name\":\"GPU\",\"vendorId\":"
          "32902}]}");
    return fail(ErrorKind::Internal, "gpu-adapters exited: exit status 2:\tboom\x01");
  });
  Inventory inv = scan(Context::background());
  // This stays true although cuda failed; the failure shows only in its diagnostic.
  EXPECT_TRUE(inv.supported);
  ASSERT_EQ(inv.adapters.size(), 1u);
  EXPECT_EQ(inv.adapters[0], (Adapter{"directx", 1, "GPU", 32902}));
  ASSERT_EQ(inv.diagnostics.size(), 2u);
  EXPECT_EQ(inv.diagnostics[0].namespace_, "directx");
  EXPECT_TRUE(inv.diagnostics[0].ok);
  EXPECT_EQ(inv.diagnostics[1].namespace_, "cuda");
  EXPECT_FALSE(inv.diagnostics[1].ok);
  // The tab became a space, and the \x01 at the end became a space that was trimmed.
  EXPECT_EQ(inv.diagnostics[1].detail, "gpu-adapters exited: exit status 2: boom");
}

TEST(Scanner, AHangingWorkerEndsAtTheLimitAndFreesItsSlot) {
  // Declared before the scanner so that it is destroyed after it: the scanner's last copy joins
  // the tasks that still count here by reference.
  std::atomic<int> finished{0};
  Scanner scan = scanner_with_run(
      [&](const Context& ctx, std::string_view) -> Result<std::string> {
        ctx.wait();  // a worker that never answers; killed when its context ends
        ++finished;
        return fail(*ctx.err());
      },
      std::chrono::milliseconds(30));
  for (int round = 0; round < 3; ++round) {  // slots must come back each time
    Inventory inv = scan(Context::background());
    ASSERT_EQ(inv.diagnostics.size(), 2u);
    for (const auto& d : inv.diagnostics) {
      EXPECT_FALSE(d.ok);
      // The text is that of the context's own error, whether the scan or the worker reports it
      // first.
      EXPECT_EQ(d.detail, "context deadline exceeded");
    }
  }
  CancelSource done(Context::background());
  // The context has ended before the scan begins, so run_bounded refuses at its first check, and
  // the reason is the cancellation instead of the time limit.
  done.cancel();
  Inventory inv = scan(done.context());
  EXPECT_EQ(inv.diagnostics[0].detail, "context canceled");
}

// A run the scan gave up on may still be finishing; the scanner's last copy
// waits for it, so nothing outlives the one who owns the scanner.
TEST(Scanner, TheLastCopyJoinsRunsStillFinishing) {
  // Shared with the lambda by value, so the counter can be read after the scanner is gone.
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    Scanner scan = scanner_with_run(
        [finished](const Context& ctx, std::string_view) -> Result<std::string> {
          ctx.wait();
          // A worker slow to end once told to, as a process still exiting.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ++*finished;
          return fail(*ctx.err());
        },
        std::chrono::milliseconds(10));
    // Returns after about 10 ms, while both runs still have their 100 ms sleep ahead of them.
    Inventory inv = scan(Context::background());
    ASSERT_EQ(inv.diagnostics.size(), 2u);
    EXPECT_EQ(inv.diagnostics[0].detail, "context deadline exceeded");
  }
  // Both runs have counted only because leaving the block destroyed the scanner and joined them;
  // without that join the value could still be 0.
  EXPECT_EQ(finished->load(), 2);
}

TEST(Scanner, AtMostTwoWorkersRunAtOnceAcrossScans) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, runs = 0;
  bool released = false;
  Scanner scan = scanner_with_run(
      [&](const Context&, std::string_view ns) -> Result<std::string> {
        std::unique_lock lock(mu);
        // Counted under the mutex, so the highest number of simultaneous runs can't be missed.
        most = std::max(most, ++running);
        cv.notify_all();
        // Holds the worker in its slot until the test lets go, which keeps the remaining ones
        // queued.
        cv.wait(lock, [&] { return released; });
        --running;
        ++runs;
        return fmt::format("{{\"adapters\":[{{\"namespace\":\"{}\",\"index\":0}}]}}", ns);
      },
      std::chrono::seconds(30));
  std::vector<Inventory> results(3);
  {
    // These threads are joined when the block ends, before the counters and results are read.
    std::vector<std::jthread> scans;
    for (auto& r : results) scans.emplace_back([&] { r = scan(Context::background()); });
    // Declared after scans, so it is released first when the block ends. In the other order the
    // joins would wait for workers that need this mutex to wake up, and the test would hang.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 2; });
    // Six workers are wanted; a third one starting now would break the bound.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return running > 2; }));
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(most, 2);
  // Three scans of two namespaces each make six runs. The scanning threads are joined by now, so
  // the counters are read without the mutex.
  EXPECT_EQ(runs, 6);
  for (const auto& inv : results) {
    ASSERT_EQ(inv.diagnostics.size(), 2u);
    EXPECT_TRUE(inv.diagnostics[0].ok && inv.diagnostics[1].ok);
    EXPECT_EQ(inv.adapters.size(), 2u);
  }
}

TEST(WriteNative, NamespacesOnThisMachine) {
  EXPECT_EQ(write_native("metal").error().message(), "unknown adapter namespace");
  auto dx = write_native("directx");
  // The call itself succeeds: a failure to load the library travels in the listing's error field,
  // and decode_listing turns it into an error.
  ASSERT_TRUE(dx.has_value());
  auto dx_read = decode_listing(*dx, "directx");
  ASSERT_FALSE(dx_read.has_value());
  EXPECT_TRUE(dx_read.error().message().starts_with("load DXGI: ")) << *dx;
  EXPECT_NE(dx->find("\"adapters\":[]"), std::string::npos);

  auto cuda = write_native("cuda");
  ASSERT_TRUE(cuda.has_value());
  auto cuda_read = decode_listing(*cuda, "cuda");
  // A machine may or may not have a CUDA driver, so either outcome is accepted as long as it has
  // the expected form.
  if (cuda_read) {
    for (const auto& a : *cuda_read) EXPECT_EQ(a.vendor_id, 0x10DEu);
  } else {
    EXPECT_TRUE(cuda_read.error().message().starts_with("load CUDA driver cuInit: ") ||
                cuda_read.error().message().starts_with("initialize CUDA driver"))
        << *cuda;
  }
}

}  // namespace
}  // namespace vc::hwdevice

namespace vc::hwdevice {
namespace {

// A stand-in worker program: a shell script answering per namespace.
class FakeWorker {
 public:
  // The file is written with mode 0755 because the scanner runs it as a program.
  explicit FakeWorker(const std::string& body) : path_(dir_.file("worker.sh")) {
    auto st = io::write_file_atomic(path_, "#!/bin/sh\n" + body, 0755);
    EXPECT_TRUE(st.has_value());
  }
  const std::string& path() const { return path_; }

 private:
  // Must stay ahead of path_: members are initialized in declaration order, and path_ is made from
  // this directory.
  testing::TempDir dir_;
  std::string path_;
};

TEST(NewScanner, RunsTheWorkerPerNamespace) {
  struct Case {
    const char* label;
    const char* script;
    const char* directx_detail;  // empty: ok
    const char* cuda_detail;
    size_t adapters;
  };
  // The first script exits with 9 unless it is called as "gpu-adapters --native", and it echoes
  // its third argument as the namespace, so the row passes only with the right command line. The
  // over-long row prints 70000 spaces. The last script ignores its arguments and exits normally,
  // so both namespaces report the same error taken from the JSON.
  const Case cases[] = {
      {"both answer",
       "[ \"$1 $2\" = \"gpu-adapters --native\" ] || exit 9\n"
       "echo "
       "\"{\\\"adapters\\\":[{\\\"namespace\\\":\\\"$3\\\",\\\"index\\\":0,\\\"name\\\":\\\"$3 "
       "gpu\\\"}]}\"\n",
       "", "", 2},
      {"duplicate index",
       "echo "
       "\"{\\\"adapters\\\":[{\\\"namespace\\\":\\\"$3\\\",\\\"index\\\":0},{\\\"namespace\\\":"
       "\\\"$3\\\",\\\"index\\\":0}]}\"\n",
       "invalid or duplicate adapter ordinal/namespace",
       "invalid or duplicate adapter ordinal/namespace", 0},
      {"over-long output", "head -c 70000 /dev/zero | tr '\\0' ' '\n",
       "adapter worker output exceeded its limit", "adapter worker output exceeded its limit", 0},
      {"worker reports", "echo '{\"adapters\":[],\"error\":\"load DXGI: gone\"}'\n",
       "load DXGI: gone", "load DXGI: gone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWorker w(c.script);
    // The temporary scanner lives until the end of this statement, so its runs are joined while
    // the script file still exists.
    Inventory inv = new_scanner(w.path())(Context::background());
    ASSERT_EQ(inv.diagnostics.size(), 2u);
    EXPECT_EQ(inv.diagnostics[0].detail, c.directx_detail);
    EXPECT_EQ(inv.diagnostics[0].ok, *c.directx_detail == '\0');
    EXPECT_EQ(inv.diagnostics[1].detail, c.cuda_detail);
    EXPECT_EQ(inv.adapters.size(), c.adapters);
    if (c.adapters == 2) {
      EXPECT_EQ(inv.adapters[0].name, "directx gpu");
      EXPECT_EQ(inv.adapters[1].name, "cuda gpu");
    }
  }
}

TEST(NewScanner, FailedWorkerAndMissingProgram) {
  FakeWorker w("echo 'driver crashed' >&2\nexit 3\n");
  Inventory inv = new_scanner(w.path())(Context::background());
  for (const auto& d : inv.diagnostics) {
    EXPECT_FALSE(d.ok);
    // What the worker wrote to standard error has to reach the diagnostic, not just its exit
    // status.
    EXPECT_NE(d.detail.find("driver crashed"), std::string::npos) << d.detail;
  }
  // With no program path, both namespaces report the same fixed message.
  Inventory none = new_scanner("")(Context::background());
  for (const auto& d : none.diagnostics) EXPECT_EQ(d.detail, "server executable is unavailable");
}

}  // namespace
}  // namespace vc::hwdevice
