// What the tray's local status reads of plays: whether the server counts as
// set up, the display title of a running play, and the live TV viewers and
// recordings in progress as plays, through two small interfaces that the
// live TV and DVR services implement once they exist.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/records.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "db/library_queries.h"
#include "db/settings_queries.h"
#include "db/statements.h"

namespace vc::playstart {

// One thing streaming, as the tray lists it.
struct LocalPlay {
  std::string id;
  std::string user;
  std::string title;
  std::string mode;   // "direct", "remux", "audio", "transcode" or "recording"
  std::string state;  // the play's or live session's state, or "recording"
  Time started_at;
  friend bool operator==(const LocalPlay&, const LocalPlay&) = default;
};
BOOST_DESCRIBE_STRUCT(LocalPlay, (), (id, user, title, mode, state, started_at))
constexpr json::KeyCase json_key_case(const LocalPlay*) {
  return json::KeyCase::LowerCamel;
}

// One running live TV session.
struct LiveViewer {
  std::string id;
  std::string user;  // the person's name
  std::string channel_number;
  std::string channel_name;
  std::string state;  // "starting", "playing", "stopping", "stopped" or "failed"
  Time started;
};

// The live TV service as the local status sees it.
class LiveTvActivity {
 public:
  virtual ~LiveTvActivity() = default;
  // Whether the server has live TV, so that its finished setup counts as
  // the server's (set_up).
  virtual bool offered() const = 0;
  // Every running session of every sign-in, oldest start first.
  virtual std::vector<LiveViewer> sessions() = 0;
};

// The live TV of a server without it: not offered, nobody watching.
class LiveTvOff final : public LiveTvActivity {
 public:
  bool offered() const override { return false; }
  std::vector<LiveViewer> sessions() override { return {}; }
};

// One recording being captured.
struct Capture {
  std::string id;
  std::string user;  // who scheduled it
  std::string title;
  Time scheduled_start;
  std::optional<Time> capture_start;  // unset until capturing has begun
};

// The DVR as the local status sees it.
class DvrActivity {
 public:
  virtual ~DvrActivity() = default;
  // Every recording now being captured, in no fixed order.
  virtual std::vector<Capture> recordings() = 0;
};

// The DVR of a server without a recorder: nothing is being captured.
class DvrOff final : public DvrActivity {
 public:
  std::vector<Capture> recordings() override { return {}; }
};

// "Example · S01E03 Pilot" for an episode with season and episode numbers;
// the item's title otherwise.
std::string play_title(const activity::Item& item);

// Whether the server counts as set up: it has a library (or the library
// query failed, so a broken database never sends people back to set-up),
// or, with live TV present, the setting livetv.setup_complete is "1".
bool set_up(const Context& ctx, db::Statements<db::LibraryQueries, db::SettingsQueries> queries,
            bool live_tv);

// A live session as a play: "5.1 · News", mode "transcode".
LocalPlay live_play(const LiveViewer& v);
// A recording as a play: mode and state "recording", started when the
// capture began (the scheduled start until it has).
LocalPlay recording_play(const Capture& c);

}  // namespace vc::playstart
