/*
 * Pins the exact words the tray shows for a move into the service and back, so that a change of
 * wording fails here. The first test feeds hand-built Prep values to the confirmation, stage and
 * success texts, the second runs progress records through one list of stages, and the third turns
 * failed records into the failure dialog's texts. Inputs are plain values and results are compared
 * as strings, so no service, progress file or window takes part. Whole strings are compared,
 * except that the drive letter checks look for a passage inside a longer text.
 */
#include "tray/switch_texts.h"

#include <gtest/gtest.h>

namespace vc::tray {
namespace {

using service::Folder;
using service::Prep;
using service::Progress;

// 64 bits wide from the start: kGiB * 3 is 3221225472, past the range of a 32-bit int, and the sum
// for bytes below goes through that value.
constexpr int64_t kGiB = int64_t(1) << 30;

TEST(TraySwitchTexts, ConfirmationAndSuccessTexts) {
  const std::string first =
      "The system will run it as a service, under an account of its own, vellumcast.";
  const std::string moves =
      "Moves: Your library data from /home/ana/.local/share/vellumcast to /var/lib/vellumcast, 1.5 "
      "GB: accounts, watch history, libraries, settings, pictures and seek thumbnails.";
  // 1.5 * 2^30 bytes is expected as "1.5 GB" in moves, so these texts count a GB as 2^30 bytes.
  // The two Preps below have neither a source path nor a size, and their confirmations have no
  // Moves paragraph.
  Prep with_data{.from = "/home/ana/.local/share/vellumcast", .port = 27587, .bytes = kGiB * 3 / 2};
  with_data.folders = std::vector<Folder>{{"/srv/films", "Films", false}, {"/srv/tv", "TV", false}};
  Prep recordings_only{.port = 27587};
  recordings_only.folders = std::vector<Folder>{{"/srv/rec", "Recordings", true}};
  Prep empty{.port = 27587};
  // folders is optional: emplace makes the list present but empty, which is a different value from
  // one left unset.
  empty.folders.emplace();
  struct Case {
    std::string name;
    Prep prep;
    std::vector<std::string> watching;
    std::string confirmation;
  };
  // The watching rows fix how names are joined: empty names are dropped, a repeated name counts
  // once in the place where it first came, and the verb follows what is left. So {"ana", "",
  // "ana"} gives "ana is", and four entries with one repeat give "ana and bo and cy are". An empty
  // folder list leaves out the Gets access paragraph, while a recordings folder alone brings it in
  // with a count of 0.
  const Case cases[] = {
      {"no data", empty, {}, first},
      {"the same person twice",
       empty,
       {"ana", "", "ana"},
       first + " ana is watching: playback stops for about a minute."},
      {"three names",
       empty,
       {"ana", "bo", "ana", "cy"},
       first + " ana and bo and cy are watching: playback stops for about a minute."},
      {"data and two folders",
       with_data,
       {},
       first + "\n\n" + moves +
           "\n\nGets access: The VellumCast account is given read access to your 2 library folders "
           "on this PC."},
      {"only a recordings folder",
       recordings_only,
       {},
       first +
           "\n\nGets access: The VellumCast account is given read access to your 0 library folders "
           "on this PC, and read and write to the recordings folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_service_confirmation(c.prep, c.watching, "/var/lib/vellumcast"), c.confirmation);
  }
  // Index 3 is the folders stage, after stop, make and move. An empty list drops the number from
  // the words, and a recordings folder counts here, though the confirmation above names it apart
  // from the library folders.
  EXPECT_EQ(to_service_stages(with_data)[3].words, "Give it your 2 library folders");
  EXPECT_EQ(to_service_stages(empty)[3].words, "Give it your library folders");
  EXPECT_EQ(to_service_stages(recordings_only)[3].words, "Give it your 1 library folder");

  const std::string success =
      "It runs as the VellumCast service, port 27600, as before.\nYour data is in "
      "/var/lib/vellumcast; nothing was left behind or lost.\n\nWhat happens next: It starts with "
      "the system, a little after startup, even when nobody signs in.";
  // The port in the text is the argument, 27600, and not the 27587 held in the Prep.
  EXPECT_EQ(to_service_success(with_data, 27600, "/var/lib/vellumcast"), success);
  Prep hosts = with_data;
  // Unescaped, the path is \\nas\films. Its host part, nas, is what the extra sign-in line must
  // name.
  hosts.folders = std::vector<Folder>{{"\\\\nas\\films", "Films", false}};
  EXPECT_EQ(to_service_success(hosts, 27600, "/var/lib/vellumcast"),
            success +
                "\nnas needs a sign-in before its folders can be read: give the server a user the "
                "NAS knows.");
  // Drive letters (never met on this system) become their network paths.
  Prep drives = with_data;
  // Z: stands for \\nas\media, so Z:\Films must become \\nas\media\Films. The second folder has no
  // drive letter and stays out of the count, which is why the text below says 1 library folder and
  // not 2.
  drives.folders = std::vector<Folder>{{"Z:\\Films", "Films", false}, {"/srv/tv", "TV", false}};
  drives.drives = {{"Z:", "\\\\nas\\media"}};
  EXPECT_NE(to_service_confirmation(drives, {}, "/var/lib/vellumcast")
                .find("Changes: 1 library folder use drive Z:, which a service can't see. They "
                      "become the path Z: stands for, \\\\nas\\media\\Films."),
            std::string::npos);
  // The line breaks at both ends of the passage check that the new path gets a line to itself.
  EXPECT_NE(to_service_success(drives, 1, "/d").find("\nZ:\\Films is now \\\\nas\\media\\Films.\n"),
            std::string::npos);

  EXPECT_EQ(back_confirmation("ana", "/var/lib/vellumcast", "/home/ana/.local/share/vellumcast"),
            "The VellumCast service is removed. The server then runs only while you, ana, are "
            "signed in.\n\nMoves: Library data from /var/lib/vellumcast to your account, "
            "/home/ana/.local/share/vellumcast.\nStays: Network paths, which your account reaches "
            "with its own sign-in to each NAS. Access given to folders is taken back.");
}

TEST(TraySwitchTexts, TheProgressDialogFollowsTheProgressFile) {
  Prep p{.port = 27587};
  p.folders = std::vector<Folder>{{"/srv/films", "Films", false}};
  const auto stages = to_service_stages(p);
  const std::string head = std::string(kSwitchWaitText) + "\n\n";
  struct Case {
    std::string name;
    Progress progress;
    std::string lines;
    int bar;
  };
  // With five stages each one is worth 200 of the bar's 1000. One stage done gives 200; two done
  // and half of the third copied give 400 + 100 = 500. The amounts follow the current stage's
  // words in the row that has a total, and the row with no current stage has no arrow.
  const Case cases[] = {
      {"begun",
       {.stage = "make", .done = {"stop"}},
       "✓  Stop the server\n→  Make the VellumCast service and account\n    Move your library "
       "data\n    Give it your 1 library folder\n    Start the service",
       200},
      {"half the copy",
       {.stage = "move", .done = {"stop", "make"}, .bytes = kGiB, .total = 2 * kGiB},
       "✓  Stop the server\n✓  Make the VellumCast service and account\n→  Move your library "
       "data  1.0 of 2.0 GB\n    Give it your 1 library folder\n    Start the service",
       500},
      {"done",
       {.done = {"stop", "make", "move", "folders", "start"}, .finished = true, .ok = true},
       "✓  Stop the server\n✓  Make the VellumCast service and account\n✓  Move your library "
       "data\n✓  Give it your 1 library folder\n✓  Start the service",
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SwitchView v = switch_view(stages, c.progress);
    EXPECT_EQ(v.content, head + c.lines);
    EXPECT_EQ(v.bar, c.bar);
  }
}

TEST(TraySwitchTexts, FailureTexts) {
  const std::string how =
      "the server is running from your account and starts when you sign in, as before";
  struct Case {
    std::string name;
    Progress progress;
    std::string instruction, content, footer;
  };
  // The rows differ in what the progress record holds. A stop at the start stage puts the message
  // in the instruction without its full stop, and the content says the data was moved back. At
  // make the content says nothing was moved, at move that nothing was lost. With no message a
  // fixed sentence stands in, and without rolled_back the text of how is left out. An empty
  // reference gives an empty footer, with no "Reference:" label.
  const Case cases[] = {
      {"the service stopped",
       {.stage = "start",
        .finished = true,
        .message = "The service stopped as soon as it started.",
        .reference = "systemctl start · 5 Mar 2025, 4:07 PM",
        .rolled_back = true},
       "The service stopped as soon as it started",
       "Your data was moved back and " + how + ", so nothing is lost.",
       "Reference: systemctl start · 5 Mar 2025, 4:07 PM"},
      {"ended without a word",
       {.stage = "move", .finished = false},
       "Couldn't switch to a service",
       "The system stopped the switch before it finished.",
       ""},
      {"rolled back at make",
       {.stage = "make",
        .message = "The system refused to make the VellumCast service.",
        .rolled_back = true},
       "Couldn't switch to a service",
       "The system refused to make the VellumCast service. Nothing was moved: " + how + ".",
       ""},
      {"rolled back elsewhere",
       {.stage = "move",
        .message = "Your library data couldn't be copied to /d.",
        .reference = "5 Mar 2025, 4:07 PM",
        .rolled_back = true},
       "Couldn't switch to a service",
       "Your library data couldn't be copied to /d. Nothing was lost: " + how + ".",
       "Reference: 5 Mar 2025, 4:07 PM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Title and how are the same for each row, so a difference in the result can only come from
    // the progress record.
    const FailureView v = failure_view("Couldn't switch to a service", how, c.progress);
    EXPECT_EQ(v.instruction, c.instruction);
    EXPECT_EQ(v.content, c.content);
    EXPECT_EQ(v.footer, c.footer);
  }
}

}  // namespace
}  // namespace vc::tray
