/*
 * Runs the key store against a real temporary folder and checks file names, contents, permission
 * bits and errors, then checks how Secret shows and scrubs a key. The fixture opens a new store
 * for each test, and the helpers read, write and age files behind the store's back to stage states
 * that put would not produce. Some tests change the process's umask or fork a child, so the order
 * of their steps matters.
 */
#include "ai/keystore/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/testing.h"

namespace vc::ai {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// A file that cannot be opened reads as an empty string, so callers compare against the full
// expected content.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sets a file's modification time to age before now.
void age(const std::string& path, Time now, Duration how_old) {
  // Works in whole seconds, which is enough for the ages of minutes and hours used here.
  const int64_t t = now.unix() - std::chrono::duration_cast<std::chrono::seconds>(how_old).count();
  const timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// Hidden names are listed too, so a left-over temporary file shows up; sorting makes the result
// independent of directory order.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent "data" is not made beforehand by the fixture, so this also exercises the creation
    // of missing parents.
    auto s = KeyStore::open(dir_.file("data/ai-keys"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }
  testing::TempDir dir_;
  std::unique_ptr<KeyStore> store_;
};

TEST_F(KeyStoreTest, OpenMakesAnOwnerOnlyFolderWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the 0700 seen below must come from the store
  // itself. The old mask is put back before the first ASSERT, which would leave the function early
  // and skip it.
  const mode_t old = ::umask(0);
  auto s = KeyStore::open(dir_.file("other/ai-keys"));
  ::umask(old);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(mode_of(dir_.file("other/ai-keys")), 0700u);
  EXPECT_EQ(mode_of(store_->folder()), 0700u);
}

TEST_F(KeyStoreTest, PutWritesOneOwnerOnlyFileThatGetReads) {
  const mode_t old = ::umask(0);
  // The blanks and the newline around the key are trimmed by Secret, so neither the file nor get
  // shows them.
  auto id = store_->put(Secret("  sk-test-0123456789abcd\n"));
  ::umask(old);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(KeyStore::valid_id(*id)) << *id;
  EXPECT_EQ(names(store_->folder()), std::vector<std::string>{*id + ".json"});
  const std::string file = store_->folder() + "/" + *id + ".json";
  EXPECT_EQ(read(file), R"({"v":1,"key":"sk-test-0123456789abcd"})");
  EXPECT_EQ(mode_of(file), 0600u);
  auto key = store_->get(*id);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->value(), "sk-test-0123456789abcd");
  auto other = store_->put(Secret("sk-two"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *id);

  // Three spaces trim to nothing; the refusal comes before any file is made, so the folder still
  // holds two.
  auto empty = store_->put(Secret("   "));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "keystore: no key");
  EXPECT_EQ(names(store_->folder()).size(), 2u);
}

TEST_F(KeyStoreTest, GetGivesOneErrorForEveryCause) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  // Well formed apart from its version, so only the check of v can refuse it.
  write(store_->folder() + "/" + good + ".json", R"({"v":2,"key":"k"})");
  const std::string empty = "fedcba9876543210fedcba9876543210";
  write(store_->folder() + "/" + empty + ".json", R"({"v":1,"key":""})");
  const std::string broken = "00000000000000000000000000000000";
  write(store_->folder() + "/" + broken + ".json", "{");
  // A path in the id would read outside the folder if it reached the file
  // system; the pattern stops it first.
  write(dir_.file("data/secret.json"), R"({"v":1,"key":"outside"})");
  // In order: wrong version, empty key, broken JSON, upper-case digits, 31 characters, a path, and
  // a valid id without a file. The caller must not be able to tell them apart.
  const std::string ids[] = {good,
                             empty,
                             broken,
                             "0123456789ABCDEF0123456789ABCDEF",
                             good.substr(1),
                             "../secret",
                             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto k = store_->get(id);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message(), "keystore: key unavailable");
    EXPECT_TRUE(k.error().is(kErrKeyUnavailable));
  }
}

TEST_F(KeyStoreTest, RemoveIgnoresBadIdsAndMissingFiles) {
  auto id = store_->put(Secret("sk-remove-me"));
  ASSERT_TRUE(id.has_value());
  // From the folder data/ai-keys, the id "../keep" plus ".json" would name exactly this file.
  write(dir_.file("data/keep.json"), "x");
  for (std::string_view bad : {"../keep", "", "not-an-id"}) EXPECT_TRUE(store_->remove(bad));
  EXPECT_TRUE(fs::exists(dir_.file("data/keep.json")));
  EXPECT_TRUE(store_->remove(*id));
  EXPECT_TRUE(store_->remove(*id)) << "a second removal";
  EXPECT_TRUE(names(store_->folder()).empty());
}

TEST_F(KeyStoreTest, ReconcileDeletesOnlyOldUnnamedKeysAndTemporaries) {
  const Time now = Time::from_unix(2'000'000'000);
  // The fields after the name are its age, whether a record names it, whether it is a directory,
  // and whether reconcile should delete it.
  struct Entry {
    std::string name;
    Duration old;
    bool named;
    bool folder;
    bool deleted;
  };
  const std::string a = std::string(32, 'a'), b = std::string(32, 'b'), c = std::string(32, 'c');
  const std::string d = std::string(32, 'd');
  const Entry entries[] = {
      {a + ".json", hours(2), false, false, true},
      {b + ".json", minutes(30), false, false, false},
      {c + ".json", hours(50), true, false, false},
      {"." + d + ".tmp", hours(2), false, false, true},
      {"." + d + "x.tmp", minutes(10), false, false, false},
      {"notes.txt", hours(50), false, false, false},
      {"AAAA.json", hours(50), false, false, false},
      {".stale.tmp", hours(50), false, true, false},
  };
  std::set<std::string> named;
  for (const auto& e : entries) {
    const std::string p = store_->folder() + "/" + e.name;
    if (e.folder)
      fs::create_directory(p);
    else
      write(p, "{}");
    // Ageing comes after creation, since writing the file sets its time anew.
    age(p, now, e.old);
    if (e.named) named.insert(e.name.substr(0, 32));
  }
  auto n = store_->reconcile(named, hours(1), now);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Only the unnamed key and the temporary file that are two hours old go. The others are too
  // young, named, of a foreign name or, like .stale.tmp, a directory.
  EXPECT_EQ(*n, 2);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(store_->folder() + "/" + e.name), !e.deleted);
  }
}

TEST_F(KeyStoreTest, FailedPutLeavesNoTemporaryFile) {
  // A folder the process cannot write: run as an ordinary user in a child,
  // since root writes anywhere.
  const std::string ro = dir_.file("ro");
  fs::create_directory(ro);
  auto s = KeyStore::open(ro);
  ASSERT_TRUE(s.has_value());
  // The child will run as user 65534, so that user must own the folder for the owner bits of 0500
  // to be what refuses the write.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(ro.c_str(), 65534, 65534), 0);
  }
  // Done after open, which needs to set up the folder first and narrows its mode itself.
  ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
  // Lets the child's changed user pass through the parent directory to reach ro.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because a process that has given up root can no longer change
    // it. Exit code 3 means the switch failed, 1 that the put succeeded, and 0 the expected
    // failure; _exit keeps the child from running the test program's own exit handlers.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto id = (*s)->put(Secret("sk-never-written"));
    ::_exit(id.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the put must fail";
  EXPECT_TRUE(names(ro).empty());
}

TEST(SecretTest, LastFourOnlyFromTwelveBytesAndScrub) {
  // Eleven bytes show nothing; twelve is the first length that does.
  EXPECT_EQ(Secret("12345678901").last4(), "");
  EXPECT_EQ(Secret("123456789012").last4(), "9012");
  const Secret s("sk-abc");
  EXPECT_EQ(s.scrub("bad key sk-abc, again sk-abc."), "bad key redacted, again redacted.");
  EXPECT_EQ(Secret("").scrub("as is"), "as is");
}

}  // namespace
}  // namespace vc::ai
