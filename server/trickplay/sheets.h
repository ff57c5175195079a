// One set of seek-thumbnail sheets, apart from the job that makes it: the
// layout, the version that names a set, its folders and file names, the
// manifest beside the sheets, the choice of HDR tone mapping and the one
// FFmpeg run that makes one sheet. Each sheet is one JPEG picture holding a
// grid of tiles, one tile per interval, left to right and top to bottom.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::trickplay {

// The version of the way sheets are made; part of every set's version and
// stored in each row, so sets made otherwise count as missing.
inline constexpr int64_t kAlgoVersion = 1;

// FFmpeg could not be run, or failed for a reason that is not the input
// file's: a pass stops on it instead of marking the file failed.
inline const Sentinel kErrCouldNotRun{ErrorKind::Unavailable, "could not run ffmpeg"};

struct Layout {
  int64_t interval_ms = 0;  // video between two tiles
  int width = 0;            // of one tile, in pixels
  int columns = 0;
  int rows = 0;
  int quality = 0;  // FFmpeg's "-q:v"

  bool operator==(const Layout&) const = default;
  // The layout given, or the defaults when all five fields are 0.
  Layout or_default() const;
  int64_t per_sheet() const { return int64_t{columns} * rows; }
  int64_t sheet_start_ms(int64_t sheet) const { return sheet * per_sheet() * interval_ms; }
  // Tiles on that sheet of a file of `tiles` tiles; only the last is partly
  // filled.
  int64_t tiles_in(int64_t tiles, int64_t sheet) const;
  // ceil(duration / interval); 0 for a missing or non-positive duration.
  int64_t tiles(std::optional<int64_t> duration_ms) const;
  int64_t sheets(int64_t tiles) const;
};
inline constexpr Layout kDefaultLayout{
    .interval_ms = 10000, .width = 320, .columns = 10, .rows = 10, .quality = 5};

// What the server can do to bring HDR pictures to SDR.
struct ToneMapping {
  bool cpu = false;   // zscale and tonemap on the processor
  bool dovi = false;  // FFmpeg's tonemapx converts Dolby Vision through its RPU
};

// The tone-mapping names, in the order the sweep tries them.
inline constexpr std::string_view kTones[] = {"", "plain", "zscale", "dvbase", "tonemapx"};

// The tone mapping for a file's hdr and dv_profile columns.
std::string choose_tone(std::string_view hdr, std::optional<int64_t> dv_profile, ToneMapping can);

// The 8 lower-case hex digits naming a set: the first 4 bytes of SHA-256
// over size NUL mtime NUL algorithm version NUL tone.
std::string version(int64_t size, std::string_view mtime, std::string_view tone);

// folder/{id mod 256 as %02x}/{id}-{version}: a finished set.
std::string file_dir(std::string_view folder, int64_t id, std::string_view version);
// folder/tmp/{id}-{version}: a set being made.
std::string tmp_dir(std::string_view folder, int64_t id, std::string_view version);
// "%03d.jpg".
std::string sheet_name(int64_t sheet);

// Whether text is exactly 8 hexadecimal digits (either case).
bool is_version(std::string_view text);

// A set's folder name read back.
struct FolderName {
  int64_t id = 0;
  std::string version;  // as written
  bool operator==(const FolderName&) const = default;
};
// "{id}-{version}" with an id above 0 (a "+" or leading zeros are taken) and
// a version of 8 hex digits; anything else is not a set's name.
std::optional<FolderName> parse_folder(std::string_view name);

// The manifest beside the sheets: one compact JSON object.
struct Manifest {
  int64_t interval_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t count = 0;  // tiles in all
  int64_t sheets = 0;
};
std::string manifest_json(const Manifest& m);

// A run of several sheets ended because its caller asked it to; the
// sheets it had finished stay.
inline const Sentinel kErrSheetsStopped{ErrorKind::Canceled, "sheets stopped"};

// What one FFmpeg run needs: one sheet, or several in a row from one
// decode, which spares a run's start and its seek per sheet.
struct SheetJob {
  std::string path;  // the media file
  int64_t sheet = 0;
  int64_t tiles = 0;  // on the sheets of this run in all
  std::string tone;
  // The first sheet's file; the others of the run go beside it under
  // their own names (sheet_name).
  std::string out;
  int64_t sheets = 1;  // in the run, from `sheet` on
  // Asked about every second while a run of several sheets goes on, with
  // the sheets it has finished; false stops it (kErrSheetsStopped).
  std::function<bool(int64_t finished)> go_on;
};

// FFmpeg's arguments for a run. One sheet is written to job.out +
// ".part"; several are written by their names, each appearing only when
// whole, and FFmpeg reports its progress on its standard output. Only key
// frames are decoded; a run that starts after the first sheet seeks
// before the input.
std::vector<std::string> sheet_args(const Layout& layout, const SheetJob& job);

// How long one sheet may take.
inline constexpr auto kSheetLimit = std::chrono::minutes(30);

// Makes the run's sheets at low priority, bounded by kSheetLimit a sheet.
// No partial file stays; a sheet appears under its name only when FFmpeg
// made its picture. Failures are returned: kErrCouldNotRun when FFmpeg is
// at fault, the caller's cancellation when that ended it,
// kErrSheetsStopped when go_on said so, else the file's.
Status ffmpeg_sheet(const Context& ctx, const std::string& ffmpeg, const Layout& layout,
                    const SheetJob& job, Duration limit = kSheetLimit);

// The size of a JPEG picture, read from its markers up to the first frame
// header within the first 64 KiB.
struct PictureSize {
  int width = 0;
  int height = 0;
};
Result<PictureSize> jpeg_size(std::string_view head);

}  // namespace vc::trickplay
