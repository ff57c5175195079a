// The seek thumbnails a play start carries: the manifest in the decision and
// the I-frame stream of a VOD master.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/io.h"
#include "db/catalogue_test_db.h"
#include "hwdevice/hwcaps.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_off.h"
#include "playstart/extras.h"
#include "playstart/playable_file.h"
#include "trickplay/generator.h"
#include "trickplay/trickplay_testing.h"

namespace vc::playstart {
namespace {

// Adds to the catalogue database a maker of playback managers that differ only in whether libx264
// is among their encoders.
class TrickplayExtras : public db::testing::CatalogueDb {
 protected:
  // The encoder list is emptied first, so the outcome depends on the argument and not on what
  // default_caps reported.
  std::unique_ptr<playback::Manager> manager(bool libx264) {
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders.clear();
    if (libx264) caps.encoders.push_back("libx264");
    caps.encoders.push_back("aac");
    return std::make_unique<playback::Manager>(
        "ffmpeg", dir_.file("transcode"), std::chrono::minutes(5), 4, log::Logger(nullptr), caps);
  }
};

TEST_F(TrickplayExtras, OnlyAFinishedSetIsOfferedAndTheStreamOnlyWithLibx264) {
  const int64_t lib = library("movie", "/m");
  PlayableFile pf;
  pf.file = file(lib, "/m/a.mkv");
  pf.info.duration_ms = 1'010'000;
  // The generator is handed the queries and no file, so the row needs the duration that pf.info
  // holds in memory.
  ASSERT_TRUE(q_->exec(ctx_,
                       "UPDATE media_files SET duration_ms = 1010000, video_codec = 'h264' "
                       "WHERE id = ?",
                       pf.file.id));
  // Free space and sheet making are replaced by stubs: 100 GiB is reported free, and each sheet is
  // just a JPEG head claiming 3200 by 1800 pixels.
  trickplay::Generator gen(
      *q_, nullptr,
      trickplay::GeneratorOptions{
          .dir = dir_.file("trickplay"),
          .free = [](const std::string&) -> Result<uint64_t> { return 100ull << 30; },
          .make_sheet =
              [](const Context&, const trickplay::SheetJob& job) {
                return io::write_file_atomic(job.out, trickplay::fixtures::jpeg_head(3200, 1800));
              }});
  auto with = manager(true);
  auto without = manager(false);
  playback::TranscoderOff no_transcoder;
  // Each check swaps the transcoder or the thumbnails and keeps the same queries, so a differing
  // result comes from the part swapped.
  const auto over = [&](playback::Transcoder& transcoder, trickplay::Thumbnails& thumbnails) {
    Services d{.manager = transcoder, .trickplay = thumbnails};
    d.queries = *q_;
    return d;
  };
  const Services d = over(*with, gen);

  // Nothing from the generator's Off form, nor before the set is made.
  EXPECT_FALSE(file_trickplay(ctx_, pf.file, over(*with, trickplay::thumbnails_off())));
  EXPECT_FALSE(iframe_stream(ctx_, pf, over(*with, trickplay::thumbnails_off())));
  EXPECT_FALSE(file_trickplay(ctx_, pf.file, d));
  EXPECT_FALSE(iframe_stream(ctx_, pf, d));

  ASSERT_TRUE(gen.run_once(ctx_));
  auto m = file_trickplay(ctx_, pf.file, d);
  ASSERT_TRUE(m);
  // 1,010 seconds give 101 pictures, one for every 10 seconds. A 3200 by 1800 sheet has room for
  // 10 by 10 pictures of 320 by 180, so the 101st needs a second sheet.
  EXPECT_EQ(m->count, 101);
  EXPECT_EQ(m->sheets, 2);
  // The version is read back from the stored set, while {sheet} stays in the URL as a literal
  // placeholder.
  EXPECT_EQ(m->url, "/api/files/" + std::to_string(pf.file.id) + "/trickplay/" +
                        q_->get_trickplay(ctx_, pf.file.id)->version + "/{sheet}.jpg");
  auto offer = iframe_stream(ctx_, pf, d);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->codecs, "avc1.4D401E");
  EXPECT_EQ(offer->width, 320);
  EXPECT_EQ(offer->height, 180);
  EXPECT_GE(offer->bandwidth, 8000);
  EXPECT_TRUE(offer->track);

  EXPECT_FALSE(iframe_stream(ctx_, pf, over(*without, gen)));  // the pictures need libx264
  // The manifest needs no encoder, so the manager that was refused the stream still gets the
  // thumbnails.
  EXPECT_TRUE(file_trickplay(ctx_, pf.file, over(*without, gen)));
  // A server without a transcoder encodes nothing.
  EXPECT_FALSE(iframe_stream(ctx_, pf, over(no_transcoder, gen)));

  // A changed file has no finished set until one is made for it.
  pf.file.size += 1;
  // The size differs by one byte in memory while the stored set is untouched, so the set no longer
  // counts as this file's.
  EXPECT_FALSE(file_trickplay(ctx_, pf.file, d));
  EXPECT_FALSE(iframe_stream(ctx_, pf, d));
}

}  // namespace
}  // namespace vc::playstart
