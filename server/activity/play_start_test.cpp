/*
 * Checks the title snapshot and the start record against a small catalogue of linked and unlinked
 * files. The first test covers how a file is named, the second whether a play is recorded and
 * which device and address it carries.
 */
#include "activity/play_start.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "netguard/guard.h"

namespace vc::activity {
namespace {

class PlayStartTest : public db::testing::CatalogueDb {
 protected:
  // Only the logger is kept; what it writes is not checked here.
  log::Logger log_ = vc::testing::LogRecorder::make().first;
};

TEST_F(PlayStartTest, NamesTheMovieTheEpisodeOrTheFileItself) {
  const int64_t lib = library("movie", "/l1");
  const db::Movie dune = movie(lib, 438631, "Dune");
  // The path alone would give "Dune.Part.One", so the title "Dune" can come only from the linked
  // movie.
  db::MediaFile movie_file = file(lib, "/l1/dune/Dune.Part.One.mkv");
  link_movie(movie_file.id, dune.id);
  const db::Show show_row = show(lib, 1399, "Severance");
  const db::Episode ep = episode(season(show_row.id, 2), 3, "Who Is Alive?");
  db::MediaFile ep_file = file(lib, "/l1/sev/s02e03.mkv");
  link_episode(ep.id, ep_file.id);
  const db::MediaFile plain = file(lib, "/l1/home.videos/Birthday.2024.mp4");
  const db::MediaFile dotted = file(lib, "/l1/v1.2/README");

  Item m = history_item(ctx_, *q_, movie_file, log_);
  EXPECT_EQ(m.type, "movie");
  EXPECT_EQ(m.item_id, dune.id);
  EXPECT_EQ(m.title, "Dune");
  Item e = history_item(ctx_, *q_, ep_file, log_);
  EXPECT_EQ(e.type, "episode");
  EXPECT_EQ(e.item_id, ep.id);
  EXPECT_EQ(e.show_title, "Severance");
  EXPECT_EQ(e.season_number, 2);
  EXPECT_EQ(e.episode_number, 3);
  Item f = history_item(ctx_, *q_, plain, log_);
  EXPECT_EQ(f.type, "file");
  EXPECT_EQ(f.title, "Birthday.2024");  // only the last dot goes
  EXPECT_EQ(history_item(ctx_, *q_, dotted, log_).title, "README");
}

TEST_F(PlayStartTest, TrailersAndPeopleWhoTurnedHistoryOffAreNotRecorded) {
  const int64_t ann = person("ann");
  const int64_t lib = library("movie", "/l1");
  const db::Movie dune = movie(lib, 438631, "Dune");
  db::MediaFile trailer = file(lib, "/l1/dune/trailer.mkv");
  // Set on the copy in memory only: play_start reads the extra fields from the file it is handed,
  // not from the database.
  trailer.extra_kind = "trailer";
  trailer.extra_of = dune.id;
  db::MediaFile feature = file(lib, "/l1/dune/Dune.mkv");
  feature.duration_ms = 9360000;

  PlayStart t = play_start(ctx_, *q_, log_, ann, "ann", std::nullopt, "curl/8.5", trailer);
  // Ann's recording is still on, as the feature film below shows, so the trailer alone is the
  // reason here.
  EXPECT_FALSE(t.record);
  EXPECT_EQ(t.item.title, "Dune · Trailer");
  EXPECT_EQ(t.item.type, "file");

  const ClientInfo app{.device_id = "tv-1", .product = "TV"};
  PlayStart p = play_start(ctx_, *q_, log_, ann, "ann", app, "", feature);
  EXPECT_TRUE(p.record);
  EXPECT_EQ(p.duration_ms, 9360000);
  EXPECT_EQ(p.device.key, "tv-1");
  EXPECT_EQ(p.device.name, "Unknown device");  // never from the product
  // ctx_ carries no network guard information, so there is no address.
  EXPECT_FALSE(p.ip.has_value());

  // Has to follow the recorded play above, which relies on ann's setting still being on.
  ASSERT_TRUE(q_->set_user_record_history(ctx_, false, ann).has_value());
  netguard::Info info;
  info.ip = netguard::Address::parse("10.0.0.4");
  // The address goes into a new context and ctx_ stays as it was. The result also shows that a
  // play kept out of history still gets its client address.
  const Context with_client = netguard::new_context(ctx_, info);
  PlayStart off = play_start(with_client, *q_, log_, ann, "ann", std::nullopt, "", feature);
  EXPECT_FALSE(off.record);
  ASSERT_TRUE(off.ip.has_value());
  EXPECT_EQ(off.ip->to_string(), "10.0.0.4");
  // A person who cannot be read is recorded.
  EXPECT_TRUE(play_start(ctx_, *q_, log_, 9999, "x", std::nullopt, "", feature).record);
}

}  // namespace
}  // namespace vc::activity
