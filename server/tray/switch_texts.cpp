/*
 * Builds the texts for moving the server into a system service and back: the stages, the questions
 * beforehand, the progress view and the closing messages. The functions keep no state and change
 * nothing; they word what a Prep or a Progress tells them. Stage ids are the link between the
 * parts: switch_view matches the ids in a stage list against those in the Progress, so an id
 * changed on one side only would never be marked.
 */
#include "tray/switch_texts.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace vc::tray {
namespace {

std::string joined_and(const std::vector<std::string>& parts) {
  // Three names come out as "A and B and C", without commas.
  return join(parts, " and ");
}

}  // namespace

std::string count(int64_t n, const std::string& one, const std::string& many) {
  // Only 1 takes the singular, so 0 reads like "0 library folders".
  return n == 1 ? "1 " + one : fmt::format("{} {}", n, many);
}

std::vector<SwitchStage> to_service_stages(const service::Prep& p) {
  // The folder stage stays in the list even with no local folders, in general words. The number of
  // stages, by which the progress bar divides, is therefore the same in both cases.
  const auto local = p.local();
  return {{"stop", "Stop the server"},
          {"make", "Make the VellumCast service and account"},
          {"move", "Move your library data"},
          {"folders", local.empty() ? "Give it your library folders"
                                    : "Give it your " + count(static_cast<int64_t>(local.size()),
                                                              "library folder", "library folders")},
          {"start", "Start the service"}};
}

std::vector<SwitchStage> back_stages() {
  // The account stays: a freed system uid would pass its files on.
  return {{"start", "Stop the service"},
          {"move", "Move your library data"},
          {"folders", "Take back the folders' access"},
          {"make", "Remove the service"}};
}

std::string to_service_confirmation(const service::Prep& p,
                                    const std::vector<std::string>& watching,
                                    const std::string& service_dir) {
  // Paragraphs are collected and joined at the end, so a part that doesn't apply leaves no gap.
  std::vector<std::string> paragraphs;
  std::string first =
      "The system will run it as a service, under an account of its own, vellumcast.";
  std::vector<std::string> names;
  // The set only remembers what was seen; the vector keeps the order of first appearance. "Ann",
  // "", "Bo", "Ann" gives "Ann and Bo are watching". With no names left, neither sentence is
  // added.
  std::set<std::string> seen;
  for (const auto& n : watching)
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  if (names.size() == 1)
    first += " " + names[0] + " is watching: playback stops for about a minute.";
  if (names.size() > 1)
    first += " " + joined_and(names) + " are watching: playback stops for about a minute.";
  paragraphs.push_back(first);
  if (!p.from.empty())
    paragraphs.push_back("Moves: Your library data from " + p.from + " to " + service_dir + ", " +
                         service::gb(p.bytes) +
                         ": accounts, watch history, libraries, settings, pictures and seek "
                         "thumbnails.");
  if (!p.drives.empty()) {
    std::vector<std::string> letters, rewritten;
    int64_t changed = 0;
    for (const auto& d : p.drives) letters.push_back(d.drive);
    // folders is optional, and an absent list is treated as an empty one.
    for (const auto& f : p.folders.value_or(std::vector<service::Folder>{})) {
      const std::string r = p.rewrite(f.path);
      // A path that rewrite returns unchanged needs no mention; the others are both counted and
      // listed, so the number always matches the paths shown.
      if (r == f.path) continue;
      ++changed;
      rewritten.push_back(r);
    }
    paragraphs.push_back(fmt::format(
        "Changes: {} use drive {}, which a service can't see. They become the path {} stands for, "
        "{}.",
        count(changed, "library folder", "library folders"), joined_and(letters),
        joined_and(letters), joined_and(rewritten)));
  }
  const auto local = p.local();
  if (!local.empty()) {
    int64_t reads = 0;
    bool recordings = false;
    // Writable folders are left out of the count and covered by one closing phrase. Two read-only
    // folders and a writable one give "read access to your 2 library folders on this PC, and read
    // and write to the recordings folder".
    for (const auto& f : local) {
      if (f.write)
        recordings = true;
      else
        ++reads;
    }
    std::string access = "Gets access: The VellumCast account is given read access to your " +
                         count(reads, "library folder", "library folders") + " on this PC";
    if (recordings) access += ", and read and write to the recordings folder";
    paragraphs.push_back(access + ".");
  }
  return join(paragraphs, "\n\n");
}

std::string to_service_success(const service::Prep& p, int port, const std::string& service_dir) {
  std::string text = fmt::format("It runs as the VellumCast service, port {}, as before.\n", port) +
                     "Your data is in " + service_dir + "; nothing was left behind or lost.";
  std::vector<std::string> moved;
  for (const auto& f : p.folders.value_or(std::vector<service::Folder>{})) {
    // The same comparison as in the confirmation, so the folders reported as moved are picked by
    // the rule that announced them.
    const std::string r = p.rewrite(f.path);
    if (r != f.path) moved.push_back(f.path + " is now " + r);
  }
  // The separator ends each line but the last with a period, and the final one is added by hand.
  if (!moved.empty()) text += "\n" + join(moved, ".\n") + ".";
  text +=
      "\n\nWhat happens next: It starts with the system, a little after startup, even when nobody "
      "signs in.";
  if (const auto hosts = p.hosts(); !hosts.empty())
    text +=
        "\n" + joined_and(hosts) +
        " needs a sign-in before its folders can be read: give the server a user the NAS knows.";
  return text;
}

std::string back_confirmation(const std::string& user, const std::string& service_dir,
                              const std::string& target) {
  return "The VellumCast service is removed. The server then runs only while you, " + user +
         ", are signed in.\n\nMoves: Library data from " + service_dir + " to your account, " +
         target +
         ".\nStays: Network paths, which your account reaches with its own sign-in to each NAS. "
         "Access given to folders is taken back.";
}

SwitchView switch_view(const std::vector<SwitchStage>& stages, const service::Progress& p) {
  std::vector<std::string> lines;
  // A total of 0 would mean dividing by zero below, so until the size is known the move stage
  // shows no amount and adds nothing to the bar.
  const bool moving = p.stage == "move" && p.total > 0;
  for (const auto& s : stages) {
    const bool done = std::find(p.done.begin(), p.done.end(), s.id) != p.done.end();
    // Done is tested first, so a stage that is both finished and still named as current gets the
    // tick. The three prefixes are equally many characters, to keep the words roughly aligned.
    std::string line = done ? "✓  " : s.id == p.stage ? "→  " : "    ";
    line += s.words;
    // Dividing by 1 << 30 turns bytes into binary gigabytes: 1610612736 is shown as 1.5.
    if (s.id == "move" && moving)
      line += fmt::format("  {:.1f} of {}", static_cast<double>(p.bytes) / (1 << 30),
                          service::gb(p.total));
    lines.push_back(std::move(line));
  }
  SwitchView v;
  v.content = std::string(kSwitchWaitText) + "\n\n" + join(lines, "\n");
  // The bar runs in thousandths, with equal room for each stage and the move stage filling
  // gradually. With two of five stages done and half the bytes moved, 2.5 * 1000 / 5 gives 500. An
  // empty stage list skips the division and leaves the bar at its default.
  double steps = static_cast<double>(p.done.size());
  if (moving) steps += static_cast<double>(p.bytes) / static_cast<double>(p.total);
  if (!stages.empty()) v.bar = static_cast<int>(steps * 1000 / static_cast<double>(stages.size()));
  return v;
}

FailureView failure_view(const std::string& title, const std::string& how_things_stand,
                         const service::Progress& p) {
  FailureView v;
  // When the service itself failed to start, its own message becomes the headline and the given
  // title is not used. The headline loses one trailing period; the content then says how things
  // stand.
  if (p.stage == "start" && p.message.starts_with("The service ")) {
    v.instruction = p.message;
    if (v.instruction.ends_with('.')) v.instruction.pop_back();
    v.content = "Your data was moved back and " + how_things_stand + ", so nothing is lost.";
  } else {
    v.instruction = title;
    // An empty message means no cause was reported, so a general sentence takes its place.
    v.content = p.message.empty() ? "The system stopped the switch before it finished." : p.message;
    // How things stand is told only after a rollback; otherwise the message stands alone.
    if (p.rolled_back)
      v.content += (p.stage == "make" ? " Nothing was moved: " : " Nothing was lost: ") +
                   how_things_stand + ".";
  }
  if (!p.reference.empty()) v.footer = "Reference: " + p.reference;
  return v;
}

}  // namespace vc::tray
