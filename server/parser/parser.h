// Which files and folders a library holds, and what their names say. Every
// function is pure over constant tables and patterns, safe from any thread.
// Relative paths are relative to the library folder and "/"-separated.
#pragma once

#include <string>
#include <string_view>

#include "parser/guess.h"

namespace vc::parser {

// Whether the name's extension (any case) is a video extension.
bool IsVideo(std::string_view name);
// Whether a library ignores folders of this name (hidden, extras, system).
bool IgnoreDir(std::string_view name);
// Whether a file of this name is hidden, a sample or a trailer.
bool IgnoreFile(std::string_view name);
// Whether the scanner skips a file of this name (hidden or a sample).
bool SkipFile(std::string_view name);
// Whether the scanner skips this folder; a Trailers folder is walked, but
// nothing below it or below any other ignored folder.
bool SkipDir(std::string_view rel_folder);
// Whether the folder name is "trailers" in any letter case.
bool TrailersDir(std::string_view name);

struct Extra {
  std::string kind;    // "trailer", the only kind of extra
  std::string folder;  // the movie's folder, relative and "/"-separated
  std::string title;   // the movie title the name gives, if any
  bool ok = false;     // whether the file is an extra at all
};
Extra ParseExtra(std::string_view rel_path);

// A file of a movie library; the title comes from the folder when the folder
// name has a year.
Guess ParseMovie(std::string_view rel_path);
Guess ParseMovie(std::string_view rel_path, int current_year);
// A file of a TV library: kind episode when an episode marker or an air date
// is found, else unknown.
Guess ParseEpisode(std::string_view rel_path);
Guess ParseEpisode(std::string_view rel_path, int current_year);

// The relative folder that stands for the file's title (a movie folder with
// a year, a show's top folder), or empty.
std::string MatchFolder(std::string_view library_type, std::string_view rel_path);

}  // namespace vc::parser
