#include "testing/testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace vc::testing {
namespace {

std::string gzip(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs fn in a child process whose temporary folder is temp; returns the
// child's pid and how it ended (waitpid's status).
std::pair<pid_t, int> in_child(const std::string& temp, const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", temp.c_str(), 1);
    fn();
    std::exit(0);  // a normal end: the process's static objects go
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {pid, status};
}

std::filesystem::path process_folder_of(const std::string& temp, pid_t pid) {
  return std::filesystem::path(temp) / ("vc-test-" + std::to_string(pid));
}

// A test process that dies leaves its folders to the next one, whose first
// TempDir removes them; one that ends normally leaves nothing, not even the
// folders of TempDirs it never destroyed.
TEST(TempDir, FoldersGoAtANormalEndAndADeadProcessesGoAtTheNextStart) {
  const TempDir area;
  const std::string temp = area.path();

  std::string killed_dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto [killed, killed_status] = in_child(temp, [&] {
    const TempDir dir;
    std::ofstream(dir.file("kept.db")) << "rows";
    (void)::write(pipe_fds[1], dir.path().data(), dir.path().size());
    ::raise(SIGKILL);
  });
  ::close(pipe_fds[1]);
  char buf[4096];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  killed_dir.assign(buf, static_cast<size_t>(n));
  ASSERT_TRUE(WIFSIGNALED(killed_status));
  EXPECT_EQ(WTERMSIG(killed_status), SIGKILL);
  // What the dead process made is still there, inside its own folder.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(killed_dir) / "kept.db"));
  EXPECT_EQ(std::filesystem::path(killed_dir).parent_path(), process_folder_of(temp, killed));
  // A folder of a process that runs (this one's number) is not touched.
  const auto alive = process_folder_of(temp, ::getpid());
  std::filesystem::create_directories(alive / "in-use");
  // Not a test process's folder: left alone.
  std::filesystem::create_directories(std::filesystem::path(temp) / "vc-test-notanumber");

  const auto [next, next_status] = in_child(temp, [] {
    const TempDir dir;
    std::ofstream(dir.file("a")) << "a";
    // Never destroyed, as a fixture made once for a whole program.
    auto* forever = new TempDir();
    std::ofstream(forever->file("b")) << "b";
  });
  ASSERT_TRUE(WIFEXITED(next_status));
  EXPECT_EQ(WEXITSTATUS(next_status), 0);
  EXPECT_FALSE(std::filesystem::exists(process_folder_of(temp, killed)))
      << "the dead process's folder was left";
  EXPECT_FALSE(std::filesystem::exists(process_folder_of(temp, next)))
      << "the normally ended process left its folder";
  EXPECT_TRUE(std::filesystem::exists(alive / "in-use"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(temp) / "vc-test-notanumber"));
}

// Code under test may run its own program as a tool ("<program>
// gpu-adapters"); a test program asked so must refuse at once instead of
// running all its tests in a child nobody waits for.
TEST(TestMain, ATestProgramRunsNoCommand) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl("/proc/self/exe", "vc_testing_test", "gpu-adapters", "--native", "cuda", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;
  EXPECT_NE(said.find("runs no command (gpu-adapters)"), std::string::npos) << said;
  EXPECT_EQ(said.find("[==========]"), std::string::npos) << "the tests ran:\n" << said;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fixture file is made once for a whole run: a process asking for a key
// another process made gets a copy of that file and makes nothing, each
// ask gets its own copy, a new key is made again, and without the run's
// shared folder every ask makes its own.
TEST(MadeOnce, AKeyIsMadeOnceForEveryProcessOfTheRun) {
  const TempDir area;
  const char* was = std::getenv("VC_TEST_SHARED_DIR");
  const std::string saved = was ? was : "";
  ::setenv("VC_TEST_SHARED_DIR", (area.path() + "/shared").c_str(), 1);
  int made = 0;
  auto writes = [&](std::string text) {
    return [&made, text](const std::string& out) {
      ++made;
      std::ofstream(out) << text;
      return ok();
    };
  };
  auto [pid, status] = in_child(area.path(), [&] {
    if (!made_once(area.file("child.mkv"), "film", writes("the child's"))) std::_Exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(made_once(area.file("a.mkv"), "film", writes("the parent's")));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(read_all(area.file("a.mkv")), "the child's");
  std::ofstream(area.file("a.mkv")) << "changed by its test";
  ASSERT_TRUE(made_once(area.file("b.mkv"), "film", writes("the parent's")));
  EXPECT_EQ(read_all(area.file("b.mkv")), "the child's");
  EXPECT_EQ(made, 0);
  ASSERT_TRUE(made_once(area.file("c.mkv"), "another film", writes("another")));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(read_all(area.file("c.mkv")), "another");

  ::unsetenv("VC_TEST_SHARED_DIR");
  ASSERT_TRUE(made_once(area.file("d.mkv"), "film", writes("alone")));
  EXPECT_EQ(read_all(area.file("d.mkv")), "alone");
  EXPECT_EQ(made, 2);
  if (was) ::setenv("VC_TEST_SHARED_DIR", saved.c_str(), 1);
}

// A program's key changes with its arguments and with the program found.
TEST(MadeOnce, CommandKeysNameTheProgramAndItsArguments) {
  EXPECT_EQ(command_key("sh", {"-c", "true"}), command_key("sh", {"-c", "true"}));
  EXPECT_NE(command_key("sh", {"-c", "true"}), command_key("sh", {"-c", "false"}));
  EXPECT_NE(command_key("sh", {"-c", "true"}), command_key("/bin/cat", {"-c", "true"}));
  EXPECT_NE(command_key("sh", {"a b"}), command_key("sh", {"a", "b"}));
}

TEST(Gunzip, WholeStreamsOfAnySize) {
  std::mt19937 rng(7);
  std::string noisy(3 << 20, '\0');  // past any fixed output buffer
  for (auto& c : noisy) c = static_cast<char>(rng());
  for (const std::string& plain : {std::string(), std::string("hello"), noisy}) {
    SCOPED_TRACE(plain.size());
    auto got = gunzip(gzip(plain));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), plain.size());
    EXPECT_TRUE(*got == plain);
  }
}

TEST(Gunzip, DamagedStreamsAreErrors) {
  const std::string good = gzip(std::string(100000, 'a') + "tail");
  std::string flipped = good;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC trailer
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"no trailer", good.substr(0, good.size() - 4)},
      {"bad checksum", flipped},
      {"not gzip", "plain text, not compressed"},
      {"bytes after the end", good + "x"},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(gunzip(in).has_value());
  }
}

}  // namespace
}  // namespace vc::testing
