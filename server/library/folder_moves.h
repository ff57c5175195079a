// Moving folders between libraries and removing a folder from its library.
// Each operation is one write transaction that commits whole or leaves
// nothing behind; its plan runs the very same transaction and rolls it back,
// so a confirmation shows exactly what the change will do. Nothing on disk
// is touched. Callers make sure no scan or matching pass of a library
// involved runs meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::library {

// What a move does (or did).
struct MovePlan {
  db::Library to;                          // the target library
  std::vector<db::LibraryFolder> folders;  // source by source, request order within
  int64_t files = 0;                       // files that change library
  int64_t in_both = 0;                     // titles both libraries of a merge hold, folded
  int64_t arrive = 0;                      // titles of merged libraries that arrive as new
  int64_t people_with_both = 0;            // people with marks on both copies of a folded title
  std::vector<db::Library> removed;        // libraries left without folders, deleted
  bool reread = false;                     // a source had the other type
  int64_t titles_gone = 0;                 // re-read: titles left without files, deleted
  int64_t episodes_gone = 0;               // re-read: episode links of the moved files
  int64_t marks_gone = 0;                  // re-read: marks on the deleted titles
  int64_t people_losing_marks = 0;         // re-read: distinct people among them
};

// What removing a folder does (or did).
struct Removal {
  db::Library library;
  db::LibraryFolder folder;
  int64_t files = 0;     // file rows deleted
  int64_t titles = 0;    // titles left without files, deleted
  int64_t episodes = 0;  // episode links of the deleted files
  int64_t marks = 0;     // marks on the deleted titles
  int64_t people = 0;    // distinct people among them
};

// A folder, its library or the target does not exist, or no folder was named.
inline const Sentinel kFolderNotFound{ErrorKind::NotFound, "folder not found"};
inline const Sentinel kAlreadyInLibrary{ErrorKind::Conflict,
                                        "the folder is already in that library"};
inline const Sentinel kLastFolder{ErrorKind::Conflict, "a library keeps at least one folder"};

// The refusal to move some folders of a same-type library: a title with
// files in two of its folders is one title and would have to be split.
struct SplitError : ErrorDetail {
  std::string folder;   // the first moving folder of that library
  std::string library;  // its name
};

// The queries must be pool-bound: each call opens its own transaction.
Result<MovePlan> plan_move(const Context& ctx, db::Transactions q, int64_t target,
                           std::span<const int64_t> folder_ids);
Result<MovePlan> move(const Context& ctx, db::Transactions q, int64_t target,
                      std::span<const int64_t> folder_ids);
Result<Removal> plan_remove_folder(const Context& ctx, db::Transactions q, int64_t folder_id);
Result<Removal> remove_folder(const Context& ctx, db::Transactions q, int64_t folder_id);

}  // namespace vc::library
