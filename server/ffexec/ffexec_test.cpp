/*
 * Runs real children (sh, cat, tr, ffmpeg and others) through command() and compares their status,
 * output and error text with exact expectations. A run takes its settings first, such as Stdin,
 * Stdout, dir or a pipe, then goes through run(), output(), or start() followed by wait().
 * Standard error ends up in the command's Tail, and a failed exit carries the end of that text in
 * an ExitError, which st.error().as<ExitError>() finds again. Failures to start, to copy output or
 * to finish in time must come back without passing for an exit. The helper last_trimmed computes
 * the expected tails independently of Tail.
 */
#include "ffexec/ffexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "testing/testing.h"

namespace vc::ffexec {
namespace {

// The same 10,000 bytes the shell below writes: 1000 numbered lines of 10 bytes.
std::string numbered_lines() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += fmt::format("{:09d}\n", i);
  return s;
}

std::string last_trimmed(std::string_view s, size_t n) {
  if (s.size() > n) s.remove_prefix(s.size() - n);
  return std::string(trim(s));
}

// Checks a window of the newest 4096 bytes, trimmed when read. The sizes fall below, on and just
// past that limit, and 700 writes of 7 bytes (4900 in total) push out the oldest 804 bytes in
// small steps.
TEST(Tail, KeepsTheNewestBytes) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;  // sizes of successive writes
  };
  static const Case cases[] = {
      {"small", {10, 20}},
      {"exactly full", {4000, 96}},
      {"overflow by one", {4096, 1}},
      {"one large write", {9000}},
      {"large after small", {100, 5000}},
      {"small after large", {5000, 100}},
      {"many small", std::vector<size_t>(700, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tail t;
    std::string all;
    // The letter runs on from one write to the next. Since 4096 is not a multiple of 26, bytes
    // misplaced by one whole window show up as wrong letters.
    char next = 'a';
    for (size_t n : c.writes) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) {
        chunk += next;
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      // append reports the full size even when it keeps less: a write of 9000 bytes returns 9000,
      // so a copier feeding the tail does not see a short write.
      EXPECT_EQ(t.append(chunk), n);
      all += chunk;
    }
    EXPECT_EQ(t.string(), last_trimmed(all, 4096));
    EXPECT_EQ(t.last(10), last_trimmed(all, 10));
    // Asking for more than is held gives what is held, not an error.
    EXPECT_EQ(t.last(100000), last_trimmed(all, 4096));
  }
  Tail spaced;
  spaced.append("  \n error text \n\n");
  EXPECT_EQ(spaced.string(), "error text");
}

// Leading blank lines are skipped before the first line is cut, so text that starts with a newline
// still yields its message. A lone carriage return ends a line too, and blank or empty input gives
// an empty result.
TEST(FirstLine, TrimmedAndCut) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"  \n bad input\r\nmore\n", "bad input"},
      {"\nInvalid data found when processing input\n", "Invalid data found when processing input"},
      {"one line  ", "one line"},
      {"line\rnext", "line"},
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(first_line(text), want);
  }
}

TEST(Cmd, LongErrorOutputKeepsItsEnd) {
  Context ctx;
  auto cmd = command(ctx, "sh",
                     {"-c",
                      "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done; "
                      "exit 1"});
  Status st = cmd->run();
  ASSERT_FALSE(st);
  const std::string all = numbered_lines();
  EXPECT_EQ(cmd->tail().string(), last_trimmed(all, 4096));
  const ExitError* ee = st.error().as<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->name, "sh");
  EXPECT_EQ(ee->err.code, 1);
  EXPECT_EQ(ee->tail, last_trimmed(all, 2000));
  EXPECT_EQ(st.error().message(), "sh exited: exit status 1: " + last_trimmed(all, 2000));
}

// The name in the message loses its folder and the .exe ending. Standard error that is only white
// space adds nothing after the status, not even a colon, and a death by signal is worded as a
// signal instead of an exit status.
TEST(Cmd, ExitErrorTextAndName) {
  testing::TempDir tmp;
  std::string exe = tmp.file("ffprobe.exe");
  // The file needs its execute bits, or the case would test a failed start instead of exit status
  // 2.
  ASSERT_TRUE(io::write_file_atomic(exe, "#!/bin/sh\necho 'bad input' >&2\nexit 2\n", 0755));
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"sh", {"-c", "exit 3"}, "sh exited: exit status 3"},
      {"sh", {"-c", "echo '   ' >&2; exit 4"}, "sh exited: exit status 4"},
      {exe, {}, "ffprobe exited: exit status 2: bad input"},
      {"sh", {"-c", "echo dying >&2; kill -KILL $$"}, "sh exited: signal: killed: dying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    Context ctx;
    auto cmd = command(ctx, c.bin, c.args);
    Status st = cmd->run();
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().as<ExitError>(), nullptr);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().as<ExitError>()->error(), c.message);
  }
  // What ffmpeg prints about the bad option is its own affair, so just the record and its name are
  // checked.
  Context ctx;
  auto ff = command(ctx, "ffmpeg", {"-no-such-option-here"});
  Status st = ff->run();
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<ExitError>(), nullptr);
  EXPECT_EQ(st.error().as<ExitError>()->name, "ffmpeg");
}

// A program that could not be started has no exit to report. The error keeps its NotFound kind,
// and ran_on_file must not blame the input file for it.
TEST(Cmd, StartFailureIsNotAnExitError) {
  Context ctx;
  auto cmd = command(ctx, "/x/ffprobe.exe", {});
  Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().as<ExitError>(), nullptr);
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << st.error().message();
  EXPECT_FALSE(ran_on_file(st.error(), ""));
}

TEST(Cmd, StreamsInAndOut) {
  // 200,000 bytes are more than a pipe normally holds, so input and output have to move at the
  // same time. Feeding everything before reading would leave cat blocked on its output and the
  // feeder blocked on cat.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  Context ctx;
  auto cmd = command(ctx, "cat", {});
  io::StringReader in(big);
  io::StringWriter out;
  cmd->Stdin = &in;
  cmd->Stdout = &out;
  ASSERT_TRUE(cmd->run());
  EXPECT_EQ(out.str(), big);

  // Output gives the bytes also when the run fails.
  auto failing = command(ctx, "sh", {"-c", "echo partial; echo why >&2; exit 5"});
  Captured c = failing->output();
  EXPECT_EQ(c.out, "partial\n");
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().message(), "sh exited: exit status 5: why");

  // A child that never reads its input still finishes cleanly.
  auto ignoring = command(ctx, "true", {});
  // true exits with most of this text unread, so writing the rest to its pipe fails. That failure
  // must not turn a successful exit into an error.
  io::StringReader unread(big);
  ignoring->Stdin = &unread;
  EXPECT_TRUE(ignoring->run());
}

TEST(Cmd, ManyRunsAtOnce) {
  // Short children, some of which end before the run has finished setting up
  // its output copiers: every run must come back clean, with its own bytes.
  struct Kind {
    const char* name;
    const char* script;  // $1 is the run's text
    bool feed_input;
    bool echoes_input;
  };
  static const Kind kKinds[] = {
      {"writes both and exits at once", "echo \"$1\"; echo \"$1\" >&2", false, false},
      {"ignores its input", "echo \"$1\"; echo \"$1\" >&2", true, false},
      {"copies its input", "cat; echo \"$1\" >&2", true, true},
  };
  constexpr int kThreads = 8, kRuns = 15;
  // One slot per thread, written by that thread alone, so no lock is needed. The main thread reads
  // the slots after the joins.
  std::vector<std::string> problems(kThreads);
  {
    // The inner scope matters: the jthreads join when this vector is destroyed, before the
    // problems are looked at.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &problems] {
        for (int i = 0; i < kRuns; ++i) {
          // Neighbouring threads start on different kinds: thread 0 begins with the first, thread
          // 1 with the second, and each moves on by one per run.
          const Kind& k = kKinds[(t + i) % std::size(kKinds)];
          const std::string text = fmt::format("run {} of {}", i, t);
          Context ctx;
          // After the script, sh takes the next argument as $0 and the one after it as $1, hence
          // the second "sh".
          auto cmd = command(ctx, "sh", {"-c", k.script, "sh", text});
          io::StringReader in(text);
          io::StringWriter out;
          if (k.feed_input) cmd->Stdin = &in;
          cmd->Stdout = &out;
          Status st = cmd->run();
          // cat passes the input on without a newline, while echo adds one. The tail is compared
          // without it, because Tail trims.
          const std::string want_out = k.echoes_input ? text : text + "\n";
          if (!st) {
            problems[t] += std::string(k.name) + ": " + st.error().message() + "\n";
          } else if (out.str() != want_out || cmd->tail().string() != text) {
            problems[t] += std::string(k.name) + ": wrong bytes " + quote(out.str()) + " " +
                           quote(cmd->tail().string()) + "\n";
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(problems[t], "");
  }
}

// Pipes are asked for before start(). The output is then read to its end before wait().
TEST(Cmd, Pipes) {
  Context ctx;
  auto cmd = command(ctx, "tr", {"a-z", "A-Z"});
  auto in = cmd->stdin_pipe();
  ASSERT_TRUE(in);
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out);
  EXPECT_FALSE(cmd->stdout_pipe());  // one pipe per stream
  ASSERT_TRUE(cmd->start());
  EXPECT_FALSE(cmd->stdin_pipe());
  ASSERT_TRUE((*in)->write("hello pipes"));
  // tr goes on reading until its input ends, so without this the read_all below would never
  // return.
  in->reset();  // closing our end ends the child's input
  auto text = io::read_all(**out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HELLO PIPES");
  EXPECT_TRUE(cmd->wait());

  auto preset = command(ctx, "true", {});
  io::StringWriter sink;
  preset->Stdout = &sink;
  auto refused = preset->stdout_pipe();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exec: Stdout already set");
}

class FailingWriter final : public io::Writer {
 public:
  Status write(std::string_view) override { return fail(Error::internal("sink is full")); }
};

// printf itself succeeds, so the sink's error is the sole failure and must come back unchanged,
// without an ExitError.
TEST(Cmd, CopyFailureIsReported) {
  Context ctx;
  auto cmd = command(ctx, "printf", {"hello"});
  FailingWriter w;
  cmd->Stdout = &w;
  Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sink is full");
  EXPECT_EQ(st.error().as<ExitError>(), nullptr);
}

// Signal 0 delivers nothing and just checks that the process exists. A child that has died but was
// not yet waited for still exists, so a true result also means it was reaped.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(Cmd, CancelKillsARealTranscode) {
  Context root;
  CancelSource cancel(root);
  // -re paces the endless test picture in real time, so ffmpeg would not finish by itself and the
  // cancel has to end it.
  auto cmd = command(cancel.context(), "ffmpeg",
                     ffmpeg_args({"-re", "-f", "lavfi", "-i", "testsrc2", "-f", "null", "-"}));
  ASSERT_TRUE(cmd->start());
  pid_t pid = cmd->pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));
  cancel.cancel();
  Status st = cmd->wait();
  ASSERT_FALSE(st);
  const ExitError* ee = st.error().as<ExitError>();
  ASSERT_NE(ee, nullptr) << st.error().message();
  EXPECT_EQ(ee->err.signal, SIGKILL);
  // Just the start is compared, since anything ffmpeg wrote to standard error follows it.
  EXPECT_TRUE(st.error().message().starts_with("ffmpeg exited: signal: killed"));
  EXPECT_TRUE(process_gone(pid));
}

// The error must be of the context's Canceled kind, so a caller can tell giving up from a failed
// command.
TEST(Cmd, ContextEndedBeforeStart) {
  Context root;
  CancelSource cancel(root);
  cancel.cancel();
  auto cmd = command(cancel.context(), "true", {});
  Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled));
}

TEST(Cmd, CancelAlsoEndsGrandchildrenHoldingThePipe) {
  Context root;
  CancelSource cancel(root);
  // The background sleep inherits standard error and would hold it open.
  auto cmd = command(cancel.context(), "sh", {"-c", "sleep 60 & sleep 60"});
  ASSERT_TRUE(cmd->start());
  cancel.cancel();
  Status st = cmd->wait();
  ASSERT_FALSE(st);
  // An ExitError shows that the output reached its end. Had the background sleep survived the
  // kill, the wait would have had to give up on the pipe instead.
  ASSERT_NE(st.error().as<ExitError>(), nullptr) << st.error().message();
}

TEST(Cmd, WaitGivesUpOnOutputHeldByAnEscapedGrandchild) {
  // A grandchild in its own session escapes the group kill and keeps standard
  // error open; Wait must still come back after the wait delay.
  testing::TempDir tmp;
  std::string pidfile = tmp.file("pid");
  Context ctx;
  // The inner shell writes its own process id, and exec keeps that id for the sleep. The outer
  // shell exits only once the file has content, so the id can be read after the run.
  auto cmd = command(ctx, "sh",
                     {"-c", "setsid sh -c 'echo $$ > " + pidfile +
                                "; exec sleep 60' & "
                                "while [ ! -s " +
                                pidfile + " ]; do :; done; exit 0"});
  Status st = cmd->run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message();
  // The sleep outlives the run, so the test has to find it and kill it itself.
  auto pid = io::read_file(pidfile);
  ASSERT_TRUE(pid);
  auto n = parse_int(trim(*pid));
  ASSERT_TRUE(n);
  ::kill(static_cast<pid_t>(*n), SIGKILL);
}

TEST(Cmd, LowPriority) {
  Context ctx;
  // Without arguments nice prints the niceness it runs at. The check is "at least 10" because the
  // test process may already run at a raised value.
  auto cmd = command(ctx, "nice", {});
  cmd->low_priority = true;
  cmd->awaited = true;
  Captured c = cmd->output();
  ASSERT_TRUE(c.status);
  auto n = parse_int(trim(c.out));
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 10);
}

TEST(Cmd, WorkingFolder) {
  testing::TempDir tmp;
  ASSERT_TRUE(io::write_file_atomic(tmp.file("here.txt"), "x"));
  Context ctx;
  auto cmd = command(ctx, "ls", {});
  cmd->dir = tmp.path();
  Captured c = cmd->output();
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "here.txt\n");
}

TEST(Helpers, FFmpegArgsAndSeconds) {
  std::vector<std::string> given = {"-i", "in.mkv"};
  EXPECT_EQ(ffmpeg_args(given), (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel",
                                                          "error", "-i", "in.mkv"}));
  EXPECT_EQ(given.size(), 2u);  // a new list; the caller's stays as it was
  EXPECT_EQ(ffmpeg_args({}).size(), 4u);

  struct Case {
    int64_t ms;
    const char* text;
  };
  // In -250 the whole seconds are 0, which has no sign, so the minus must come from the full
  // value: "-0.250". The largest entry would show digits lost to rounding.
  static const Case cases[] = {
      {0, "0.000"},      {1, "0.001"},          {1500, "1.500"},
      {999, "0.999"},    {60000, "60.000"},     {-250, "-0.250"},
      {-1000, "-1.000"}, {7200123, "7200.123"}, {90071992547409, "90071992547.409"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(seconds(c.ms), c.text);
  }
}

// Builds the kind of error a failed run gives, with the record attached as its detail. The
// record's tail stays empty, because ran_on_file is handed the tail separately.
Error exit_error(int code, int signal = 0) {
  auto d = std::make_shared<ExitError>();
  d->name = "ffmpeg";
  d->err.code = code;
  d->err.signal = signal;
  std::string msg = d->error();
  return Error(ErrorKind::Internal, msg).with_detail(d);
}

// Decides whether a failure may be blamed on the input file. By shell convention 126 and 127 mean
// the program never ran, and running out of descriptors is the server's trouble, so these give
// false. A kill still counts as having run, and wrapping an error must not hide its record.
// "taskpolicy:" counts as a launcher failure only with text after it.
TEST(Helpers, RanOnFile) {
  struct Case {
    const char* name;
    Error err;
    std::string tail;
    bool want;
  };
  const Case cases[] = {
      {"decode failure", exit_error(1), "Invalid data found when processing input", true},
      {"not found", exit_error(127), "", false},
      {"not executable", exit_error(126), "", false},
      {"descriptors ran out", exit_error(1), "open: Too many open files", false},
      {"killed has no exit code", exit_error(-1, SIGKILL), "", true},
      {"taskpolicy prefix", exit_error(1), "taskpolicy: failed", false},
      {"taskpolicy without room", exit_error(1), "taskpolicy:", true},
      {"wrapped keeps the record", exit_error(1).wrap("thumbnails"), "bad frame", true},
      {"not an exit", Error::internal("broken pipe"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ran_on_file(c.err, c.tail), c.want);
  }
}

}  // namespace
}  // namespace vc::ffexec
