/*
 * Drives the server program's commands two ways: in-process through run or a command's own
 * function, with string writers and a fixed environment, and as the built program in a shell,
 * where exit status and left-over files can be seen. The in-process tests compare status, printed
 * text and parsed JSON against tables of cases. The folder and backup tests share a fixture that
 * fills a real database in a temporary data folder; the commands find it through
 * VELLUMCAST_DATA_DIR, open it for themselves, and must leave its schema version as it was.
 */
#include "cmd/server/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "api/testing_frame.h"
#include "backup/backup.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/server/tools.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

// What a run through run_args leaves behind. Standard error is not kept, so a test that needs it
// calls the command's function directly.
struct Ran {
  Status status;
  std::string out;
};

// Goes through the two-argument run, which makes fresh ProcessValues for each call. The default
// environment is an empty map, so settings of the machine running the tests do not reach the
// command.
Ran run_args(std::vector<std::string> args, config::Env env = config::map_env({})) {
  io::StringWriter out, err;
  auto st = run(args, {out, err, std::move(env)});
  return {std::move(st), out.str()};
}

// Has to match the end of run's unknown-command message word for word; a command added to that
// list is added here too.
const std::string kUnknown =
    " (expected serve, backup, openapi, probe-transcoder, probe-live, gpu-adapters, folders or "
    "version)";

// The data folder is empty, so "folders" gets as far as looking for a server and fails there. That
// failure is also the proof for "folders -- -x": the "--" ends the flags, "-x" is ignored and the
// command really runs, whereas "version -x" stops in no_flags. Command names match by exact case,
// hence "Serve" and "SERVE" are unknown.
TEST(Commands, DispatchTable) {
  vc::testing::TempDir empty;
  auto env = config::map_env({{"VELLUMCAST_DATA_DIR", empty.path()}});
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // empty: success
    std::string want_out;    // prefix of standard output
  } cases[] = {
      {{"version", "extra"}, "", "v3.2.1\n"},
      {{"Serve"}, "unknown command \"Serve\"" + kUnknown, ""},
      {{"SERVE"}, "unknown command \"SERVE\"" + kUnknown, ""},
      {{"--help"}, "", "Usage: vellumcast-server [command [arguments]]\n"},
      {{"-h"}, "", "Usage: vellumcast-server [command [arguments]]\n"},
      {{"serve", "--help"}, "", "Usage: vellumcast-server serve\n"},
      {{"serve", "ignored", "-h"}, "", "Usage: vellumcast-server serve\n"},
      {{"backup", "-h"}, "", "Usage: vellumcast-server backup [FILE]\n"},
      {{"openapi", "--help"}, "", "Usage: vellumcast-server openapi [-3.0]\n"},
      {{"version", "--help"}, "", "Usage: vellumcast-server version\n"},
      {{"folders", "-help"}, "", "Usage: vellumcast-server folders\n"},
      {{"gpu-adapters", "--help"}, "", "Usage: vellumcast-server gpu-adapters\n"},
      {{"serve", "--port=1"}, "serve: unknown flag \"--port=1\" (usage: serve)", ""},
      {{"version", "-x"}, "version: unknown flag \"-x\" (usage: version)", ""},
      {{"folders", "--", "-x"}, "no server in " + empty.path() + ": ", ""},
      {{"ver\"sion"}, "unknown command \"ver\\\"sion\"" + kUnknown, ""},
      {{"gpu-adapters", "--native"}, "gpu-adapters takes no flags", ""},
      {{"gpu-adapters", "-x", "y", "z"}, "gpu-adapters takes no flags", ""},
      {{"gpu-adapters", "--native", "metal"}, "unknown adapter namespace", ""},
      {{"probe-transcoder", "--ffmpeg="}, "FFmpeg path must not be empty", ""},
      {{"folders"}, "no server in " + empty.path() + ": ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    auto r = run_args(c.args, env);
    if (c.want_error.empty()) {
      // The message after << is evaluated only when the assertion fails, so error() is not asked
      // of a successful status.
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_TRUE(r.out.starts_with(c.want_out)) << r.out;
      // The program's own usage tells a newcomer where the fakes are.
      if (c.want_out.starts_with("Usage: vellumcast-server [command")) {
        EXPECT_NE(r.out.find("build/bin/vellumcast-fake-*"), std::string::npos) << r.out;
      }
    } else {
      ASSERT_FALSE(r.status);
      // Searches for the text instead of comparing whole messages, as some go on with details the
      // table does not fix, such as what follows "no server in FOLDER: ".
      EXPECT_NE(r.status.error().message().find(c.want_error), std::string::npos)
          << r.status.error().message();
    }
  }
}

// Calls probe_command itself because its usage goes to standard error, which run_args drops. The
// rows mix one and two dashes, and values after "=" or as the next argument, since the parser
// takes these forms alike.
TEST(Commands, ProbeTranscoderChecksItsFlagsBeforeAnyRun) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // empty: success without a report (help)
    std::string want_err;    // part of standard error
  } cases[] = {
      {{"-h"}, "", "Usage of probe-transcoder:"},
      {{"--help"}, "", "-hwaccel string"},
      {{"--hwaccel", "software", "extra"}, "probe-transcoder takes flags only", ""},
      {{"--ffmpeg="}, "FFmpeg path must not be empty", ""},
      {{"-ffmpeg", ""}, "FFmpeg path must not be empty", ""},
      {{"--hwaccel=cuda"}, "unknown hardware backend \"cuda\"", ""},
      {{"--hwaccel", "amf", "--device", "0"},
       "explicit amf adapter indices are supported on Windows only",
       ""},
      {{"-device=x"}, "invalid value \"x\" for flag -device: parse error", "Usage of"},
      {{"--bogus"}, "flag provided but not defined: -bogus", "Usage of"},
      {{"--device"}, "flag needs an argument: -device", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    io::StringWriter out, err;
    // The fake FFmpeg path would fail any run; these cases never reach one.
    std::vector<std::string> args = c.args;
    auto st = probe_command(Context{}, args, out, err, nullptr);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      // Compared whole, unlike in the dispatch table: these messages have no part that varies.
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Holds for help as well as for errors: standard output is kept for the report, so a caller
    // reading JSON from it never meets usage text.
    EXPECT_EQ(out.str(), "");
    // An empty want_err is found at position 0 of any text, so rows that leave it empty check
    // nothing about standard error.
    EXPECT_NE(err.str().find(c.want_err), std::string::npos) << err.str();
  }
}

TEST(Commands, ProbeTranscoderAcceptsARenderNodeOnLinux) {
  // vaapi with device 0 passes validation here; without a render node the
  // probe reports it and falls back to software.
  vc::testing::TempDir dir;
  std::string fake = dir.file("ffmpeg");
  ASSERT_TRUE(
      io::write_file_atomic(fake,
                            "#!/bin/sh\n"
                            "case \"$*\" in *-encoders*) echo ' V..... libx264 x' ;; esac\n",
                            0755));
  io::StringWriter out, err;
  std::vector<std::string> args = {"--ffmpeg", fake, "--hwaccel", "vaapi", "--device", "0"};
  auto st = probe_command(Context{}, args, out, err, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  auto report = json::parse(out.str());
  ASSERT_TRUE(report);
  const auto& o = report->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Compares the names in the order the report holds them, so a key that is added, removed or
  // moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "preference", "requestedDevice",
                                            "capabilities", "diagnostics"}));
  EXPECT_EQ(o.at("platform").as_string(), "linux/amd64");
  EXPECT_EQ(o.at("requestedDevice").as_int64(), 0);
  // Shows the fallback: vaapi was asked for, yet the encoder chosen is the software one the script
  // lists.
  EXPECT_EQ(o.at("capabilities").at("encoder").as_string(), "libx264");
  EXPECT_TRUE(out.str().ends_with("}\n"));
  // Checked on the raw text, because parsing hides layout: the report is indented by two spaces
  // and ends with a line break.
  EXPECT_NE(out.str().find("\n  \"capabilities\": {"), std::string::npos);
  EXPECT_NE(out.str().find("requested hardware backend is unavailable on the selected adapter"),
            std::string::npos);
}

// The script succeeds but prints nothing, so no encoder is found. The command must then fail and
// still print its report, as the error message sends the reader to the diagnostics in it.
TEST(Commands, ProbeTranscoderFailsWithoutAnH264Encoder) {
  vc::testing::TempDir dir;
  std::string fake = dir.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(fake, "#!/bin/sh\nexit 0\n", 0755));
  io::StringWriter out, err;
  std::vector<std::string> args = {"-ffmpeg=" + fake, "-hwaccel=software"};
  auto st = probe_command(Context{}, args, out, err, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no usable H.264 encoder; inspect the probe diagnostics");
  EXPECT_NE(out.str().find("\"encoders\": []"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("ffmpeg has no usable H.264 encoder"), std::string::npos);
}

TEST(Commands, ProbeTranscoderWithTheRealFfmpeg) {
  // The pipeline's status is grep's, so 0 means the encoder was listed. The spaces around the name
  // keep longer names such as libx264rgb from counting.
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") != 0)
    GTEST_SKIP() << "no ffmpeg with libx264 here";
  io::StringWriter out, err;
  std::vector<std::string> args = {"--hwaccel", "software"};
  auto st = probe_command(Context{}, args, out, err, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  auto report = json::parse(out.str());
  ASSERT_TRUE(report);
  const auto& caps = report->at("capabilities");
  EXPECT_EQ(caps.at("encoder").as_string(), "libx264");
  EXPECT_EQ(caps.at("maxHeight").as_int64(), 1080);
  EXPECT_TRUE(caps.at("toneMap").as_bool());
  EXPECT_FALSE(caps.at("doviToneMap").as_bool());
}

// Only "-3.0" directly after the command selects 3.0. Behind another word it is ignored, and so is
// "-3.1", which gives 3.1 merely because that is the default.
TEST(Commands, OpenAPIPrintsThe31DocumentUnlessExactly30IsAsked) {
  // 3.1 as served (one line, no line break after it); 3.0 indented.
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;
    std::string_view starts, ends;
  } cases[] = {{{"openapi"}, "3.1", "{\"openapi\":\"3.1", "}}"},
               {{"openapi", "-3.1"}, "3.1", "{\"openapi\":\"3.1", "}}"},
               {{"openapi", "word", "-3.0"}, "3.1", "{\"openapi\":\"3.1", "}}"},
               {{"openapi", "-3.0"}, "3.0", "{\n  \"", "}\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    auto r = run_args(c.args);
    ASSERT_TRUE(r.status) << r.status.error().message();
    // The ending tells the two forms apart: "}}" leaves no room for a line break after the 3.1
    // document, while the 3.0 one must have it.
    ASSERT_TRUE(r.out.ends_with(c.ends)) << r.out.substr(r.out.size() - 40);
    EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out.substr(0, 40);
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(std::string(doc->at("openapi").as_string()).starts_with(c.want_prefix));
    // The command builds its frame from an empty Services, so finding this path shows that an area
    // declares its routes even without services behind it.
    EXPECT_TRUE(doc->at("paths").as_object().contains("/api/server"));
  }
}

// Every operation the frame of the server's own phases declares is in the
// printed document, and the document holds no other.
TEST(Commands, OpenAPIHoldsEveryDeclaredOperation) {
  const api::Frame frame = api::testing::New(api::testing::whole_server());
  std::set<std::string> declared;
  for (const api::DocumentedOperation& op : frame.api->operations()) declared.insert(op.op().id);

  auto r = run_args({"openapi"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc);
  // A path item may hold members that are not operations, so only objects with an operationId are
  // collected.
  std::set<std::string> printed;
  for (const auto& [path, item] : doc->at("paths").as_object())
    for (const auto& [method, op] : item.as_object())
      if (op.is_object() && op.as_object().contains("operationId"))
        printed.insert(std::string(op.at("operationId").as_string()));
  // Checked in both directions, one id at a time, so a failure names the operation that is missing
  // or extra instead of showing two long sets.
  for (const std::string& id : declared) EXPECT_TRUE(printed.contains(id)) << id << " is missing";
  for (const std::string& id : printed) EXPECT_TRUE(declared.contains(id)) << id << " is extra";
}

// A null scanner is a valid argument: the command succeeds and reports that adapters are
// unsupported, with an empty list instead of no list.
TEST(Commands, GpuAdaptersWithoutAScannerPrintsAnEmptyInventory) {
  io::StringWriter out;
  ASSERT_TRUE(gpu_adapters_command({}, {}, out, nullptr));
  auto v = json::parse(out.str());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("supported"), false);
  EXPECT_TRUE(v->at("adapters").as_array().empty());
  EXPECT_TRUE(out.str().ends_with("}\n"));
}

// A data folder whose database holds four libraries: one with a second folder in library_folders,
// and one with an empty path. The fixture's pool stays open while a command opens the same file
// through its own, so tests can change settings between runs. The folder is declared before the
// pool, so the pool is destroyed first.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name must be the one the configuration derives from the data folder, or the commands
    // would open a different database.
    auto p = db::open_busy(dir_.file("vellumcast.db"), 5s);
    ASSERT_TRUE(p);
    pool_ = std::move(*p);
    // Migrates to a fixed version, which the tests read again at the end to show that no command
    // moved it.
    ASSERT_TRUE(db::migrate_to({}, *pool_, 56));
    for (const char* sql : {
             "INSERT INTO libraries (id, type, name, path) VALUES (1, 'tv', 'TV Shows', '/tv'), "
             "(2, 'movie', 'Films', '/films'), (3, 'movie', 'Empty', '/empty'), "
             "(4, 'movie', 'Bare', '')",
             "INSERT INTO library_folders (library_id, path, position) VALUES "
             "(1, '/tv2', 1)",
         })
      ASSERT_TRUE(pool_->exec_context({}, sql)) << sql;
  }
  // Runs the command afresh on each call. TRY hands a failure to the caller; otherwise the printed
  // JSON is returned.
  Result<std::string> folders() {
    io::StringWriter out;
    TRY(folders_command({}, config::map_env({{"VELLUMCAST_DATA_DIR", dir_.path()}}), out));
    return out.take();
  }
  vc::testing::TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
};

// Library 9 does not exist, so the second row marks only library 1's two folders; the third adds
// Films, library 2. A setting that is not JSON marks nothing, and the listing still succeeds.
TEST_F(FoldersTest, ListsFoldersMarksRecordingLibrariesAndNeverMigrates) {
  struct Case {
    const char* setting;  // nullptr: none stored
    std::vector<std::string> writes;
  } cases[] = {
      {nullptr, {}},
      {"{\"tvLibraryId\": 1, \"movieLibraryId\": 9}", {"/tv", "/tv2"}},
      {"{\"tvLibraryId\": 1, \"movieLibraryId\": 2}", {"/films", "/tv", "/tv2"}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "none");
    // Clears the previous row's setting, so the null case really has none and the insert below
    // meets no existing key.
    ASSERT_TRUE(pool_->exec_context({}, "DELETE FROM settings"));
    if (c.setting) {
      const db::Arg a[] = {db::Arg(std::string_view(c.setting))};
      ASSERT_TRUE(pool_->exec_context(
          {}, "INSERT INTO settings (key, value) VALUES ('livetv.recording.settings', ?)", a));
    }
    auto out = folders();
    ASSERT_TRUE(out) << out.error().message();
    auto v = json::parse(*out);
    ASSERT_TRUE(v);
    std::vector<std::string> paths, writes;
    for (const auto& f : v->as_array()) {
      const auto& o = f.as_object();
      paths.push_back(std::string(o.at("path").as_string()));
      // A folder that is not for recordings has no "write" key at all, so its presence is tested
      // before its value.
      if (o.contains("write")) {
        EXPECT_EQ(o.at("write"), true);
        writes.push_back(paths.back());
      }
    }
    // Libraries by type then name: Bare (no path, left out), Empty, Films, TV Shows.
    EXPECT_EQ(paths, (std::vector<std::string>{"/empty", "/films", "/tv", "/tv2"}));
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, c.writes);
    // Index 3 is "/tv2", which comes from library_folders, so this shows that an extra folder
    // carries its library's name.
    EXPECT_EQ(v->as_array()[3].as_object().at("library").as_string(), "TV Shows");
  }
  EXPECT_EQ(*db::current_version({}, *pool_), 56);
}

TEST_F(FoldersTest, BackupCommandSavesIntoTheFolderOrReplacesTheNamedFile) {
  auto env = config::map_env({{"VELLUMCAST_DATA_DIR", dir_.path()}});
  auto saved = run_args({"backup"}, env);
  ASSERT_TRUE(saved.status) << saved.status.error().message();
  ASSERT_TRUE(saved.out.ends_with(".tar.gz\n")) << saved.out;
  // Drops the line break the command prints after the path.
  const std::string path = saved.out.substr(0, saved.out.size() - 1);
  EXPECT_TRUE(path.starts_with(dir_.file("backups/vellumcast-backup-"))) << path;
  EXPECT_TRUE(io::read_file(path));

  const std::string file = dir_.file("named.tar.gz");
  // The first pass replaces this foreign content and the second replaces the archive of the first,
  // so both kinds of existing file are covered.
  ASSERT_TRUE(io::write_file_atomic(file, "an older archive"));
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // Only the first argument names the file. With a name given, the path is not printed, hence
    // the empty output below.
    auto r = run_args({"backup", file, "ignored"}, env);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.out, "");
    auto bytes = io::read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b");  // gzip
  }
  // Never migrated.
  EXPECT_EQ(*db::current_version({}, *pool_), 56);
}

TEST_F(FoldersTest, BackupRefusesAFirstArgumentThatLooksLikeAFlag) {
  auto env = config::map_env({{"VELLUMCAST_DATA_DIR", dir_.path()}});
  // A lone "-" and "--" are refused too, as backup looks only at the first character. This is
  // stricter than no_flags, which lets "-" pass and stops at "--".
  for (std::string arg : {"--bogus", "-x", "-", "--"}) {
    SCOPED_TRACE(arg);
    // Another test's fake may have left a file of that name in the working
    // folder; what matters is that the command makes none.
    const bool there_before = std::filesystem::exists(arg);
    auto r = run_args({"backup", arg}, env);
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().is(ErrorKind::Invalid));
    // Being this sentinel, and not just of its Invalid kind, is what makes exit_status give 2.
    EXPECT_TRUE(r.status.error().is(kUsageError));
    EXPECT_EQ(r.status.error().message(),
              "backup: unknown flag " + quote(arg) + " (usage: backup [FILE])");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::filesystem::exists(arg), there_before);
    // Nor may a refused argument fall back to saving an archive in the backups folder.
    EXPECT_TRUE(backup::list(dir_.path()).empty());
  }
}

// The program itself, in an empty folder that would be its default data
// folder: help and usage errors must not get as far as making anything.
TEST(Commands, HelpExitsZeroAndUsageErrorsTwoWithNothingMade) {
  const std::string bin = VC_SERVER_BIN;
  struct Case {
    std::string args;
    int status;
    std::string out;  // beginning of standard output
    std::string err;  // beginning of standard error
  };
  const Case cases[] = {
      {"--help", 0, "Usage: vellumcast-server [command [arguments]]\n", ""},
      {"serve --help", 0, "Usage: vellumcast-server serve\n", ""},
      {"serve -h", 0, "Usage: vellumcast-server serve\n", ""},
      {"backup --help", 0, "Usage: vellumcast-server backup [FILE]\n", ""},
      {"probe-transcoder --help", 0, "", "Usage of probe-transcoder:"},
      {"serve --bogus", 2, "", "error: serve: unknown flag \"--bogus\""},
      {"backup --bogus", 2, "", "error: backup: unknown flag \"--bogus\""},
      {"gpu-adapters -x", 2, "", "error: gpu-adapters takes no flags"},
      {"probe-transcoder --bogus", 2, "", "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Two folders, because the shell creates the output files: kept in the working folder, they
    // would break the check that it stays empty.
    vc::testing::TempDir cwd, logs;
    // The time-out only keeps a server that did start from holding the test.
    const std::string cmd = fmt::format(
        "cd '{}' && env -u VELLUMCAST_DATA_DIR -u VELLUMCAST_CONFIG timeout 30 {} {} >'{}' 2>'{}'",
        cwd.path(), bin, c.args, logs.file("out"), logs.file("err"));
    // On Linux std::system returns a wait status with the exit code in its second byte: exit 2
    // arrives as 512, and 512 >> 8 is 2. A run ended by timeout gives 124, which no case expects.
    EXPECT_EQ(std::system(cmd.c_str()) >> 8, c.status);
    const std::string out = io::read_file(logs.file("out")).value_or("");
    const std::string err = io::read_file(logs.file("err")).value_or("");
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    // Any text starts with an empty prefix, so a case that expects no output needs this separate
    // check.
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

// An unknown command is of kind Invalid but is not kUsageError, so it exits with 1, where an
// unknown flag exits with 2.
TEST(Commands, ProgramPrintsErrorsAndExitsOne) {
  const std::string bin = VC_SERVER_BIN;
  EXPECT_EQ(std::system((bin + " Serve 2>/dev/null").c_str()) >> 8, 1);
  EXPECT_EQ(std::system((bin + " version >/dev/null").c_str()) >> 8, 0);
}

}  // namespace
}  // namespace vc::cmd
