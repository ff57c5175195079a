/*
 * Exercises the folder checks and folder browser directly on temporary directories, then drives
 * the library endpoints through the in-process router with a real database behind it. The HTTP
 * tests share one fixture, which signs in an administrator and a limited-capable viewer and keeps
 * their tokens; requests go out as the administrator unless another token is handed over. Tests
 * mix HTTP calls with direct writes to the database, because states such as a failed match or a
 * missing file have to be set up with no scanner or matcher running. Within a test the order of
 * steps matters, since later expectations build on libraries, folders and cached counts left by
 * earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "db/catalogue_test_db.h"
#include "db/conn.h"
#include "events/events.h"
#include "library/folder_paths.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "testing/unprivileged.h"

namespace vc::api {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Parent folders are made as needed, so a test can name a deep path without preparing it. The
// single byte is no real video: what these tests check depends on names and places, not on
// content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The root is the first level, "Show" the second and "Season 1" the third, so a file in "Deeper"
// lies one level too far. The four counted are film.mkv at the root, linked.mkv in "elsewhere" and
// the two episodes.
TEST(CheckPath, CountsVideosThreeLevelsDownAndReports) {
  vc::testing::TempDir tmp;
  const fs::path root = tmp.path();
  touch(root / "Show/Season 1/Show S01E01.mkv");
  touch(root / "Show/Season 1/Show S01E02.mp4");
  touch(root / "Show/Season 1/Deeper/too deep.mkv");  // a fourth level: not counted
  touch(root / "Show/Season 1/.hidden.mkv");
  touch(root / "Show/Season 1/notes.txt");
  touch(root / "film.mkv");
  touch(root / ".dot");
  fs::create_directories(root / "@eaDir");  // the scanner ignores it
  touch(root / "@eaDir/thumb.mkv");
  fs::create_directories(root / "elsewhere");
  touch(root / "elsewhere/linked.mkv");
  fs::create_directory_symlink(root / "elsewhere", root / "zlink");  // never followed

  // The untidy ending must be normalised away: the reported path is the plain root, with neither
  // the dot nor a trailing slash.
  library::PathCheck c = library::check_path(root.string() + "/./");
  EXPECT_EQ(c.path, root.string());
  EXPECT_TRUE(c.exists);
  EXPECT_TRUE(c.readable);
  EXPECT_EQ(c.video_files, 4);  // two episodes, the film and elsewhere's file; not the link's
  // The sample is looser than the count. It names "@eaDir" and the link although no video is
  // counted through either, and leaves out only the dot file. The order is by byte value, so "@"
  // and capitals come before small letters.
  EXPECT_EQ(c.sample,
            (std::vector<std::string>{"@eaDir", "Show", "elsewhere", "film.mkv", "zlink"}));
  EXPECT_FALSE(c.truncated);

  struct Case {
    std::string path;
    bool exists;
  };
  // None of these is a usable folder. The first is there on disk but is a regular file, and the
  // check answers for it just as for a path that leads nowhere.
  const Case cases[] = {
      {(root / "film.mkv").string(), false},
      {(root / "nothing").string(), false},
      {"Show", false},  // relative: never resolved against the working directory
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    library::PathCheck r = library::check_path(k.path);
    EXPECT_EQ(r.exists, k.exists);
    EXPECT_FALSE(r.readable);
    EXPECT_EQ(r.video_files, 0);
  }
}

TEST(CheckPath, StopsAfterAThousandFolders) {
  vc::testing::TempDir tmp;
  const fs::path root = tmp.path();
  // The names run from d0000 to d0998, padded to four digits so that their order by name is also
  // their order by number.
  for (int i = 0; i < 999; ++i) fs::create_directory(root / fmt::format("d{:04}", i));
  // 999 sub-folders and the folder itself make 1000: nothing is left out.
  EXPECT_FALSE(library::check_path(root.string()).truncated);
  // This makes 1000 sub-folders, 1001 folders with the root, which is one above the limit. The
  // name sorts after d0998, so the only video sits exactly in the folder that is not reached; a
  // count of 1 below would mean that the limit or the order had changed.
  touch(root / "d9999/last.mkv");
  const library::PathCheck c = library::check_path(root.string());
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.video_files, 0);  // the 1000th sub-folder, in name order, is the one left out
}

TEST(CheckPath, UnreadableFolderExistsButIsNotReadable) {
  vc::testing::TempDir tmp;
  // The other account creates "locked" inside this directory itself, so it needs rights there
  // before the body below runs.
  vc::testing::give_to_unprivileged(tmp.path());
  const fs::path locked = fs::path(tmp.path()) / "locked";
  // Root opens every folder: the check runs as an account without rights.
  EXPECT_TRUE(vc::testing::as_unprivileged([&] {
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    const library::PathCheck c = library::check_path(locked.string());
    // The rights come back as soon as the result is held, before it is judged, so nothing later
    // meets a folder that cannot be opened.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(c.exists);
    EXPECT_FALSE(c.readable);
  }));
}

// Feeds a hand-written mount table through the root finder. Kept are the disks and the network and
// FUSE mounts whose folder exists; dropped are proc, the tmpfs mounts, the one below /dev, the one
// whose folder is absent and the second mention of "disk".
TEST(FolderRoots, MountsThatHoldMediaThenHome) {
  vc::testing::TempDir tmp;
  const fs::path base = tmp.path();
  // The folder "missing" is deliberately not made here, though the table below mounts a disk on
  // it: a mount point that is not on disk must not be offered.
  for (const char* d : {"disk", "nas", "fuse", "home/me/Videos", "space here"})
    fs::create_directories(base / d);
  const std::string b = base.string();
  // The fields are those of the Linux mount table: device, mount point, type, options and two
  // numbers. A space inside a mount point is written there as the octal escape \040, so
  // "space\040here" has to come back as "space here" to be found on disk.
  const std::string mounts = fmt::format(
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /dev/shm-ish ext4 rw 0 0\n"
      "/dev/sdc1 {0}/disk ext4 rw 0 0\n"
      "server:/export {0}/nas nfs4 rw 0 0\n"
      "sshfs#me@host {0}/fuse fuse.sshfs rw 0 0\n"
      "tmpfs {0}/tmp tmpfs rw 0 0\n"
      "/dev/sdd1 {0}/missing ext4 rw 0 0\n"
      "/dev/sde1 {0}/space\\040here ext4 rw 0 0\n"
      "/dev/sdc1 {0}/disk ext4 rw 0 0\n",
      b);
  const auto roots = library::folder_roots({.mounts = mounts, .home = b + "/home/me"});
  std::vector<std::string> paths;
  for (const auto& r : roots) {
    EXPECT_EQ(r.name, r.path);
    paths.push_back(r.path);
  }
  // Mounts keep the order of the table, with the repeated disk at its first place; the home folder
  // follows, and after it the "Videos" folder inside it.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/", b + "/disk", b + "/nas", b + "/fuse", b + "/space here",
                                      b + "/home/me", b + "/home/me/Videos"}));
}

// Only real, ordinary sub-folders are offered. The dot folder, "@eaDir" and "#recycle" are dropped
// by name, file.mkv because it is no folder, and "link" because it is a symbolic link, even though
// it leads to a folder that is listed.
TEST(BrowseFolders, SubFoldersByNameWithoutCase) {
  vc::testing::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* d : {"b", "A", "c", ".git", "@eaDir", "#recycle"})
    fs::create_directory(root / d);
  touch(root / "file.mkv");
  fs::create_directory_symlink(root / "A", root / "link");
  // Blanks around the typed path and its closing slash are stripped before the folder is read, so
  // the result carries the bare root and its proper parent.
  const library::BrowseResult r = library::browse_folders("  " + root.string() + "/ ", {});
  EXPECT_EQ(r.path, root.string());
  EXPECT_EQ(r.parent, root.parent_path().string());
  std::vector<std::string> names;
  for (const auto& e : r.entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, (root / e.name).string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));

  // A relative path or an absent folder gives a listing without entries instead of a failure. The
  // parent of "/" is the top level, which lists the roots and not the content of one folder.
  EXPECT_TRUE(library::browse_folders("relative/path", {}).entries.empty());
  EXPECT_TRUE(library::browse_folders((root / "none").string(), {}).entries.empty());
  EXPECT_EQ(library::browse_folders("/", {}).parent, "");
  const library::BrowseResult top = library::browse_folders("", {.mounts = "", .home = ""});
  EXPECT_EQ(top.path, "");
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(top.entries[0].path, "/");
}

// A server frame over the test database, with sign-in, settings and viewer limits in place and the
// scanner and matcher switched off. Scans and matching therefore answer with their refusals, and
// files enter the catalogue only when a test inserts them.
class LibraryRoutes : public testing::ServerDb {
 protected:
  void SetUp() override {
    ServerDb::SetUp();
    service_ = std::make_shared<auth::Service>(*q_, clock_,
                                               auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    store_ = std::make_unique<settings::Store>(*q_);
    limits_ = std::make_unique<access::Service>(*q_, log::Logger(nullptr));
    // The services above have to exist by now: the dependencies take plain pointers to the
    // settings and limits, and to the bus and clock of the fixture, and do not own them.
    Deps d = server_set();
    // No scanner or matcher runs beside the test: the stand-ins of a set
    // that has none.
    d.scanner = scanner_off();
    d.matcher = matcher_off();
    d.auth_service = service_;
    d.auth = std::make_shared<ServiceSignIn>(service_);
    d.bus = &bus_;
    d.clock = &clock_;
    d.settings = store_.get();
    d.access = limits_.get();
    // The home folder is read when the roots are asked for, not now. That is why media_ may still
    // be unset here and get its value further down.
    d.folder_roots = [this] { return library::RootSources{.mounts = "", .home = media_}; };
    frame_ = New(std::move(d));
    admin_ = sign_in("owner", true);
    person_ = sign_in("viewer", false);
    media_ = dir_.path() + "/media";
    fs::create_directories(media_);
  }

  // Goes straight to the authentication service instead of the HTTP sign-in. If the user or the
  // session cannot be made, the token stays empty, and call() then sends the request without any
  // authorization, so later failures show as 401.
  std::string sign_in(std::string_view name, bool admin) {
    auto u = service_->create_user(ctx_, name, "correct horse battery", admin);
    EXPECT_TRUE(u.has_value()) << u.error().message();
    if (!u) return "";
    auto g = service_->create_session(ctx_, u->id, auth::Client{.kind = "device"});
    return g ? g->token : "";
  }

  // Returns the full path without a closing slash. Asking for a folder that is already there is
  // harmless, so tests call it again just to get the path.
  std::string dir(std::string_view rel) {
    const std::string p = media_ + "/" + std::string(rel);
    fs::create_directories(p);
    return p;
  }

  // The token is a pointer so that three cases can be told apart: none given means the
  // administrator, a pointer to a filled string means that person, and a pointer to an empty
  // string means a request from nobody.
  Sent call(std::string method, std::string target, std::string body = "",
            const std::string* token = nullptr) {
    // The body is copied while the other two are moved, because it is looked at once more below to
    // decide on the content type.
    TestRequest r{.method = std::move(method), .target = std::move(target), .body = body};
    const std::string& t = token ? *token : admin_;
    if (!t.empty()) r.headers.push_back({"Authorization", "Bearer " + t});
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(frame_.router->handler(), r);
  }
  Sent create(std::string_view type, std::string_view name, std::string_view path) {
    return call("POST", "/api/libraries",
                json::serialize(json::object{{"type", type}, {"name", name}, {"path", path}}));
  }
  // For libraries that a test needs as its ground. A refusal is reported with the server's answer
  // and gives 0, which callers can assert on before they go on.
  int64_t created(std::string_view type, std::string_view name, std::string_view path) {
    Sent r = create(type, name, path);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json().at("id").to_number<int64_t>() : 0;
  }
  // Falls back to the whole body when there is no "detail" member, so that a failed comparison
  // shows what the server really said.
  static std::string detail(const Sent& r) {
    auto j = r.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : r.body;
  }

  vc::testing::FakeClock clock_;
  std::shared_ptr<auth::Service> service_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<access::Service> limits_;
  events::Bus bus_;
  // Stands after the clock, services and bus on purpose: members are destroyed in reverse order,
  // so the frame goes first, while the objects it points to are still alive.
  Frame frame_;
  std::string admin_, person_, media_;
};

// Two folders clash when their paths are equal, or one lies inside the other, after case and
// Unicode form are evened out. On a file system that tells case apart, the clashing folders really
// exist side by side, so the 409 comes from the comparison of paths and not from the disk.
TEST_F(LibraryRoutes, OverlapIsJudgedWithoutCaseInNfcAndByWholeNames) {
  const std::string movies = dir("lib/Movies");
  ASSERT_NE(created("movie", "Movies \"HD\"", movies), 0);
  // Here the accented letter is one code point, U+00E9. The case table spells the same name as a
  // plain "e" followed by the combining accent U+0301; both have the same NFC form and so count as
  // one folder.
  const std::string cafe = dir("Caf\xc3\xa9");
  ASSERT_NE(created("movie", "Cafe", cafe), 0);
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // The quotes in the library's name must come back escaped inside the quoted name. "MoviesX"
  // guards the comparison by whole names: it begins with the text "Movies" but is not below that
  // folder, so it must pass.
  const Case cases[] = {
      {dir("lib/movies") + "/", 409, "a library already uses that folder"},
      {dir("lib/Movies/Kids"), 409,
       "that folder is inside the \"Movies \\\"HD\\\"\" library (" + movies + ")"},
      {dir("lib"), 409, "that folder holds the \"Movies \\\"HD\\\"\" library (" + movies + ")"},
      {dir("Cafe\xcc\x81"), 409, "a library already uses that folder"},
      {dir("lib/MoviesX"), 201, ""},  // a sibling whose name extends the folder's
      {"films", 422, "path must be absolute"},
      {media_ + "/absent", 422, "folder not found: " + media_ + "/absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Sent r = create("movie", "Other", c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  touch(media_ + "/file.mkv");
  EXPECT_EQ(detail(create("movie", "F", media_ + "/file.mkv")),
            "not a folder: " + media_ + "/file.mkv");
}

// Both requests are valid alone and clash only with each other, so a check made apart from the
// insert could let both through. The rounds use fresh folders, and which of the two wins is left
// to the scheduler.
TEST_F(LibraryRoutes, RacingCreationsOfAFolderAndItsChildNeverBothPass) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Both folders are made before the threads start, so a refusal can only come from the overlap
    // and never from a folder that is not there yet.
    const std::string outer = dir(fmt::format("r{}", round));
    const std::string inner = dir(fmt::format("r{}/a", round));
    Sent a, b;
    std::thread t1([&] { a = create("movie", "Outer", outer); });
    std::thread t2([&] { b = create("movie", "Inner", inner); });
    t1.join();
    t2.join();
    // The comparisons add up as 0 or 1: exactly one 201 and one 409 are allowed, whichever side
    // they fall on. Two refusals would be as wrong as two libraries.
    EXPECT_EQ((a.status == 201) + (b.status == 201), 1) << a.body << " | " << b.body;
    EXPECT_EQ((a.status == 409) + (b.status == 409), 1);
  }
}

TEST_F(LibraryRoutes, UpdateKeepsItsOwnFolderAndDeleteForgetsWholeKeysOnly) {
  const int64_t id = created("movie", "Movies", dir("m"));
  // The path is the library's present folder with a slash added. It must not be taken for a clash
  // with the library itself, and the blanks around the new name are trimmed.
  Sent r = call("PUT", fmt::format("/api/libraries/{}", id),
                json::serialize(json::object{{"name", "  Films  "}, {"path", dir("m") + "/"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("name").as_string(), "Films");

  const int64_t owner = *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'owner'");
  // With an id of 1 the keys are rows.library.1, rows.library.1.styles, rows.library.12 and
  // rows.library.12.styles. The last two belong to a different library, yet a deletion by bare
  // prefix would take them as well.
  for (const std::string& key :
       {fmt::format("rows.library.{}", id), fmt::format("rows.library.{}.styles", id),
        fmt::format("rows.library.{}2", id), fmt::format("rows.library.{}2.styles", id)}) {
    ASSERT_TRUE(q_->upsert_user_preference(ctx_, owner, key, "[]"));
  }
  ASSERT_TRUE(store_->set(ctx_, fmt::format("rows.default.library.{}", id), "[]"));
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_lists (owner_id, name, screen, source_kind, media_type) "
                       "VALUES (?, 'a', ?, 'custom', 'all'), (?, 'b', ?, 'custom', 'all')",
                       owner, fmt::format("library-{}", id), owner,
                       fmt::format("library-{}2", id)));
  // Deleting the library has to clear the viewers' layouts, the household default and the places
  // of its lists together; the queries below look at each of these stores.
  EXPECT_EQ(call("DELETE", fmt::format("/api/libraries/{}", id)).status, 204);
  EXPECT_EQ(call("GET", fmt::format("/api/libraries/{}", id)).status, 404);
  EXPECT_EQ(*q_->query_one<std::string>(
                ctx_,
                "SELECT group_concat(key, ' ') FROM (SELECT key FROM user_preferences "
                "ORDER BY key)"),
            fmt::format("rows.library.{0}2 rows.library.{0}2.styles", id));
  EXPECT_EQ(*store_->get(ctx_, fmt::format("rows.default.library.{}", id), "gone"), "gone");
  // A list shown on the deleted library's screen is kept and moves to "home", while the list of
  // the library with the longer number stays where it was. Ordering by name puts list a before
  // list b.
  EXPECT_EQ(*q_->query_one<std::string>(
                ctx_,
                "SELECT group_concat(screen, ' ') FROM (SELECT screen FROM media_lists "
                "ORDER BY name)"),
            fmt::format("home library-{}2", id));
}

TEST_F(LibraryRoutes, AdminOnlyBeforeAnythingIsRead) {
  const std::string none;
  struct Case {
    std::string method, target, body;
    const std::string* token;
    int status;
  };
  const std::string browse = "/api/settings/browse?path=" + media_;
  const std::string check = json::serialize(json::object{{"path", media_}});
  // No library exists in this test, so the viewer's scan of library 1 would be a 404 if the
  // library were looked up first; 403 proves that the rights are checked before. Without a token
  // the answer is 401, with a viewer's token 403.
  const Case cases[] = {
      {"GET", browse, "", &none, 401},
      {"GET", browse, "", &person_, 403},
      {"POST", "/api/settings/check-path", check, &person_, 403},
      {"POST", "/api/libraries", R"({"type":"movie","name":"x","path":"/"})", &person_, 403},
      {"POST", "/api/libraries/1/scan", "", &person_, 403},
      {"GET", browse, "", &admin_, 200},
      {"POST", "/api/settings/check-path", check, &admin_, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(c.method, c.target, c.body, c.token).status, c.status);
  }
  Sent roots = call("GET", "/api/settings/browse");
  ASSERT_EQ(roots.status, 200);
  EXPECT_EQ(roots.json().at("entries").as_array().size(), 2u);  // "/" and the home folder
}

TEST_F(LibraryRoutes, CountsAndFolderCounts) {
  const int64_t lib = created("movie", "Movies", dir("a"));
  ASSERT_EQ(call("POST", fmt::format("/api/libraries/{}/folders", lib),
                 json::serialize(json::object{{"path", dir("a/inner")}}))
                .status,
            409);  // inside its own first folder
  const std::string b = dir("b");
  Sent added = call("POST", fmt::format("/api/libraries/{}/folders", lib),
                    json::serialize(json::object{{"path", b}}));
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json().at("folders").as_array().back().at("path").as_string(), b);
  const int64_t empty = created("tv", "Shows", dir("tv"));

  // Six files, one for each way of being counted. The file count is 4: plain, ignored, failed and
  // outside. The missing one has a count of its own, and the trailer is in none of the counts.
  // Only the failed file is unmatched, since an ignored one is neither unmatched nor pending.
  const auto plain = file(lib, media_ + "/a/one.mkv");
  const auto ignored = file(lib, media_ + "/b/two.mkv");
  const auto failed = file(lib, media_ + "/b/three.mkv");
  const auto outside = file(lib, "/elsewhere/four.mkv");
  const auto gone = file(lib, media_ + "/a/five.mkv");
  const auto trailer = file(lib, media_ + "/b/trailer.mkv");
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_ignored = 1 WHERE id = ?", ignored.id));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET match_status = 'failed' WHERE id = ?", failed.id));
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched' WHERE id IN (?, ?)",
                       plain.id, outside.id));
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", trailer.id));
  set_missing(gone.id);

  Sent r = call("GET", "/api/libraries?folderCounts=true");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value listed = r.json();
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  const auto& m = items[0].as_object();
  EXPECT_EQ(m.at("fileCount").to_number<int64_t>(), 4);
  EXPECT_EQ(m.at("missingCount").to_number<int64_t>(), 1);
  EXPECT_EQ(m.at("pendingCount").to_number<int64_t>(), 0);
  EXPECT_EQ(m.at("unmatchedCount").to_number<int64_t>(), 1);
  EXPECT_EQ(m.at("watch").at("state").as_string(), "off");
  EXPECT_FALSE(m.contains("scan"));
  const auto& folders = m.at("folders").as_array();
  ASSERT_EQ(folders.size(), 2u);
  // A file that lies below none of the library's folders is counted with the first, so the folder
  // counts still add up to the library's: 2 and 2 make 4.
  EXPECT_EQ(folders[0].at("fileCount").to_number<int64_t>(), 2);  // one.mkv and the outsider
  EXPECT_EQ(folders[1].at("fileCount").to_number<int64_t>(), 2);
  const auto& s = items[1].as_object();
  EXPECT_EQ(s.at("fileCount").to_number<int64_t>(), 0);
  // A folder without files carries a count of 0; the member is not left out.
  EXPECT_EQ(s.at("folders").as_array()[0].at("fileCount").to_number<int64_t>(), 0);

  Sent one = call("GET", fmt::format("/api/libraries/{}?folderCounts=true", lib));
  ASSERT_EQ(one.status, 200);
  const json::value got = one.json();
  // Folder counts belong to the list alone: the answer for a single library ignores the parameter.
  EXPECT_FALSE(got.at("folders").as_array()[0].as_object().contains("fileCount"));
  const Sent scan = call("POST", fmt::format("/api/libraries/{}/scan", empty));
  EXPECT_EQ(scan.status, 503);
  EXPECT_EQ(detail(scan), "scanner not running");
  EXPECT_EQ(detail(call("POST", fmt::format("/api/libraries/{}/match?rematch=true", empty))),
            "TMDB API key not configured");
  // The library is looked up before the scanner is asked, so an unknown one is 404 even while
  // scans as such are refused with 503.
  EXPECT_EQ(call("POST", "/api/libraries/999/scan").status, 404);
}

// Counting passes over every file's index entries once and keeps the result:
// no connection is left holding those pages, which at a large catalogue are
// megabytes the next request never reads.
TEST_F(LibraryRoutes, CountingAManyFileLibraryLeavesNoFullPageCacheBehind) {
  const int64_t lib = created("movie", "Movies", dir("a"));
  file(lib, media_ + "/a/0.mkv");
  // Each of the 40000 copies of the one seed row gets its number appended to the path, which keeps
  // the paths distinct. With the seed that makes the 40001 files expected below.
  ASSERT_TRUE(q_->exec(ctx_,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "40000) INSERT INTO media_files (library_id, path, size, mtime, "
                       "last_seen_at, added_at) SELECT library_id, path || '.' || i, size, mtime, "
                       "last_seen_at, added_at FROM media_files, n"));
  // The insert left its connection holding its idle share of pages. The
  // counts usually run on that same connection and cut it to the lean
  // cache, but a start-up task of the server still reading beside the test
  // (a slow machine's) can hold it meanwhile, and it would come back full
  // of the insert's pages, not the counts'. Every idle connection starts
  // lean, so one found full below was filled by the counts.
  constexpr int64_t kLean = db::Conn::kLeanPageCacheBytes;
  {
    // The leases are held until the block ends, otherwise the pool could hand out the same
    // connection again and again. They must be back before the request, which needs a connection
    // itself.
    std::vector<db::Lease> trimmed;
    while (pool_->idle_count() > 0) {
      auto lease = pool_->checkout(ctx_);
      ASSERT_TRUE(lease.has_value());
      ASSERT_TRUE(lease->conn()->limit_page_cache(db::Conn::kLeanPageCacheKiB));
      ASSERT_LE(lease->conn()->page_cache_bytes(), kLean);
      trimmed.push_back(std::move(*lease));
    }
  }
  Sent r = call("GET", "/api/libraries");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("items").as_array()[0].at("fileCount").to_number<int64_t>(), 40001);

  // Read with the whole cache, the counts leave about a megabyte of pages
  // on the connection that ran them (its idle share); read lean, at most
  // the lean cache's.
  std::vector<db::Lease> idle;
  while (pool_->idle_count() > 0) {
    auto lease = pool_->checkout(ctx_);
    ASSERT_TRUE(lease.has_value());
    // The bound is twice the lean size, which leaves some slack but stays far below the megabyte
    // that a full read would leave.
    EXPECT_LE(lease->conn()->page_cache_bytes(), 2 * kLean);
    idle.push_back(std::move(*lease));
  }
  // Without at least one idle connection the loop above would have checked nothing and the test
  // would pass for no reason.
  EXPECT_FALSE(idle.empty());
}

// The files the recorder wrote are not files nothing matched: a TV library
// with a show, a loose file and recordings (linked to their files or naming
// only their paths; unmatched, failed or still pending, as a recording stays
// on a server without a TMDB key) counts the loose file alone as unmatched
// and none as pending, and its Unmatched screen lists the loose file alone,
// for a person without limits and for a limited one alike.
TEST_F(LibraryRoutes, UnmatchedCountAndScreenLeaveOutTheRecordings) {
  const std::string tv = dir("tv");
  const int64_t lib = created("tv", "Shows", tv);
  const db::Show s = show(lib, 301, "Only Show");
  const auto episode_file = file(lib, tv + "/Only Show/s01e01.mkv");
  link_episode(episode(season(s.id, 1), 1).id, episode_file.id);
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET match_status = 'matched' WHERE id = ?",
                       episode_file.id));
  const auto loose = file(lib, tv + "/Loose/Something.mkv");
  ASSERT_TRUE(
      q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", loose.id));
  struct Recorded {
    std::string path;
    std::string status;
    bool linked;
  };
  const Recorded recorded[] = {
      {tv + "/Evening News/Evening News 2026-03-01.ts", "unmatched", true},
      {tv + "/A Film (1999)/A Film (1999).ts", "failed", false},
      {tv + "/Evening News/Evening News 2026-03-02.ts", "pending", true},
      {tv + "/Late Film (2001)/Late Film (2001).ts", "pending", false},
  };
  // Each recording gets a row among the media files as well, so it would be counted if it were not
  // recognised. The unlinked ones store NULL for the file and can be recognised by their path
  // alone.
  for (size_t i = 0; i < std::size(recorded); ++i) {
    const Recorded& r = recorded[i];
    const int64_t id = file(lib, r.path).id;
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = ? WHERE id = ?", r.status, id));
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO live_tv_recordings (id, source_id, channel_id, number, "
                         "start_at, end_at, priority, state, section, path, media_file_id, data, "
                         "created_at, updated_at) VALUES (?, 's', 'c', '2.1', 1, 2, 0, 'done', "
                         "'done', ?, ?, '{}', 1, 1)",
                         fmt::format("r{}", i), r.path,
                         r.linked ? std::optional<int64_t>(id) : std::nullopt));
  }
  // The viewer may see the library's one folder only, so theirs are counted
  // file by file.
  const int64_t person =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'viewer'");
  const int64_t owner = *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'owner'");
  access::Limits only_tv;
  only_tv.all_folders = false;
  only_tv.folders = {{q_->list_folders(ctx_)->at(0).id, true}};
  ASSERT_TRUE(limits_->save(ctx_, person, owner, only_tv, 0).has_value());

  for (const std::string* token : {&admin_, &person_}) {
    SCOPED_TRACE(token == &admin_ ? "without limits" : "limited");
    for (bool one : {false, true}) {
      SCOPED_TRACE(one ? "getLibrary" : "listLibraries");
      Sent r =
          call("GET", one ? fmt::format("/api/libraries/{}", lib) : "/api/libraries", "", token);
      ASSERT_EQ(r.status, 200) << r.body;
      const json::value doc = r.json();
      const auto& l = one ? doc.as_object() : doc.at("items").as_array().at(0).as_object();
      // The episode's file and the loose one: a recording no title has is
      // not a file of the library.
      EXPECT_EQ(l.at("fileCount").to_number<int64_t>(), 2);
      EXPECT_EQ(l.at("unmatchedCount").to_number<int64_t>(), 1);
      EXPECT_EQ(l.at("pendingCount").to_number<int64_t>(), 0);
    }
    Sent screen = call("GET", fmt::format("/api/libraries/{}/unmatched", lib), "", token);
    ASSERT_EQ(screen.status, 200) << screen.body;
    // The groups are flattened because only the files matter here. Comparing the whole list also
    // catches the loose file being listed twice.
    std::vector<int64_t> listed;
    const json::value groups = screen.json();
    for (const auto& g : groups.at("groups").as_array())
      for (const auto& f : g.at("files").as_array())
        listed.push_back(f.at("id").to_number<int64_t>());
    EXPECT_EQ(listed, std::vector<int64_t>{loose.id}) << screen.body;
  }
}

// A limited person sees a library trimmed to their folders, counted by what
// they may play; the counts are kept until the catalogue or their view
// changes, and a change of either is counted again.
// An unmatched group offers its candidates whole, as the matcher stored
// them: overview, poster and country too, and without the members a
// candidate lacks.
TEST_F(LibraryRoutes, UnmatchedGroupCandidatesKeepEveryStoredMember) {
  const int64_t lib = created("tv", "Shows", dir("tv"));
  const auto f = file(lib, media_ + "/tv/Kestrel Bay/Kestrel.Bay.S01E01.mkv");
  ASSERT_TRUE(q_->exec(
      ctx_, "UPDATE media_files SET match_status = 'unmatched', match_candidates = ? WHERE id = ?",
      std::string(R"([{"tmdbId":71,"title":"Kestrel Bay","year":2019,"overview":"A harbour town.",)"
                  R"("posterPath":"/kb.jpg","score":0.71,"country":"GB"},)"
                  R"({"tmdbId":72,"title":"Kestrel","score":0.4}])"),
      f.id));
  Sent r = call("GET", fmt::format("/api/libraries/{}/unmatched", lib));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value v = r.json();
  const auto& groups = v.at("groups").as_array();
  ASSERT_EQ(groups.size(), 1u) << r.body;
  const auto& candidates = groups[0].at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 2u);
  // Comparing the serialized text checks the order of the members too, and that a member the
  // second candidate lacks is absent and not sent as null.
  EXPECT_EQ(json::serialize(candidates[0]),
            R"({"tmdbId":71,"title":"Kestrel Bay","year":2019,"overview":"A harbour town.",)"
            R"("posterPath":"/kb.jpg","score":0.71,"country":"GB"})");
  EXPECT_EQ(json::serialize(candidates[1]), R"({"tmdbId":72,"title":"Kestrel","score":0.4})");
}

TEST_F(LibraryRoutes, ALimitedPersonsViewIsTrimmedAndCountedByTheirView) {
  const std::string a = dir("a"), b = dir("b");
  const int64_t lib = created("movie", "Movies", a);
  ASSERT_EQ(call("POST", fmt::format("/api/libraries/{}/folders", lib),
                 json::serialize(json::object{{"path", b}}))
                .status,
            201);
  int64_t n = 0;
  // Each film is linked to a title of its own, so the counts never depend on two files sharing one
  // title.
  auto film = [&](const std::string& path) {
    const auto f = file(lib, path);
    link_movie(f.id, movie(lib, 100 + ++n, fmt::format("Film {}", n)).id);
    return f;
  };
  film(a + "/one.mkv");
  film(b + "/two.mkv");
  const auto three = film(b + "/three.mkv");
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE libraries SET last_scan_error = 'disk gone', "
                       "last_scan_error_at = '2026-01-01T00:00:00.000Z' WHERE id = ?",
                       lib));
  const auto folders = *q_->list_folders(ctx_);
  ASSERT_EQ(folders.size(), 2u);
  const int64_t person =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'viewer'");
  const int64_t owner = *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'owner'");
  access::Limits only_b;
  only_b.all_folders = false;
  // Folder b was added second, and the test relies on the list giving it in that place. With one
  // film in a and two in b, the viewer should see 2 files where the administrator sees 3.
  only_b.folders = {{folders[1].id, true}};
  ASSERT_TRUE(limits_->save(ctx_, person, owner, only_b, 0).has_value());

  struct Seen {
    std::vector<std::string> folders;
    std::string path;
    int64_t file_count = 0;
    std::vector<int64_t> folder_counts;
    bool scan_error = false;
  };
  // Reads either endpoint into the same shape, so both can be held to the same expectations.
  // Folder counts stay empty for the single library, as only the list sends them.
  auto seen = [&](const std::string& token, bool one) {
    Sent r = one ? call("GET", fmt::format("/api/libraries/{}", lib), "", &token)
                 : call("GET", "/api/libraries?folderCounts=true", "", &token);
    EXPECT_EQ(r.status, 200) << r.body;
    Seen out;
    if (r.status != 200) return out;
    const json::value doc = r.json();
    const auto& l = one ? doc.as_object() : doc.at("items").as_array().at(0).as_object();
    out.path = std::string(l.at("path").as_string());
    out.file_count = l.at("fileCount").to_number<int64_t>();
    out.scan_error = l.contains("lastScanError");
    for (const auto& f : l.at("folders").as_array()) {
      out.folders.push_back(std::string(f.at("path").as_string()));
      if (f.as_object().contains("fileCount"))
        out.folder_counts.push_back(f.at("fileCount").to_number<int64_t>());
    }
    return out;
  };

  for (bool one : {false, true}) {
    SCOPED_TRACE(one ? "getLibrary" : "listLibraries");
    const Seen limited = seen(person_, one);
    EXPECT_EQ(limited.folders, std::vector<std::string>{b});
    EXPECT_EQ(limited.path, b);
    EXPECT_EQ(limited.file_count, 2);
    EXPECT_EQ(limited.folder_counts, one ? std::vector<int64_t>{} : std::vector<int64_t>{2});
    // The error of the last scan concerns the whole library, so it is shown to the administrator
    // but withheld from the limited viewer.
    EXPECT_FALSE(limited.scan_error);
    const Seen whole = seen(admin_, one);
    EXPECT_EQ(whole.folders, (std::vector<std::string>{a, b}));
    EXPECT_EQ(whole.path, a);
    EXPECT_EQ(whole.file_count, 3);
    EXPECT_TRUE(whole.scan_error);
  }

  // Without the version raised, the person's counts are the kept ones.
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER media_files_counts_au"));
  // With the trigger gone, this change no longer raises the counts' version. The kept answer of 2
  // is therefore still given, and raising the version by hand brings the count down to 1, the film
  // two.mkv.
  set_missing(three.id);
  EXPECT_EQ(seen(person_, false).file_count, 2) << "kept while the version stays";
  ASSERT_TRUE(q_->exec(
      ctx_, "UPDATE change_versions SET version = version + 1 WHERE name = 'library_counts'"));
  Seen after = seen(person_, false);
  EXPECT_EQ(after.file_count, 1);
  EXPECT_EQ(after.folder_counts, std::vector<int64_t>{1});

  // A new view of the person is counted again at the same version.
  access::Limits both = only_b;
  // The version is untouched from here on, so only the changed limits can cause a new count.
  // Counts kept by version alone would still say 1; the right answer is 2, one film in each
  // folder, as three.mkv is missing.
  both.folders[folders[0].id] = true;
  ASSERT_TRUE(limits_->save(ctx_, person, owner, both, 1).has_value());
  after = seen(person_, false);
  EXPECT_EQ(after.folders, (std::vector<std::string>{a, b}));
  EXPECT_EQ(after.file_count, 2);
  EXPECT_EQ(after.folder_counts, (std::vector<int64_t>{1, 1}));
}

TEST_F(LibraryRoutes, FolderRemovalAndMoves) {
  const int64_t target = created("movie", "Target", dir("t"));
  const int64_t source = created("movie", "Source", dir("s1"));
  ASSERT_EQ(call("POST", fmt::format("/api/libraries/{}/folders", source),
                 json::serialize(json::object{{"path", dir("s2")}}))
                .status,
            201);
  const int64_t t1 =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM library_folders WHERE library_id = ?", target);
  const int64_t s1 = *q_->query_one<int64_t>(ctx_, "SELECT id FROM library_folders WHERE path = ?",
                                             media_ + "/s1");
  const int64_t s2 = *q_->query_one<int64_t>(ctx_, "SELECT id FROM library_folders WHERE path = ?",
                                             media_ + "/s2");
  const auto m = movie(source, 5, "Five");
  link_movie(file(source, media_ + "/s2/Five/five.mkv").id, m.id);

  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  };
  // These requests are all refused and must change nothing, since the move below needs both
  // libraries intact. A folder is looked up within the library in the address, so Source's folder
  // asked for through Target is 404, and one unknown folder among several refuses the whole move.
  const Case cases[] = {
      {"GET", fmt::format("/api/libraries/{}/folders/{}/removal", target, t1), 409,
       "this is the library's only folder; remove the library instead"},
      {"DELETE", fmt::format("/api/libraries/{}/folders/{}", target, t1), 409,
       "this is the library's only folder; remove the library instead"},
      {"GET", fmt::format("/api/libraries/{}/folders/{}/removal", target, s1), 404,
       "folder not found"},
      {"GET", fmt::format("/api/libraries/{}/folders/move?folders={}", target, s1), 409,
       media_ + "/s1 can't be moved on its own: Source has other folders, and a title with "
                "files in both would have to be split. Move all of its folders together."},
      {"GET", fmt::format("/api/libraries/{}/folders/move?folders={},999", target, s1), 404,
       "folder or library not found"},
      {"GET", fmt::format("/api/libraries/{}/folders/move?folders={}", target, t1), 409,
       "the folder is already in that library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Sent r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(detail(r), c.detail);
  }
  Sent removal = call("GET", fmt::format("/api/libraries/{}/folders/{}/removal", source, s2));
  ASSERT_EQ(removal.status, 200) << removal.body;
  EXPECT_EQ(removal.json().at("files").to_number<int64_t>(), 1);
  EXPECT_EQ(removal.json().at("titles").to_number<int64_t>(), 1);

  const int64_t owner = *q_->query_one<int64_t>(ctx_, "SELECT id FROM users WHERE name = 'owner'");
  ASSERT_TRUE(
      q_->upsert_user_preference(ctx_, owner, fmt::format("rows.library.{}", source), "[]"));
  // Subscribed only now, so that the events of the libraries and folders created above are not in
  // the queue that is read after the move.
  auto sub = bus_.subscribe();
  // The plan must be fetched before the move, because afterwards the folders already belong to the
  // target and asking again is a conflict. Its body has to equal the result of the move exactly,
  // so what was announced is what was done.
  Sent plan =
      call("GET", fmt::format("/api/libraries/{}/folders/move?folders={},{}", target, s1, s2));
  ASSERT_EQ(plan.status, 200) << plan.body;
  Sent moved = call("POST", fmt::format("/api/libraries/{}/folders/move", target),
                    json::serialize(json::object{{"folders", json::array{s1, s2}}}));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, plan.body);
  // The one layout is the owner's preference stored for Source. Source loses both its folders and
  // is therefore removed, and no preference may remain under its old key.
  EXPECT_EQ(moved.json().at("layouts").to_number<int64_t>(), 1);
  EXPECT_EQ(moved.json().at("removed").as_array()[0].at("id").to_number<int64_t>(), source);
  EXPECT_EQ(*q_->count_user_preferences_by_key(ctx_, fmt::format("rows.library.{}", source)), 0);
  std::vector<int64_t> changed;
  while (auto e = sub.try_next()) {
    if (e->type == events::kLibraryChanged)
      changed.push_back(e->data->at("libraryId").to_number<int64_t>());
  }
  // One event, naming the target. Source gets none of its own, neither for losing its folders nor
  // for being removed.
  EXPECT_EQ(changed, std::vector<int64_t>{target});
  EXPECT_EQ(call("GET", fmt::format("/api/libraries/{}", source)).status, 404);
}

}  // namespace
}  // namespace vc::api
