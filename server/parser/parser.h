// Which files and folders a library holds, and what their names say. Every
// function is pure over constant tables and patterns, safe from any thread.
// Relative paths are relative to the library folder and "/"-separated.
#pragma once

#include <string>
#include <string_view>

#include "parser/guess.h"

namespace vc::parser {

// Whether the name's extension (any case) is a video extension.
bool is_video(std::string_view name);
// Whether a library ignores folders of this name (hidden, extras, system).
bool ignore_dir(std::string_view name);
// Whether a file of this name is hidden, a sample or a trailer.
bool ignore_file(std::string_view name);
// Whether the scanner skips a file of this name (hidden or a sample).
bool skip_file(std::string_view name);
// Whether the scanner skips this folder; a Trailers folder is walked, but
// nothing below it or below any other ignored folder.
bool skip_dir(std::string_view rel_folder);
// Whether the folder name is "trailers" in any letter case.
bool trailers_dir(std::string_view name);

struct Extra {
  std::string kind;    // "trailer", the only kind of extra
  std::string folder;  // the movie's folder, relative and "/"-separated
  std::string title;   // the movie title the name gives, if any
  bool ok = false;     // whether the file is an extra at all
};
Extra parse_extra(std::string_view rel_path);

// A file of a movie library; the title comes from the folder when the folder
// name has a year.
Guess parse_movie(std::string_view rel_path);
Guess parse_movie(std::string_view rel_path, int current_year);
// A file of a TV library: kind episode when an episode marker or an air date
// is found, else unknown.
Guess parse_episode(std::string_view rel_path);
Guess parse_episode(std::string_view rel_path, int current_year);

// The relative folder that stands for the file's title (a movie folder with
// a year, a show's top folder), or empty.
std::string match_folder(std::string_view library_type, std::string_view rel_path);

// What the guesses of this build depend on besides the path: the parser's
// sources, the Unicode tables it normalises with and the year (a year past
// the next is a title word). Guesses made under another fingerprint may
// read differently now.
std::string fingerprint();

}  // namespace vc::parser
