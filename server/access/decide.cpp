/*
 * Works out which movies, shows and episodes one person may see, and why. A file entry meets the
 * folder test first, then the quality test, and only past both is its title judged by rating or by
 * a rule by name. decide, explain and hidden keep this order, so their answers agree. The stages
 * are collected in bitmaps of catalogue ids, sized by one pass over the files. Library::index runs
 * ahead of that work and caches the folder of each file, which is why the Library is taken by
 * non-const reference.
 */
#include "access/decide.h"

#include <algorithm>

#include "base/text.h"
#include "parser/unicode.h"

namespace vc::access {
namespace {

bool in_scale(std::span<const std::string_view> scale, std::string_view r) {
  return std::find(scale.begin(), scale.end(), r) != scale.end();
}

bool lists(const RatingList& l, std::string_view r) {
  if (!l) return true;
  return std::find(l->begin(), l->end(), r) != l->end();
}

// Turns a step into its position so that steps compare as numbers: "720p" is 1 and "4K" is 3. Text
// that is no step gives -1, which the quality tests check for, so an unknown maximum refuses a
// file of known height.
int step_index(std::string_view step) {
  for (size_t i = 0; i < kQualitySteps.size(); ++i)
    if (kQualitySteps[i] == step) return static_cast<int>(i);
  return -1;
}

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// With slashes and backslashes alike: the path is the folder, or the folder
// (one trailing separator dropped) followed by a separator is a proper
// prefix of it. No allocation: it runs once per file and folder.
bool under_once(std::string_view folder, std::string_view path) {
  auto same = [](char a, char b) { return a == b || (is_sep(a) && is_sep(b)); };
  auto equal = [&](std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
  };
  if (equal(folder, path)) return true;
  // Dropped only after the whole texts were compared, so "/m/" still equals "/m/". A folder of "/"
  // becomes empty here and then holds "/a", whose first character is the separator.
  if (!folder.empty() && is_sep(folder.back())) folder.remove_suffix(1);
  // The length test must come first: it keeps path[folder.size()] in range and asks for at least
  // one character after the separator. For "/m", the path "/m/a" passes (4 > 3) and "/m/" does not
  // (3 > 3).
  return path.size() > folder.size() + 1 && is_sep(path[folder.size()]) &&
         equal(folder, path.substr(0, folder.size()));
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One stage's sets as bitmaps over catalogue ids (they are small and
// dense), counting as they fill: a stage costs a few byte writes per file.
class Sets {
 public:
  // The arguments are the largest ids, not counts, so one more slot is needed to make the largest
  // id a valid index. Slot 0 stays empty, because add() takes positive ids only.
  Sets(size_t movies, size_t shows, size_t episodes)
      : movies_(movies + 1), shows_(shows + 1), episodes_(episodes + 1) {}
  void add_movie(int64_t id) { counts_.movies += set(movies_, id); }
  // Marking the show together with the episode means a show is in a set only while at least one of
  // its episodes is.
  void add_episode(int64_t episode, int64_t show) {
    counts_.episodes += set(episodes_, episode);
    counts_.shows += set(shows_, show);
  }
  Counts counts() const { return counts_; }
  // The id is used as an index unchecked, so it must lie within the range the set was built for.
  bool movie(int64_t id) const { return movies_[id] != 0; }
  bool episode(int64_t id) const { return episodes_[id] != 0; }
  std::unordered_set<int64_t> movie_set() const { return ids(movies_, counts_.movies); }
  std::unordered_set<int64_t> show_set() const { return ids(shows_, counts_.shows); }
  std::unordered_set<int64_t> episode_set() const { return ids(episodes_, counts_.episodes); }
  size_t movie_range() const { return movies_.size(); }
  size_t episode_range() const { return episodes_.size(); }

 private:
  // Returns 1 only the first time an id is set. The callers add that to their counts, so a movie
  // with two files is counted once.
  static int set(std::vector<uint8_t>& bits, int64_t id) {
    uint8_t& b = bits[id];
    if (b) return 0;
    b = 1;
    return 1;
  }
  static std::unordered_set<int64_t> ids(const std::vector<uint8_t>& bits, int64_t n) {
    std::unordered_set<int64_t> out;
    out.reserve(n);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) out.insert(static_cast<int64_t>(i));
    return out;
  }
  std::vector<uint8_t> movies_, shows_, episodes_;
  Counts counts_;
};

// The largest ids the file entries name, to size the bitmaps.
struct Ranges {
  size_t movies = 0, shows = 0, episodes = 0;
  // Sets made from the same Ranges have equal lengths, so one loop index is valid in two of them.
  Sets sets() const { return Sets(movies, shows, episodes); }
};
Ranges ranges(const Library& lib) {
  Ranges r;
  for (const auto& f : lib.files) {
    // A negative id is raised to 0 before the cast; as a size_t, -1 would become a huge number and
    // so a huge bitmap.
    r.movies = std::max(r.movies, static_cast<size_t>(std::max<int64_t>(f.movie_id, 0)));
    r.shows = std::max(r.shows, static_cast<size_t>(std::max<int64_t>(f.show_id, 0)));
    r.episodes = std::max(r.episodes, static_cast<size_t>(std::max<int64_t>(f.episode_id, 0)));
  }
  return r;
}

// Adds one file entry that passed the stage's file test, when its title
// passes the title test.
template <class TitleTest>
void add(Sets& s, const Library& lib, const File& f, const TitleTest& title_ok) {
  // An entry with a movie id is treated as a movie only, even when that movie is missing from the
  // library or fails the test.
  if (f.movie_id > 0) {
    auto m = lib.movies.find(f.movie_id);
    if (m != lib.movies.end() && title_ok(m->second)) s.add_movie(f.movie_id);
    return;
  }
  // Both ids are needed. An entry with neither a movie nor a full episode link adds nothing to any
  // stage.
  if (f.episode_id > 0 && f.show_id > 0) {
    // The show's title is tested on behalf of the episode, so a show's episodes pass or fail the
    // title test together.
    auto sh = lib.shows.find(f.show_id);
    if (sh != lib.shows.end() && title_ok(sh->second)) s.add_episode(f.episode_id, f.show_id);
  }
}

}  // namespace

std::string rating(const std::optional<std::string>& stored) {
  if (!stored) return "";
  const std::string_view s = trim(*stored);
  if (on_movie_scale(s) || on_tv_scale(s)) return std::string(s);
  return "";
}

bool on_movie_scale(std::string_view r) {
  return in_scale(kMovieScale, r);
}
bool on_tv_scale(std::string_view r) {
  return in_scale(kTvScale, r);
}

// Tested from the top down, so the first bound reached wins: 1600 misses 2000 but reaches 1000 and
// is "1080p".
std::string_view quality_step(int64_t height) {
  if (height >= 2000) return "4K";
  if (height >= 1000) return "1080p";
  if (height >= 700) return "720p";
  if (height >= 1) return "SD";
  return "";
}

int64_t nominal_height(std::string_view step) {
  if (step == "4K") return 2160;
  if (step == "1080p") return 1080;
  if (step == "720p") return 720;
  if (step == "SD") return 480;
  return 0;
}

// Each band's lists contain those of the band before it. The empty band gives a present result
// with two absent lists, meaning no limit, which differs from nullopt, where the band has no lists
// of its own.
std::optional<BandLists> band_lists(std::string_view band) {
  auto list = [](std::initializer_list<std::string_view> l) {
    return RatingList(std::vector<std::string>(l.begin(), l.end()));
  };
  if (band.empty()) return BandLists{};
  if (band == "littleKids") return BandLists{list({"G"}), list({"TV-Y", "TV-G"})};
  if (band == "olderKids")
    return BandLists{list({"G", "PG"}), list({"TV-Y", "TV-Y7", "TV-G", "TV-PG"})};
  if (band == "teens")
    return BandLists{list({"G", "PG", "PG-13"}), list({"TV-Y", "TV-Y7", "TV-G", "TV-PG", "TV-14"})};
  return std::nullopt;
}

bool Limits::rating_allows(std::string_view r) const {
  if (r.empty()) return !hide_unrated;
  // The scale of the rating picks the list: under "olderKids" a movie rated "TV-PG" is looked up
  // in show_ratings and passes.
  return lists(on_tv_scale(r) ? show_ratings : movie_ratings, r);
}

const TitleRule* Limits::rule_for(std::string_view kind, int64_t tmdb_id) const {
  // Titles without a TMDB id share the value 0, so a rule for 0 would hit them all at once.
  if (tmdb_id == 0) return nullptr;
  for (const auto& t : titles)
    if (t.kind == kind && t.tmdb_id == tmdb_id) return &t;
  return nullptr;
}

bool Limits::title_allows(std::string_view kind, int64_t tmdb_id, std::string_view r) const {
  if (const TitleRule* rule = rule_for(kind, tmdb_id)) return rule->allow;
  return rating_allows(r);
}

// A file held by no folder arrives here as id 0, so it is refused under chosen folders unless the
// map itself has a true entry for 0.
bool Limits::folder_allows(int64_t folder_id) const {
  if (all_folders) return true;
  auto it = folders.find(folder_id);
  return it != folders.end() && it->second;
}

namespace {
// The quality test with convert-down given apart, so the what-if counts can
// ask it as if convert-down were off.
bool quality_passes(const Limits& l, int64_t height, bool convert_above) {
  const std::string_view step = quality_step(height);
  // A file of unknown height passes whatever the maximum is, since its step is empty.
  if (l.max_quality.empty() || step.empty() || convert_above) return true;
  const int max = step_index(l.max_quality);
  // With a maximum of "720p" (1), a file of height 1080 has step 2 and is refused, while one of
  // 480 has step 0 and passes.
  return max >= 0 && step_index(step) <= max;
}
}  // namespace

// The same test as quality_passes, for a caller that holds a step instead of a height.
bool Limits::quality_allows(std::string_view step) const {
  if (max_quality.empty() || step.empty() || convert_above) return true;
  const int max = step_index(max_quality);
  return max >= 0 && step_index(step) <= max;
}

bool under(std::string_view folder, std::string_view path) {
  if (under_once(folder, path)) return true;
  // Only texts with non-ASCII bytes can differ by composition.
  if (ascii(folder) && ascii(path)) return false;
  // Normalising makes an accented letter stored as one code point equal to the same letter stored
  // as base letter plus combining mark. It allocates, so it is left for last.
  return under_once(parser::unicode::nfc(folder), parser::unicode::nfc(path));
}

int64_t Library::folder_of(std::string_view path) const {
  const Folder* best = nullptr;
  for (const auto& f : folders) {
    // Skipping folders that are no longer than the best one saves the path comparison and lets the
    // first of equal length win.
    if (best && f.path.size() <= best->path.size()) continue;
    if (under(f.path, path)) best = &f;
  }
  return best ? best->id : 0;
}

// Only entries still at -1 are worked out, so calling this again is cheap. A later change to
// folders or to a file's path is not noticed unless folder is set back to -1.
void Library::index() {
  for (auto& f : files)
    if (f.folder < 0) f.folder = folder_of(f.path);
}

int64_t Library::folder_of(const File& f) const {
  return f.folder >= 0 ? f.folder : folder_of(f.path);
}

Decision decide(Library& lib, const Limits& l) {
  lib.index();
  const Ranges r = ranges(lib);
  Sets all = r.sets(), folders = r.sets(), quality = r.sets(), rated = r.sets(), final = r.sets(),
       unrated = r.sets(), no_convert = r.sets();
  auto every = [](const Title&) { return true; };
  auto by_rating = [&](const Title& t) { return l.rating_allows(t.rating); };
  auto by_name = [&](const Title& t) { return l.title_allows(t.kind, t.tmdb_id, t.rating); };
  auto no_rating = [](const Title& t) { return t.rating.empty(); };
  for (const auto& f : lib.files) {
    add(all, lib, f, every);
    if (!l.folder_allows(lib.folder_of(f))) continue;
    add(folders, lib, f, every);
    // Recorded before the quality cut and with convert-down off, because quality_only must know
    // which titles have a file within the maximum by itself.
    if (quality_passes(l, f.height, false)) add(no_convert, lib, f, every);
    if (!quality_passes(l, f.height, l.convert_above)) continue;
    add(quality, lib, f, every);
    // The three title stages each start from the files that passed quality, not from one another:
    // a rule by name can let in a title that the rating stage refused.
    add(rated, lib, f, by_rating);
    add(final, lib, f, by_name);
    add(unrated, lib, f, no_rating);
  }
  Decision d;
  d.all = all.counts();
  d.after_folders = folders.counts();
  d.after_quality = quality.counts();
  d.after_rating = rated.counts();
  d.final_counts = final.counts();
  d.unrated = unrated.counts();
  // Counts what is in the allowed folders without one file inside the maximum. Under "1080p" a
  // movie with files of 2160 and 1080 is not counted.
  for (size_t m = 0; m < folders.movie_range(); ++m)
    if (folders.movie(m) && !no_convert.movie(m)) ++d.quality_only.movies;
  for (size_t e = 0; e < folders.episode_range(); ++e)
    if (folders.episode(e) && !no_convert.episode(e)) ++d.quality_only.episodes;
  d.movies = final.movie_set();
  d.shows = final.show_set();
  d.episodes = final.episode_set();
  return d;
}

std::vector<std::pair<std::string, Counts>> band_counts(Library& lib, const Limits& limits) {
  std::vector<std::pair<std::string, Counts>> out;
  std::vector<std::string_view> bands(kFixedBands.begin(), kFixedBands.end());
  bands.push_back("");
  for (std::string_view band : bands) {
    Limits copy = limits;
    copy.rating_band = std::string(band);
    // Dereferenced unchecked: each band in kFixedBands must have its lists in band_lists, as the
    // empty band does.
    BandLists b = *band_lists(band);
    copy.movie_ratings = std::move(b.movies);
    copy.show_ratings = std::move(b.shows);
    out.emplace_back(std::string(band), decide(lib, copy).final_counts);
  }
  return out;
}

// Only the maximum varies, so with convert_above set each step gives the same counts.
std::vector<std::pair<std::string, Counts>> quality_counts(Library& lib, const Limits& limits) {
  std::vector<std::pair<std::string, Counts>> out;
  std::vector<std::string_view> steps(kQualitySteps.begin(), kQualitySteps.end());
  steps.push_back("");
  for (std::string_view step : steps) {
    Limits copy = limits;
    copy.max_quality = std::string(step);
    out.emplace_back(std::string(step), decide(lib, copy).after_quality);
  }
  return out;
}

std::map<int64_t, FolderCount> folder_counts(Library& lib) {
  lib.index();
  struct Acc {
    int64_t files = 0;
    std::unordered_set<int64_t> movies, shows;
  };
  std::map<int64_t, Acc> acc;
  for (const auto& f : lib.files) {
    // The entry is created by the first file that falls in the folder, so a folder without files
    // never appears.
    Acc& a = acc[lib.folder_of(f)];
    ++a.files;
    if (f.movie_id != 0) a.movies.insert(f.movie_id);
    if (f.show_id != 0) a.shows.insert(f.show_id);
  }
  std::map<int64_t, FolderCount> out;
  for (const auto& [id, a] : acc)
    out[id] = {a.files, static_cast<int64_t>(a.movies.size()),
               static_cast<int64_t>(a.shows.size())};
  return out;
}

Explanation explain(Library& lib, const Limits& l, std::string_view kind, int64_t id) {
  lib.index();
  // A kind other than "movie" is looked up among the shows.
  const bool movie = kind == "movie";
  const auto& titles = movie ? lib.movies : lib.shows;
  auto t = titles.find(id);
  if (t == titles.end()) return {false, "notInLibrary"};
  bool any = false, in_folders = false, in_quality = false;
  for (const auto& f : lib.files) {
    if ((movie ? f.movie_id : f.show_id) != id) continue;
    any = true;
    if (!l.folder_allows(lib.folder_of(f))) continue;
    in_folders = true;
    // Set only by a file that also passed the folder test. A 1080 file in a refused folder does
    // not help a title whose allowed file is too high; the reason is then "quality".
    if (quality_passes(l, f.height, l.convert_above)) in_quality = true;
  }
  if (!any) return {false, "notInLibrary"};
  if (!in_folders) return {false, "folders"};
  if (!in_quality) return {false, "quality"};
  if (const TitleRule* rule = l.rule_for(movie ? "movie" : "show", t->second.tmdb_id))
    return rule->allow ? Explanation{true, "allowedByName"} : Explanation{false, "hiddenByName"};
  if (l.rating_allows(t->second.rating)) return {true, "withinLimits"};
  // An empty rating is refused only when unrated titles are hidden, so emptiness alone tells the
  // two reasons apart.
  return {false, t->second.rating.empty() ? "unrated" : "rating"};
}

// Builds each key once, so sort_text is not called again for each comparison. The index beside the
// key leads back to the title for its year.
void sort_titles(std::vector<Title>& titles, const SortText& sort_text) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(titles.size());
  for (size_t i = 0; i < titles.size(); ++i)
    keys.emplace_back(
        parser::unicode::lower(sort_text(titles[i].kind, titles[i].id, titles[i].name)), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return titles[a.second].year < titles[b.second].year;
  });
  std::vector<Title> out;
  out.reserve(titles.size());
  // Titles are moved only after sorting, because the comparison still reads their years.
  for (const auto& k : keys) out.push_back(std::move(titles[k.second]));
  titles = std::move(out);
}

HiddenTitles hidden(Library& lib, const Limits& l, const SortText& sort_text) {
  lib.index();
  Sets s = ranges(lib).sets();
  auto every = [](const Title&) { return true; };
  for (const auto& f : lib.files)
    if (l.folder_allows(lib.folder_of(f)) && quality_passes(l, f.height, l.convert_above))
      add(s, lib, f, every);
  HiddenTitles out;
  auto place = [&](const Title& t) {
    // A title with a rule is decided by that rule, so its rating explains nothing.
    if (l.rule_for(t.kind, t.tmdb_id)) return;
    if (!t.rating.empty()) {
      if (!l.rating_allows(t.rating)) out.by_rating.push_back(t);
    } else if (!l.hide_unrated) {
      out.unrated.push_back(t);
    }
  };
  // at() finds each id, because add() marks only titles present in these maps.
  for (int64_t id : s.movie_set()) place(lib.movies.at(id));
  for (int64_t id : s.show_set()) place(lib.shows.at(id));
  sort_titles(out.by_rating, sort_text);
  sort_titles(out.unrated, sort_text);
  return out;
}

}  // namespace vc::access
