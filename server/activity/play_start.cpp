/*
 * Works out what a media file is and builds the record a play of it starts with. play_start calls
 * history_item for the title snapshot, then adds the person, the length, the client address and
 * the device. history_item begins with an item made from the path alone and replaces it only when
 * the database names a movie or a complete episode, so a failed look-up costs detail but does not
 * stop the play.
 */
#include "activity/play_start.h"

#include "db/queries.h"
#include "netguard/guard.h"

namespace vc::activity {

namespace {

// The base name without its extension; a dot inside a folder name is no
// extension.
std::string title_of(std::string_view path) {
  // The folder part has to go before the dot is looked for. "/l1/v1.2/README" first becomes
  // "README", which has no dot and stays whole; searching the full path would cut it to "/l1/v1".
  // Only the last dot counts: "Birthday.2024.mp4" gives "Birthday.2024".
  const size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

Item trailer_item(const Context& ctx, db::Statements<db::FileItemQueries, db::TitleQueries> q,
                  const db::MediaFile& file, Item item, const log::Logger& log) {
  // Set before the look-up, so both early returns still give a readable title. Type and item_id
  // stay those of the file, which keeps a trailer from passing as a play of its movie.
  item.title = "Trailer";
  if (!file.extra_of) return item;
  auto movie = q.get<db::TitleQueries>().get_movie(ctx, *file.extra_of);
  if (!movie) {
    log.warn("could not look up a trailer's movie", {{"file", file.id}, {"err", movie.error()}});
    return item;
  }
  item.title = movie->title + " · Trailer";
  item.poster_path = movie->poster_path.value_or("");
  item.art_path = movie->backdrop_path.value_or("");
  return item;
}

}  // namespace

Item history_item(const Context& ctx, db::Statements<db::FileItemQueries, db::TitleQueries> q,
                  const db::MediaFile& file, const log::Logger& log) {
  // The fallback for a file with no match and for a failed look-up.
  Item item{.type = "file",
            .item_id = file.id,
            .library_id = file.library_id,
            .title = title_of(file.path)};
  // Extras leave before the match is looked up, so one never takes the movie or episode form.
  if (file.extra_kind) return trailer_item(ctx, q, file, std::move(item), log);
  auto row = q.get<db::FileItemQueries>().get_file_item(ctx, file.id);
  if (!row) {
    log.warn("could not look up what a file is, for history",
             {{"file", file.id}, {"err", row.error()}});
    return item;
  }
  // Checked before the episode, so a row that names both counts as the movie. item_id is now the
  // movie's id, not the file's; it means something only together with type.
  if (row->movie_id) {
    return Item{.type = "movie",
                .item_id = *row->movie_id,
                .movie_id = row->movie_id,
                .library_id = file.library_id,
                .title = row->movie_title.value_or(""),
                .year = row->movie_year,
                .poster_path = row->movie_poster_path.value_or(""),
                .art_path = row->movie_backdrop_path.value_or("")};
  }
  // Without a season number or a show the file item stands. A missing episode number does not
  // prevent the match and is stored as 0.
  if (row->episode_id && row->season_number && row->show_id) {
    return Item{.type = "episode",
                .item_id = *row->episode_id,
                .show_id = row->show_id,
                .episode_id = row->episode_id,
                .library_id = file.library_id,
                .title = row->episode_title.value_or(""),
                .show_title = row->show_title.value_or(""),
                .season_number = row->season_number,
                .episode_number = row->episode_number.value_or(0),
                .year = row->show_year,
                .poster_path = row->show_poster_path.value_or(""),
                .art_path = row->episode_still_path.value_or("")};
  }
  return item;
}

PlayStart play_start(const Context& ctx,
                     db::Statements<db::FileItemQueries, db::TitleQueries, db::UserQueries> q,
                     const log::Logger& log, int64_t user_id, std::string user_name,
                     const std::optional<ClientInfo>& client, std::string_view user_agent,
                     const db::MediaFile& file) {
  PlayStart s;
  s.user_id = user_id;
  s.user_name = std::move(user_name);
  s.file_id = file.id;
  s.item = history_item(ctx, q, file, log);
  // If the person cannot be read, record keeps the default it has in PlayStart.
  if (auto u = q.get<db::UserQueries>().get_user(ctx, user_id)) s.record = u->record_history == 1;
  // Must come after the person's setting, which would otherwise switch recording back on for an
  // extra.
  if (file.extra_kind) s.record = false;  // trailers are never history
  // 0 stands for an unknown length.
  s.duration_ms = file.duration_ms.value_or(0);
  if (auto [info, found] = netguard::from(ctx); found) s.ip = info.client();
  // Without client information all fields are empty, which leaves the User-Agent as the only
  // description of the device.
  const ClientInfo c = client.value_or(ClientInfo{});
  s.device = device_from(c.device_id, c.name, c.product, c.platform, c.version, user_agent);
  return s;
}

}  // namespace vc::activity
