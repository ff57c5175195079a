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

bool starts_with_any(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.front()) != std::string_view::npos;
}

}  // namespace

bool IsVideo(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kVideo = {
      ".mkv",  ".mp4", ".m4v", ".mov",  ".avi", ".wmv", ".ts",  ".m2ts", ".mts",
      ".webm", ".flv", ".mpg", ".mpeg", ".vob", ".ogm", ".ogv", ".divx"};
  std::string ext = unicode::lower(extension(name));
  for (auto v : kVideo)
    if (v == ext) return true;
  return false;
}

bool IgnoreDir(std::string_view name) {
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

bool IgnoreFile(std::string_view name) {
  return starts_with_any(name, ".") || detail::contains(patterns().sample_or_trailer, stem(name));
}

bool SkipFile(std::string_view name) {
  return starts_with_any(name, ".") || detail::contains(patterns().sample, stem(name));
}

bool TrailersDir(std::string_view name) {
  return unicode::lower(name) == "trailers";
}

bool SkipDir(std::string_view rel_folder) {
  std::string path = backslashes_to_slashes(rel_folder);
  auto parts = components(path);
  if (parts.size() == 1 && (parts[0].empty() || parts[0] == ".")) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (IgnoreDir(parts[i])) return true;
  return IgnoreDir(parts.back()) && !TrailersDir(parts.back());
}

Extra ParseExtra(std::string_view rel_path) {
  std::string path = backslashes_to_slashes(rel_path);
  auto parts = components(path);
  std::string_view base = stem(parts.back());
  std::span<const std::string_view> all(parts);
  std::string folder = join_slash(all.first(parts.size() - 1));
  if (parts.size() >= 2 && TrailersDir(parts[parts.size() - 2]))
    return {"trailer", join_slash(all.first(parts.size() - 2)), {}, true};
  std::string bare = unicode::lower(trim_chars(base, " ._-"));
  if (bare == "trailer" || bare == "movie-trailer") return {"trailer", std::move(folder), {}, true};
  if (auto m = detail::find(patterns().titled_trailer, base))
    return {"trailer", std::move(folder), std::string(m->group(1)), true};
  return {};
}

Guess ParseMovie(std::string_view rel_path) {
  return ParseMovie(rel_path, current_year());
}

Guess ParseMovie(std::string_view rel_path, int current_year) {
  std::string path = unicode::nfc(rel_path);
  auto parts = components(path);
  std::string_view base = stem(parts.back());
  std::string_view parent = parts.size() >= 2 ? parts[parts.size() - 2] : std::string_view{};

  Guess g;
  g.Kind = Kind::movie;
  const std::array<std::string_view, 2> id_names = {parent, base};
  readIDs(g, id_names);

  std::string file_name = spaced(stripIDs(base));
  std::string folder_name = spaced(stripIDs(parent));
  // A folder named with a year is the movie's own folder and names it best.
  bool from_folder = detail::contains(patterns().year, folder_name);

  TitleYear t = splitMovieTitle(from_folder ? folder_name : file_name, current_year);
  g.Title = std::move(t.title);
  g.Year = t.year;
  ReleaseTags tags = releaseTags(t.rest);
  g.Resolution = std::move(tags.resolution);
  g.Source = std::move(tags.source);
  g.Tags = std::move(tags.tags);

  if (from_folder) {
    TitleYear f = splitMovieTitle(file_name, current_year);
    OtherName o = otherName(g.Title, g.Year, f.title, f.year);
    g.FileTitle = std::move(o.title);
    g.FileYear = o.year;
  }
  return g;
}

Guess ParseEpisode(std::string_view rel_path) {
  return ParseEpisode(rel_path, current_year());
}

Guess ParseEpisode(std::string_view rel_path, int current_year) {
  const auto& p = patterns();
  std::string path = unicode::nfc(rel_path);
  auto parts = components(path);
  std::string name = spaced(stripIDs(stem(parts.back())));

  Guess g;
  g.Kind = Kind::unknown;

  // The top folder names the show unless it is the folder of one release.
  if (parts.size() >= 2 && !isReleaseName(parts[0])) {
    const std::array<std::string_view, 1> id_names = {parts[0]};
    readIDs(g, id_names);
    std::string f = stripIDs(parts[0]);
    TitleYear t = splitTitleYear(f, current_year);
    g.Title = t.title.empty() ? cleanTitle(f) : std::move(t.title);
    // Weak tag words in a show's real name (Complete, Extended) stay.
    if (!t.year && plainName(f)) g.Title = cleanTitle(f);
    g.Year = t.year;
  }

  std::optional<int> folder_season;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (unicode::lower(parts[i]) == "specials")
      folder_season = 0;
    else if (auto m = detail::find(p.season_folder, parts[i]))
      folder_season = number(m->group(1));
  }

  std::string_view text = name;
  std::string_view prefix, rest;
  auto around = [&](size_t start, size_t end) {
    prefix = text.substr(0, start);
    rest = text.substr(end);
  };
  if (auto se = detail::find(p.season_episode, text)) {
    g.Season = number(se->group(1));
    g.Episodes = expandEpisodes(number(se->group(2)), se->group(3));
    around(se->start, se->end);
  } else if (auto cr = detail::find(p.cross, text)) {
    g.Season = number(cr->group(1));
    g.Episodes = {number(cr->group(2))};
    around(cr->start, cr->end);
  } else if (auto wo = detail::find(p.worded_season_episode, text)) {
    g.Season = number(wo->group(1));
    g.Episodes = {number(wo->group(2))};
    around(wo->start, wo->end);
  } else if (FoundDate d = findDate(text); !d.date.empty()) {
    g.AirDate = std::move(d.date);
    g.AirDateAlt = std::move(d.alt);
    around(d.start, d.end);
  } else if (auto ln = folder_season ? detail::find(p.leading_number, text) : std::nullopt) {
    // A bare leading number is an episode only inside a season folder.
    g.Episodes = {number(ln->group(1))};
    around(0, ln->end);
  } else if (auto ew = detail::find(p.episode_word, text)) {
    g.Episodes = {number(ew->group(1))};
    around(ew->start, ew->end);
  } else if (auto pt = detail::find(p.part, text)) {
    int from = number(pt->group(1));
    g.Episodes = {from};
    if (pt->has(2)) {
      int to = number(pt->group(2));
      if (from < to && to - from <= 50) {
        g.Episodes.clear();
        for (int k = from; k <= to; ++k) g.Episodes.push_back(k);
      }
    }
    around(pt->start, pt->end);
  }

  // A season in the file name wins over the folder's.
  if (!g.Season && folder_season) g.Season = folder_season;
  if (!g.Season && !g.Episodes.empty()) g.Season = 1;
  if (!g.Episodes.empty() || !g.AirDate.empty()) g.Kind = Kind::episode;

  if (!prefix.empty()) {
    TitleYear t = splitTitleYear(prefix, current_year);
    std::string title = t.title.empty() ? cleanTitle(prefix) : std::move(t.title);
    if (!g.Title.empty()) {
      OtherName o = otherName(g.Title, g.Year, title, t.year);
      g.FileTitle = std::move(o.title);
      g.FileYear = o.year;
    } else {
      g.Title = std::move(title);
      g.Year = t.year;
    }
  }
  if (g.Title.empty()) g.Title = cleanTitle(text);

  auto set_tags = [&](ReleaseTags tags) {
    g.Resolution = std::move(tags.resolution);
    g.Source = std::move(tags.source);
    g.Tags = std::move(tags.tags);
  };
  if (!rest.empty()) {
    EpisodeTitle e = splitEpisodeTitle(rest);
    g.EpisodeTitle = std::move(e.title);
    set_tags(std::move(e.tags));
  } else if (g.Kind == Kind::unknown) {
    set_tags(splitEpisodeTitle(text).tags);
  }
  return g;
}

std::string MatchFolder(std::string_view library_type, std::string_view rel_path) {
  auto parts = components(rel_path);
  if (parts.size() < 2) return {};
  std::span<const std::string_view> all(parts);
  if (library_type != "tv") {
    if (detail::contains(patterns().year, stripIDs(parts[parts.size() - 2])))
      return join_slash(all.first(parts.size() - 1));
    return {};
  }
  if (isReleaseName(parts[0])) return {};
  return std::string(parts[0]);
}

}  // namespace vc::parser
