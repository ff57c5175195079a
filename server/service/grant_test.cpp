/*
 * Checks on a real directory tree that grant, grant_all and revoke add and remove one account's
 * ACL entries. The fixture builds a library with a nested folder, a file and a link to a sibling
 * folder, and skips the tests where ACLs can't be set. The tests then read the entries back
 * through libacl, so they compare what the file system holds and not only what the calls report.
 */
#include "service/grant.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kAccountUid = 65534;

// The account's entry as "rwx" letters ("" when it has none).
std::string entry(const std::string& path, acl_type_t type) {
  // An ACL that can't be read gives "?", so a failed read can't pass for the "" that means no
  // entry.
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return "?";
  std::string out;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag != ACL_USER) continue;
    // libacl allocates the qualifier it returns, so it is freed on each round, before the uid
    // comparison can skip the entry.
    auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
    const bool match = q && *q == kAccountUid;
    acl_free(q);
    if (!match) continue;
    acl_permset_t p;
    acl_get_permset(e, &p);
    // These are the entry's own bits, not cut down by the ACL mask; a mask that blocks them has to
    // be checked separately.
    out = std::string(acl_get_perm(p, ACL_READ) ? "r" : "-") +
          (acl_get_perm(p, ACL_WRITE) ? "w" : "-") + (acl_get_perm(p, ACL_EXECUTE) ? "x" : "-");
  }
  acl_free(acl);
  return out;
}

class ServiceGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dir_.path() + "/library";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(lib_ + "/Show/Season 1");
    fs::create_directories(outside_);
    ASSERT_TRUE(io::write_file_atomic(lib_ + "/Show/Season 1/e1.mkv", "x", 0600));
    ASSERT_TRUE(io::write_file_atomic(outside_ + "/secret", "s", 0600));
    fs::create_symlink(outside_, lib_ + "/Show/link");
    // A folder the file system gives no ACLs is no fault of ours.
    acl_t probe = acl_get_file(lib_.c_str(), ACL_TYPE_ACCESS);
    // Writing back the ACL just read changes nothing but shows whether the file system accepts
    // ACLs at all.
    const bool works = probe && acl_set_file(lib_.c_str(), ACL_TYPE_ACCESS, probe) == 0;
    if (probe) acl_free(probe);
    if (!works) GTEST_SKIP() << "no ACL support under " << dir_.path();
  }
  testing::TempDir dir_;
  std::string lib_, outside_;
};

TEST_F(ServiceGrant, ReadAndWriteReachEverythingInsideAndNothingALinkPointsTo) {
  struct Case {
    bool write;
    std::string folder, file, deflt;
  };
  // Write runs second on the same tree, so it also shows that a write grant replaces the read
  // entry left by the first round. Files get no "x" in either case, folders do.
  for (const Case& c : {Case{false, "r-x", "r--", "r-x"}, Case{true, "rwx", "rw-", "rwx"}}) {
    SCOPED_TRACE(c.write ? "write" : "read");
    ASSERT_TRUE(grant(lib_, c.write, kAccountUid));
    EXPECT_EQ(entry(lib_, ACL_TYPE_ACCESS), c.folder);
    EXPECT_EQ(entry(lib_ + "/Show/Season 1", ACL_TYPE_ACCESS), c.folder);
    EXPECT_EQ(entry(lib_ + "/Show/Season 1", ACL_TYPE_DEFAULT), c.deflt);
    EXPECT_EQ(entry(lib_ + "/Show/Season 1/e1.mkv", ACL_TYPE_ACCESS), c.file);
    EXPECT_EQ(entry(outside_, ACL_TYPE_ACCESS), "");
    EXPECT_EQ(entry(outside_ + "/secret", ACL_TYPE_ACCESS), "");
    // The mask lets the entry through: the file's group bits show it.
    struct stat st {};
    ASSERT_EQ(::stat((lib_ + "/Show/Season 1/e1.mkv").c_str(), &st), 0);
    // With a mask present, the group bits from stat show the mask, so 0040 means that the mask
    // allows reading. The file was made with 0600, so the bit was not there before the grant.
    EXPECT_NE(st.st_mode & 0040, 0u);
  }
  ASSERT_TRUE(revoke(lib_, kAccountUid));
  EXPECT_EQ(entry(lib_, ACL_TYPE_ACCESS), "");
  EXPECT_EQ(entry(lib_ + "/Show/Season 1", ACL_TYPE_DEFAULT), "");
  EXPECT_EQ(entry(lib_ + "/Show/Season 1/e1.mkv", ACL_TYPE_ACCESS), "");
}

TEST_F(ServiceGrant, EveryFolderIsTriedAndAMissingOneIsReportedNotMade) {
  const std::string missing = dir_.path() + "/missing";
  // The missing folder comes first, so the entries found on the later folders show that one
  // failure doesn't end the run.
  auto st = grant_all({missing, lib_}, {lib_ + "/Show"}, kAccountUid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(missing + ": "), 0u) << st.error().message();
  EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(entry(lib_, ACL_TYPE_ACCESS), "r-x");
  EXPECT_EQ(entry(lib_ + "/Show", ACL_TYPE_ACCESS), "rwx");
  auto none = grant_all({}, {}, kAccountUid);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "-service grant needs -path or -write");
  // Here the link is the folder asked for, not something met inside one: the call has to fail and
  // leave the link's target without an entry.
  auto linked = grant(lib_ + "/Show/link", false, kAccountUid);
  ASSERT_FALSE(linked);
  EXPECT_EQ(entry(outside_, ACL_TYPE_ACCESS), "");
}

}  // namespace
}  // namespace vc::service
