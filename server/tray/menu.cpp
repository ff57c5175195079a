/*
 * Builds the tray's menu and tooltip from a snapshot of the server's state, without changing
 * anything itself. build_menu adds items from top to bottom, and the state decides which appear: a
 * port conflict or a failed system service hides most of them. The entries carry ids for whoever
 * handles a click, while info lines only show text. The two text helpers shorten by characters or
 * UTF-16 units and cut only between UTF-8 sequences.
 */
#include "tray/menu.h"

#include <cstdint>

#include "service/handover.h"

namespace vc::tray {
namespace {

constexpr size_t kMenuChars = 100;
// Counted in UTF-16 units, not in bytes or characters.
constexpr size_t kTooltipUnits = 127;
constexpr size_t kPlayLines = 5;

// The length in bytes of the UTF-8 sequence that starts with c (1 for a
// stray byte, so a broken text still moves on).
size_t sequence_length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Tabs become spaces, then the text is limited to 100 characters including the ellipsis. With 101
// characters, cut is the byte where the 100th begins, so 99 are kept and the ellipsis is the
// 100th; a text of exactly 100 stays whole.
std::string menu_text(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\t') c = ' ';
  size_t chars = 0, cut = 0;
  for (size_t i = 0; i < s.size(); i += sequence_length(static_cast<unsigned char>(s[i]))) {
    if (chars == kMenuChars - 1) cut = i;
    ++chars;
  }
  if (chars <= kMenuChars) return s;
  return s.substr(0, cut) + "…";
}

// The fixed start takes 13 of the 127 units, leaving 114 for the label. A character that needs two
// units with only one left is dropped whole, so no surrogate pair is split.
std::string tooltip_text(const std::string& label) {
  const std::string s = "VellumCast · " + label;
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    // The last sequence may be broken off; the limit keeps i from passing the end of the text.
    const size_t len = std::min(sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    const size_t u = len == 4 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    if (units + u > kTooltipUnits) return s.substr(0, i);
    units += u;
    i += len;
  }
  return s;
}

Menu build_menu(const MenuFacts& f) {
  const Snapshot& s = f.snapshot;
  const bool running = s.state == State::Running;
  Menu m;
  m.push_back(MenuItem::info("VellumCast · " + f.version));
  m.push_back(MenuItem::info(label(s)));
  // Applies to the system service only: a server that failed without it keeps its usual entries,
  // with Open greyed out.
  const bool service_failed = s.service && s.state == State::Failed;
  if (s.service && s.state == State::Stopped)
    m.push_back(MenuItem::info("It starts again with the system"));
  if (service_failed && s.error.empty())
    m.push_back(MenuItem::info("The system stopped restarting it"));
  m.push_back(MenuItem::line());
  // In a conflict another port is the only action offered in this section.
  if (s.state == State::Conflict) {
    m.push_back({.id = kAnotherPort, .text = "Use another port"});
  } else if (!service_failed) {
    if (s.service && s.status) {
      std::vector<std::string> paths;
      for (const auto& u : s.status->unreadable_folders) paths.push_back(u.path);
      // An empty label means there is nothing to give access to, so no entry is added.
      if (std::string give = service::access_label(paths); !give.empty())
        m.push_back({.id = kGiveAccess, .text = give});
    }
    if (s.status && (s.status->setup_required || s.status->setup_incomplete))
      m.push_back({.id = kFinishSetup, .text = "Finish setup…"});
    // Stays visible but greyed out until the server runs.
    m.push_back({.id = kOpen, .text = "Open VellumCast", .enabled = running});
    if (running) {
      m.push_back(MenuItem::line());
      // The conditional yields a temporary copy, which the const reference keeps alive to the end
      // of the block. A missing status reads as no streams.
      const auto& plays = s.status ? s.status->plays : std::vector<Play>{};
      const auto& sessions = s.status ? s.status->sessions : std::vector<TranscodeSession>{};
      if (plays.empty() && sessions.empty()) m.push_back(MenuItem::info("No streams playing"));
      // The loop goes one step past the five lines to learn whether more exist: five plays give
      // five lines, while six or more give five and the pointer to Activity.
      for (size_t i = 0; i < plays.size() && i <= kPlayLines; ++i) {
        if (i == kPlayLines) {
          m.push_back(MenuItem::info("More in Activity…"));
          break;
        }
        const Play& p = plays[i];
        m.push_back(MenuItem::info(menu_text(p.user + " · " + p.title + " · " + p.mode)));
      }
      // Transcode sessions are listed only when no play is known, so a stream is not shown twice.
      if (plays.empty())
        for (const auto& t : sessions)
          m.push_back(MenuItem::info(menu_text("Streaming · " + t.encoder)));
      m.push_back({.id = kOpenActivity, .text = "Open Activity"});
    }
  }
  m.push_back(MenuItem::line());
  if (s.state != State::Conflict && !service_failed) {
    // Exactly one of the three choices below is checked: the service wins over the sign-in entry,
    // and opening by hand is what remains. Both available choices are greyed out while a switch is
    // under way.
    const bool on_sign_in = f.login_enabled && !s.service;
    MenuItem starts{.text = "When the server starts"};
    starts.submenu = {
        {.id = kStartOnOpen,
         .text = "When I open VellumCast",
         .enabled = !f.switching,
         .checked = !on_sign_in && !s.service},
        {.id = kStartOnSignIn,
         .text = "When I sign in",
         .enabled = !f.switching,
         .checked = on_sign_in},
        // The system service comes with its own layer; until then the
        // choice is shown but cannot be taken.
        {.id = kStartBeforeSignIn,
         .text = "Before anyone signs in",
         .enabled = false,
         .checked = s.service},
    };
    m.push_back(std::move(starts));
  }
  m.push_back({.id = kShowLogs, .text = "Show logs"});
  // With a service backend, a stopped server can be started, and a running or starting one
  // restarted or stopped, even during a switch. In the remaining cases, such as a failure, only a
  // restart is offered, and not while switching.
  if (f.service_backend && s.state == State::Stopped) {
    m.push_back({.id = kStartServer, .text = "Start server"});
  } else if (f.service_backend && (running || s.state == State::Starting)) {
    m.push_back({.id = kRestart, .text = "Restart server"});
    m.push_back({.id = kStopServer, .text = "Stop server"});
  } else if (!f.switching) {
    m.push_back({.id = kRestart, .text = "Restart server"});
  }
  if (running) m.push_back({.id = kCheckUpdates, .text = "Check for updates…"});
  m.push_back(MenuItem::line());
  // The id is the same in both cases; the text tells the user whether the server outlives the
  // icon.
  m.push_back(
      {.id = kQuit, .text = s.service ? "Close icon · server keeps running" : "Quit VellumCast"});
  return m;
}

}  // namespace vc::tray
