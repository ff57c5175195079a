// What every play of a library file leans on besides the decision: the
// check that the file may be played (visible, on disk inside its library,
// probed, not a playlist in disguise) and the markers of a decision
// (chapters, skip segments, credits, the watched point, the next episode and
// when to offer it). Marker errors never fail a play: they are logged and
// the play goes on without that information.
#pragma once

#include <cstdint>
#include <vector>

#include "access/viewer.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "playback/decision/records.h"
#include "playstart/services.h"
#include "probe/probe.h"

namespace vc::db {
struct NextEpisodeAfterFileRow;
}

namespace vc::playstart {

struct PlayableFile {
  db::MediaFile file;
  db::Library library;  // its path is the library folder holding the file
  probe::MediaInfo info;
};

// In this order: kFileNotFound (also when the viewer may not see it),
// kFileMissing, the library's read errors unchanged, kOutsideLibrary (also
// through links), then kNotProbed, kProbeUnreadable or kPlaylistFile
// (playstart/refusals.h); kNoDatabase without a database.
Result<PlayableFile> playable_file(const Context& ctx, int64_t file_id,
                                   const access::Viewer& viewer, const Services& d);

// The file's active segments as players get them: chapter segments stored
// first when this version of the file has not been analysed.
std::vector<playback::Segment> file_segments(const Context& ctx, const PlayableFile& pf,
                                             const Services& d);
// The active stored segments, the best source per kind; never fails.
std::vector<playback::Segment> stored_segments(const Context& ctx, int64_t file_id,
                                               int64_t duration_ms, const Services& d);

// Where up next is offered: at the final credits when they leave 5 s, else
// a lead before the end (40 s from 50 minutes, 35 s from 40, else 30 s) but
// not before the lower bound; 0 for files under ten minutes.
int64_t up_next_at(int64_t credits_ms, int64_t lower_bound_ms, int64_t duration_ms);

// Fills chapters, segments, credits, the watched point, the next episode
// (one the viewer may play) and up next into the decision.
void add_markers(const Context& ctx, const PlayableFile& pf, const access::Viewer& viewer,
                 playback::Decision& decision, const Services& d);

// The file to offer for the next episode (one the viewer may play), or 0.
int64_t up_next_file(const Context& ctx, const db::NextEpisodeAfterFileRow& row,
                     const access::Viewer& viewer, const Services& d);

}  // namespace vc::playstart
