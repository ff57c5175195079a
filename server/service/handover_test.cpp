/*
 * Pins down the JSON text, the wording, the path rules and the copying of the service's handover
 * code, using temporary folders. The codecs are compared with exact strings in both directions, as
 * another process reads these files. The copy and prepare tests build a small data folder first;
 * prepare gets a shell script in place of the server, so its output and exit status can be chosen
 * for each case.
 */
#include "service/handover.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceHandover, FilesAreCompactEscapedAndReadWithoutCase) {
  struct Case {
    std::string name;
    Progress p;
    std::string want;
  };
  // The first case shows that default fields are left out, the second fixes the order of the keys
  // and the escapes. ok is false in both and so doesn't appear.
  const Case cases[] = {
      {"stage alone", {.stage = "stopping"}, R"({"stage":"stopping"})"},
      {"finished badly",
       {.stage = "copying",
        .done = {"stopping"},
        .bytes = 5,
        .total = 9,
        .finished = true,
        .message = "Tom & Jerry <3>",
        .reference = "copy the data, error 13 · 5 Mar 2025, 4:07 PM",
        .port = 27587,
        .rolled_back = true},
       R"({"stage":"copying","done":["stopping"],"bytes":5,"total":9,"finished":true,)"
       R"("message":"Tom \u0026 Jerry \u003c3\u003e","reference":"copy the data, error 13 · 5 Mar 2025, 4:07 PM",)"
       R"("port":27587,"rolledBack":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_progress(c.p), c.want);
    // The expected text is decoded, not the encoder's output, so a mistake shared by both
    // directions would still show.
    EXPECT_EQ(decode_progress(c.want), c.p);
  }
  // port and bytes are written even when 0, and folders that were never filled appear as null;
  // empty from and drives leave no key.
  EXPECT_EQ(encode_prep({.port = 27587}), R"({"port":27587,"bytes":0,"folders":null})");
  const Prep read = decode_prep(
      R"({"FROM":"/home/ada/.local/share/vellumcast","Port":27600,"bytes":12,"Folders":[)"
      R"({"Path":"/srv/films","library":"Films","WRITE":true}],"extra":1})");
  EXPECT_EQ(read.from, "/home/ada/.local/share/vellumcast");
  EXPECT_EQ(read.port, 27600);
  ASSERT_TRUE(read.folders);
  EXPECT_EQ(*read.folders, (std::vector<Folder>{{"/srv/films", "Films", true}}));
  EXPECT_EQ(read.local(), *read.folders);
}

TEST(ServiceHandover, ProgressIsReplacedWholeAndNeverThroughALink) {
  testing::TempDir dir;
  // An empty path has to return without trying to write anything.
  write_progress("", {.stage = "x"});
  const std::string file = dir.file("progress.json");
  write_progress(file, {.stage = "copying", .bytes = 3});
  EXPECT_EQ(read_progress(file), (Progress{.stage = "copying", .bytes = 3}));
  // The temporary file was renamed, not copied, so nothing may remain under its name.
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // A link planted at the temporary name is replaced, not written through.
  ASSERT_TRUE(io::write_file_atomic(dir.file("victim"), "untouched"));
  fs::create_symlink(dir.file("victim"), file + ".tmp");
  write_progress(file, {.stage = "done"});
  EXPECT_EQ(read_progress(file).stage, "done");
  EXPECT_EQ(*io::read_file(dir.file("victim")), "untouched");
  // A missing file reads as a default Progress, so a reader may start before the first write.
  EXPECT_EQ(read_progress(dir.file("missing")), Progress{});
}

TEST(ServiceHandover, WordsForDrivesFoldersAndSizes) {
  // c:foo has a letter and a colon but no separator after them, so it names no drive; the network
  // path and the plain one have no colon in second place.
  const std::pair<std::string, std::string> drives[] = {{"c:", "C:"},       {"d:\\Films", "D:"},
                                                        {"e:/x", "E:"},     {"c:foo", ""},
                                                        {"\\\\nas\\x", ""}, {"/srv/films", ""}};
  for (const auto& [in, want] : drives) {
    SCOPED_TRACE(in);
    EXPECT_EQ(drive_letter(in), want);
  }
  const std::pair<std::vector<std::string>, std::string> labels[] = {
      {{}, ""},
      {{"/srv/films/Kids/"}, "Give access to the Kids folder…"},
      {{"/"}, "Give access to the / folder…"},
      {{"/a", "/b", "/c"}, "Give access to 3 folders…"}};
  for (const auto& [in, want] : labels) {
    SCOPED_TRACE(want);
    EXPECT_EQ(access_label(in), want);
  }
  EXPECT_EQ(gb(0), "0.0 GB");
  EXPECT_EQ(gb(1), "less than 0.1 GB");
  EXPECT_EQ(gb(1610612736), "1.5 GB");
  // The first folder reaches nas through its mapped drive, the other two name the host directly in
  // different case. hosts must return one name, and local nothing.
  Prep p{
      .folders = std::vector<Folder>{{"z:\\Films", "F"}, {"\\\\NAS\\a", "A"}, {"\\\\nas\\b", "B"}},
      .drives = {{"Z:", "\\\\nas\\media\\"}}};
  EXPECT_EQ(p.rewrite("z:\\Films"), "\\\\nas\\media\\Films");
  EXPECT_EQ(p.rewrite("z:Films"), "z:Films");
  // rewrite wants a backslash after the drive, although drive_letter accepts a forward slash as
  // well.
  EXPECT_EQ(p.rewrite("z:/Films"), "z:/Films");
  EXPECT_EQ(p.hosts(), (std::vector<std::string>{"nas"}));
  EXPECT_TRUE(p.local().empty());
}

TEST(ServiceHandover, MigrateCopiesTheDataButNotWhatStaysBehind) {
  testing::TempDir dir;
  const std::string from = dir.path() + "/user", to = dir.path() + "/service";
  // Logs appears at the top and again under metadata: only the top one is left out.
  for (const char* d : {"/Logs", "/transcode", "/metadata/Logs", "/metadata/x"})
    fs::create_directories(from + d);
  for (const char* f : {"/vellumcast.db", "/Logs/server.log", "/tray-port", "/transcode/seg.ts",
                        "/metadata/Logs/kept.txt", "/metadata/x/a.jpg"})
    ASSERT_TRUE(io::write_file_atomic(from + f, "1234"));
  fs::create_symlink("/etc/hostname", from + "/metadata/link");
  // Six files of 4 bytes each, of which vellumcast.db, kept.txt and a.jpg count: 3 * 4 = 12. The
  // link adds nothing.
  EXPECT_EQ(data_size(from), 12);
  int64_t copied = 0;
  auto moved = migrate(from, to, nullptr, [&](int64_t n) { copied += n; });
  ASSERT_TRUE(moved) << moved.error().message();
  // The callback amounts add up to what data_size gave, which is what lets a caller show the copy
  // as a share of the total.
  EXPECT_EQ(copied, 12);
  EXPECT_TRUE(fs::exists(to + "/vellumcast.db"));
  EXPECT_TRUE(fs::exists(to + "/metadata/Logs/kept.txt"));
  EXPECT_TRUE(fs::exists(to + "/metadata/x/a.jpg"));
  for (const char* gone : {"/Logs", "/transcode", "/tray-port", "/metadata/link"}) {
    SCOPED_TRACE(gone);
    // symlink_status looks at the name itself; exists on the plain path would follow a copied link
    // and could miss a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to + gone)));
  }
  // Into a folder with a database: refused before anything is copied.
  auto again = migrate(from, to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            to + " already holds a server's data: choose which to keep before switching");
  auto none = migrate(dir.path() + "/empty", dir.path() + "/other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().find("no server data in " + dir.path() + "/empty: "), 0u);
  // The source is checked before the target is made, so a refused move leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(dir.path() + "/other"));
  // Both files are there, and copy_file must refuse the target instead of overwriting it.
  auto exists = copy_file(from + "/vellumcast.db", to + "/vellumcast.db");
  ASSERT_FALSE(exists);
}

TEST(ServiceHandover, PrepareMeasuresTheFolderAndAsksTheServerForItsFolders) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/user";
  fs::create_directories(data);
  // A stand-in for the server's folders command: what it prints, by case.
  auto server = [&](const std::string& body) {
    const std::string file = dir.file("server");
    fs::remove(file);
    EXPECT_TRUE(io::write_file_atomic(file, "#!/bin/sh\n" + body + "\n", 0755));
    return file;
  };
  Prep p;
  ASSERT_TRUE(io::write_file_atomic(data + "/tray-port", " 27600\n"));
  // Nothing to move yet: an empty list, no From.
  ASSERT_TRUE(prepare(data, server("exit 9"), &p));
  // The script would exit with 9, so the success above shows that the server isn't run without a
  // database. The port comes from the file with its space and line end trimmed.
  EXPECT_EQ(p.port, 27600);
  EXPECT_EQ(p.from, "");
  ASSERT_TRUE(p.folders);
  EXPECT_TRUE(p.folders->empty());

  ASSERT_TRUE(io::write_file_atomic(data + "/vellumcast.db", "123456"));
  // The script fails unless its first argument is folders, and it builds the path from the
  // environment variable, so the right answer shows that both reached it.
  const std::string prog = server(
      "[ \"$1\" = folders ] || exit 3\n"
      "echo \"[{\\\"path\\\":\\\"$VELLUMCAST_DATA_DIR/films\\\",\\\"library\\\":\\\"Films\\\"}]\"");
  const std::string file = dir.file("prep.json");
  ASSERT_TRUE(prep_file(file, data, prog));
  const Prep read = decode_prep(*io::read_file(file));
  EXPECT_EQ(read.from, data);
  EXPECT_EQ(read.bytes, 6);  // tray-port stays behind and is not counted
  ASSERT_TRUE(read.folders);
  // The script prints no write key, and the missing key reads as false.
  EXPECT_EQ(*read.folders, (std::vector<Folder>{{data + "/films", "Films", false}}));

  struct Bad {
    std::string body, err;
  };
  // One script fails by its exit status, the other ends well but prints no JSON. Both errors carry
  // the same opening words, and in neither case may a file be left.
  for (const Bad& b :
       {Bad{"exit 1", "list the libraries' folders: exit status 1"},
        Bad{"echo nonsense", "list the libraries' folders: the output is no folder list"}}) {
    SCOPED_TRACE(b.body);
    auto st = prep_file(dir.file("bad.json"), data, server(b.body));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), b.err);
    EXPECT_FALSE(fs::exists(dir.file("bad.json")));
  }
  auto none = prep_file("", data, prog);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "-service prep needs -prep");
}

}  // namespace
}  // namespace vc::service
