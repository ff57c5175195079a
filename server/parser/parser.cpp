/*
 * Decides which files and folders of a library count, and turns a relative path into a Guess at
 * the movie or episode it holds. Both parsers normalize the path, split it into parts, take ids
 * out of the names, and then weigh folder names against the file name, leaving the text work to
 * the functions in names.h and the regular expressions in patterns(). Nothing is kept between
 * calls. Inside a call the parts are views into a local path string, so that string must outlive
 * them, and results are copied out as strings.
 */
#include "parser/parser.h"

#include <array>

#include "base/text.h"
#include "parser/names.h"
#include "parser/patterns.h"
#include "parser/unicode.h"

namespace vc::parser {
namespace {

using detail::patterns;

using detail::number;
using detail::trim_chars;

// No parts give an empty string, which is how a file at the library root gets an empty folder.
std::string join_slash(std::span<const std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string backslashes_to_slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The empty check comes first because front() on an empty view is undefined.
bool starts_with_any(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.front()) != std::string_view::npos;
}

}  // namespace

// The extension is compared whole, with its dot and in lower case, so "A.MKV" is a video and a
// name without a dot is not.
bool is_video(std::string_view name) {
  // Keep the size equal to the number of entries: a larger one would add empty views, and those
  // would match a name without an extension.
  static constexpr std::array<std::string_view, 17> kVideo = {
      ".mkv",  ".mp4", ".m4v", ".mov",  ".avi", ".wmv", ".ts",  ".m2ts", ".mts",
      ".webm", ".flv", ".mpg", ".mpeg", ".vob", ".ogm", ".ogv", ".divx"};
  std::string ext = unicode::lower(extension(name));
  for (auto v : kVideo)
    if (v == ext) return true;
  return false;
}

// A name must equal an entry in full, apart from case: "Other" is ignored, "Other People" is not.
bool ignore_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kIgnored = {"extras",
                                                                "featurettes",
                                                                "behind the scenes",
                                                                "deleted scenes",
                                                                "interviews",
                                                                "scenes",
                                                                "shorts",
                                                                "trailers",
                                                                "other",
                                                                "samples",
                                                                "sample",
                                                                "subs",
                                                                "subtitles",
                                                                "@eadir",
                                                                "#recycle",
                                                                ".recycle",
                                                                "lost+found",
                                                                "$recycle.bin",
                                                                "system volume information"};
  if (starts_with_any(name, "._")) return true;
  std::string lower = unicode::lower(name);
  for (auto v : kIgnored)
    if (v == lower) return true;
  return false;
}

bool ignore_file(std::string_view name) {
  return starts_with_any(name, ".") || detail::contains(patterns().sample_or_trailer, stem(name));
}

// Differs from ignore_file in its pattern, which doesn't cover trailers. Both test the stem, so
// the extension can't cause a match.
bool skip_file(std::string_view name) {
  return starts_with_any(name, ".") || detail::contains(patterns().sample, stem(name));
}

bool trailers_dir(std::string_view name) {
  return unicode::lower(name) == "trailers";
}

// An ignored folder hides everything below it, but a trailers folder is let through when it is the
// last part: "Film/Trailers" is kept, "Film/Trailers/Old" and "Film/Extras" are skipped.
bool skip_dir(std::string_view rel_folder) {
  std::string path = backslashes_to_slashes(rel_folder);
  auto parts = components(path);
  // The library root must be let through here, since ignore_dir would reject "." for its leading
  // dot.
  if (parts.size() == 1 && (parts[0].empty() || parts[0] == ".")) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (ignore_dir(parts[i])) return true;
  return ignore_dir(parts.back()) && !trailers_dir(parts.back());
}

// The first rule that fits wins: a file inside a trailers folder, a file called just "trailer" or
// "movie-trailer", then a name with a title in it. A file in a trailers folder belongs to the
// folder above, so "Film/Trailers/a.mkv" gives "Film" and "Trailers/a.mkv" gives an empty folder.
// Otherwise the result is a default Extra.
Extra parse_extra(std::string_view rel_path) {
  std::string path = backslashes_to_slashes(rel_path);
  auto parts = components(path);
  std::string_view base = stem(parts.back());
  std::span<const std::string_view> all(parts);
  std::string folder = join_slash(all.first(parts.size() - 1));
  if (parts.size() >= 2 && trailers_dir(parts[parts.size() - 2]))
    return {"trailer", join_slash(all.first(parts.size() - 2)), {}, true};
  std::string bare = unicode::lower(trim_chars(base, " ._-"));
  if (bare == "trailer" || bare == "movie-trailer") return {"trailer", std::move(folder), {}, true};
  // Searches base rather than the lower-cased bare, so the captured title keeps its case.
  if (auto m = detail::find(patterns().titled_trailer, base))
    return {"trailer", std::move(folder), std::string(m->group(1)), true};
  return {};
}

Guess parse_movie(std::string_view rel_path) {
  return parse_movie(rel_path, current_year());
}

// With "Harbour (1995)/The Harbour 1996.mkv" the folder gives the title "Harbour" and 1995, and
// the file's differing "The Harbour" and 1996 go to file_title and file_year. If the parent has no
// year, or the file lies at the root, the file name alone is used.
Guess parse_movie(std::string_view rel_path, int current_year) {
  // Composed and decomposed spellings of a letter become the same bytes, so they yield equal
  // titles.
  std::string path = unicode::nfc(rel_path);
  auto parts = components(path);
  std::string_view base = stem(parts.back());
  std::string_view parent = parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view{};

  Guess g;
  g.kind = Kind::Movie;
  // The folder comes first because read_ids keeps the first valid id of each kind.
  const std::array<std::string_view, 2> id_names = {parent, base};
  read_ids(g, id_names);

  // Ids go before any year is looked for, or the digits of [tmdbid-1999] could pass for one.
  // Underscores become spaces because they would block the word boundary a year needs.
  std::string file_name = spaced(strip_ids(base));
  std::string folder_name = spaced(strip_ids(parent));
  // A folder named with a year is the movie's own folder and names it best.
  bool from_folder = detail::contains(patterns().year, folder_name);

  TitleYear t = split_movie_title(from_folder ? folder_name : file_name, current_year);
  g.title = std::move(t.title);
  g.year = t.year;
  // Tags are read only from what follows the title, so words of the title can't become tags.
  ReleaseTags tags = release_tags(t.rest);
  g.resolution = std::move(tags.resolution);
  g.source = std::move(tags.source);
  g.tags = std::move(tags.tags);

  if (from_folder) {
    TitleYear f = split_movie_title(file_name, current_year);
    OtherName o = other_name(g.title, g.year, f.title, f.year);
    g.file_title = std::move(o.title);
    g.file_year = o.year;
  }
  return g;
}

Guess parse_episode(std::string_view rel_path) {
  return parse_episode(rel_path, current_year());
}

// The top folder names the show, folders below it may give the season, and a marker in the file
// name gives the episode. The marker also cuts the name in two. For "Iron
// Coast/Iron.Coast.S01E02.Rose.720p.mkv" the prefix "Iron.Coast." repeats the folder's title and
// is dropped, and the rest ".Rose.720p" gives the episode title and the resolution.
Guess parse_episode(std::string_view rel_path, int current_year) {
  const auto& p = patterns();
  std::string path = unicode::nfc(rel_path);
  auto parts = components(path);
  std::string name = spaced(strip_ids(stem(parts.back())));

  Guess g;
  g.kind = Kind::Unknown;

  // The top folder names the show unless it is the folder of one release.
  if (parts.size() >= 2 && !is_release_name(parts[0])) {
    // Only the show folder's ids are read; those in the file name are stripped and not used.
    const std::array<std::string_view, 1> id_names = {parts[0]};
    read_ids(g, id_names);
    std::string f = strip_ids(parts[0]);
    // Without a year the split stops at the first tag, turning "Show Name Complete" into "Show
    // Name"; the plain_name check below restores the full name.
    TitleYear t = split_title_year(f, current_year);
    g.title = t.title.empty() ? clean_title(f) : std::move(t.title);
    // Weak tag words in a show's real name (Complete, Extended) stay.
    if (!t.year && plain_name(f)) g.title = clean_title(f);
    g.year = t.year;
  }

  // Optional because 0 is a real season, that of specials. The loop leaves out the top folder and
  // the file itself, and the deepest matching folder wins.
  std::optional<int> folder_season;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (unicode::lower(parts[i]) == "specials")
      folder_season = 0;
    else if (auto m = detail::find(p.season_folder, parts[i]))
      folder_season = number(m->group(1));
  }

  std::string_view text = name;
  std::string_view prefix, rest;
  // Records the text on either side of the marker. Both views stay empty when no pattern matches,
  // and the steps after the chain rely on that.
  auto around = [&](size_t start, size_t end) {
    prefix = text.substr(0, start);
    rest = text.substr(end);
  };
  // The order settles names that fit several patterns: markers with both season and episode come
  // first, then dates, then the looser forms with one number. A date must precede those, or its
  // digits could be taken for an episode.
  if (auto se = detail::find(p.season_episode, text)) {
    g.season = number(se->group(1));
    // For S01E01E02E03 the first number is 1 and the third group holds "E02E03", giving episodes
    // 1, 2 and 3.
    g.episodes = expand_episodes(number(se->group(2)), se->group(3));
    around(se->start, se->end);
  } else if (auto cr = detail::find(p.cross, text)) {
    g.season = number(cr->group(1));
    g.episodes = {number(cr->group(2))};
    around(cr->start, cr->end);
  } else if (auto wo = detail::find(p.worded_season_episode, text)) {
    g.season = number(wo->group(1));
    g.episodes = {number(wo->group(2))};
    around(wo->start, wo->end);
  } else if (FoundDate d = find_date(text); !d.date.empty()) {
    g.air_date = std::move(d.date);
    g.air_date_alt = std::move(d.alt);
    around(d.start, d.end);
  } else if (auto ln = folder_season ? detail::find(p.leading_number, text) : std::nullopt) {
    // A bare leading number is an episode only inside a season folder.
    g.episodes = {number(ln->group(1))};
    around(0, ln->end);
  } else if (auto ew = detail::find(p.episode_word, text)) {
    g.episodes = {number(ew->group(1))};
    around(ew->start, ew->end);
  } else if (auto pt = detail::find(p.part, text)) {
    int from = number(pt->group(1));
    // Stands unless the range is usable: parts 2 to 4 give 2, 3, 4, while a backward range or one
    // more than 50 apart keeps just its first number.
    g.episodes = {from};
    if (pt->has(2)) {
      int to = number(pt->group(2));
      if (from < to && to - from <= 50) {
        g.episodes.clear();
        for (int k = from; k <= to; ++k) g.episodes.push_back(k);
      }
    }
    around(pt->start, pt->end);
  }

  // A season in the file name wins over the folder's.
  if (!g.season && folder_season) g.season = folder_season;
  // An episode number with no season anywhere counts as season 1. A file known only by its air
  // date gets no such default, and a folder season of 0 is kept because the test is for presence,
  // not value.
  if (!g.season && !g.episodes.empty()) g.season = 1;
  if (!g.episodes.empty() || !g.air_date.empty()) g.kind = Kind::Episode;

  // If the folder has named the show, the prefix can only add a differing file title or year;
  // otherwise it names the show itself.
  if (!prefix.empty()) {
    TitleYear t = split_title_year(prefix, current_year);
    std::string title = t.title.empty() ? clean_title(prefix) : std::move(t.title);
    if (!g.title.empty()) {
      OtherName o = other_name(g.title, g.year, title, t.year);
      g.file_title = std::move(o.title);
      g.file_year = o.year;
    } else {
      g.title = std::move(title);
      g.year = t.year;
    }
  }
  // Last resort when neither folder nor prefix gave a title: the whole file name, marker included.
  if (g.title.empty()) g.title = clean_title(text);

  auto set_tags = [&](ReleaseTags tags) {
    g.resolution = std::move(tags.resolution);
    g.source = std::move(tags.source);
    g.tags = std::move(tags.tags);
  };
  // A name that ends in its marker has no rest, so it gets neither episode title nor tags. Without
  // any marker the whole name is searched for tags, but its words are not taken as an episode
  // title.
  if (!rest.empty()) {
    EpisodeTitle e = split_episode_title(rest);
    g.episode_title = std::move(e.title);
    set_tags(std::move(e.tags));
  } else if (g.kind == Kind::Unknown) {
    set_tags(split_episode_title(text).tags);
  }
  return g;
}

// For "tv" the top folder is returned, so "Show/Season 1/a.mkv" gives "Show". For other types it
// is the full path of the file's own folder, and only if that is named with a year: "Films/Harbour
// (1995)/a.mkv" gives "Films/Harbour (1995)". Empty means no folder stands for the title, as for a
// file at the root or a show folder named like a release.
std::string match_folder(std::string_view library_type, std::string_view rel_path) {
  auto parts = components(rel_path);
  if (parts.size() < 2) return {};
  std::span<const std::string_view> all(parts);
  if (library_type != "tv") {
    // Ids are stripped for the year test only; the returned path keeps them, so it still names the
    // real folder.
    if (detail::contains(patterns().year, strip_ids(parts[parts.size() - 2])))
      return join_slash(all.first(parts.size() - 1));
    return {};
  }
  if (is_release_name(parts[0])) return {};
  return std::string(parts[0]);
}

}  // namespace vc::parser
