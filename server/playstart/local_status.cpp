/*
 * Derives what the local status shows from library, settings, live TV and recording records,
 * without keeping any state.
 */
#include "playstart/local_status.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::playstart {

std::string play_title(const activity::Item& item) {
  // Both numbers must be set. They are padded to at least two digits, so season 1 episode 104
  // reads S01E104.
  if (item.type == "episode" && item.season_number && item.episode_number)
    return fmt::format("{} · S{:02}E{:02} {}", item.show_title, *item.season_number,
                       *item.episode_number, item.title);
  return item.title;
}

bool set_up(const Context& ctx, db::Statements<db::LibraryQueries, db::SettingsQueries> queries,
            bool live_tv) {
  auto has = queries.get<db::LibraryQueries>().has_libraries(ctx);
  if (!has || *has) return true;
  if (!live_tv) return false;
  // A failed read of the setting counts as not set up, the opposite of a failed library query
  // above.
  auto done = queries.get<db::SettingsQueries>().get_setting(ctx, "livetv.setup_complete");
  return done && *done == "1";
}

LocalPlay live_play(const LiveViewer& v) {
  return {.id = v.id,
          .user = v.user,
          .title = v.channel_number + " · " + v.channel_name,
          .mode = "transcode",
          .state = v.state,
          .started_at = v.started};
}

LocalPlay recording_play(const Capture& c) {
  // Capture has no state of its own, so mode and state are the same fixed word.
  return {.id = c.id,
          .user = c.user,
          .title = c.title,
          .mode = "recording",
          .state = "recording",
          .started_at = c.capture_start.value_or(c.scheduled_start)};
}

}  // namespace vc::playstart
