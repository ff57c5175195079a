// The viewer: what one limited person may see and play, in the form request
// handling asks it. A default-made Viewer is the absent viewer (admins and
// people without limits): every question answers yes and Filter keeps the
// whole list, so callers never need a case of their own for it.
//
// A Viewer is immutable once built and cheap to copy (it shares one built
// state), so any number of requests and threads may hold it without a lock;
// a rebuild makes a new one and requests holding the old one finish with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "access/decide.h"
#include "base/context.h"

namespace vc::access {

class Viewer {
 public:
  Viewer() = default;  // the absent viewer

  // The viewer of a decision made over lib for user_id's limits; it takes
  // the decision's sets over.
  static Viewer make(int64_t user_id, Limits limits, Library& lib, Decision d);

  bool limited() const { return s_ != nullptr; }
  int64_t user_id() const { return s_ ? s_->user_id : 0; }
  // Which build of a view this is: every make() gives a new number (0 for
  // the absent viewer), so what is worked out for one view can be kept
  // until the person's next rebuild.
  uint64_t generation() const { return s_ ? s_->generation : 0; }
  // The limits the viewer was built from; nothing for the absent viewer.
  const Limits* limits() const { return s_ ? &s_->limits : nullptr; }
  // The paths of the folders the person may watch from, in the snapshot's
  // order; absent when every folder is allowed (and for the absent viewer).
  const std::optional<std::vector<std::string>>& folders() const;

  // Whether folders and quality let a file through, by path alone (it also
  // serves files the snapshot does not hold: recordings, new arrivals).
  bool file_allowed(std::string_view path, std::optional<int64_t> height) const;
  // file_allowed, then the file's movie or episode must be visible; a file
  // of no title needs unrated titles shown.
  bool file(std::string_view path, std::optional<int64_t> height, int64_t movie_id,
            int64_t episode_id) const;
  bool live_tv() const { return !s_ || s_->limits.live_tv; }
  // A view of the stored limit ("" for the absent viewer), valid while the
  // viewer is: both branches are views, so no temporary string is made.
  std::string_view max_quality() const {
    return s_ ? std::string_view(s_->limits.max_quality) : std::string_view();
  }
  // The nominal height of the maximum quality (2160, 1080, 720, 480); 0 for none.
  int64_t max_height() const { return s_ ? nominal_height(s_->limits.max_quality) : 0; }
  bool movie(int64_t id) const { return !s_ || s_->movies.contains(id); }
  bool show(int64_t id) const { return !s_ || s_->shows.contains(id); }
  bool episode(int64_t id) const { return !s_ || s_->episodes.contains(id); }
  // Whether a present file is playable, from the set worked out at the
  // rebuild: no database read.
  bool present_file(int64_t id) const { return !s_ || s_->files.contains(id); }
  // Whether an item of kind ("" always passes, "movie", "show" or "tv",
  // "episode"; any other kind never) with id is visible.
  bool sees(std::string_view kind, int64_t id) const;

  // The sets as built (empty for the absent viewer).
  const std::unordered_set<int64_t>& movies() const;
  const std::unordered_set<int64_t>& shows() const;
  const std::unordered_set<int64_t>& episodes() const;
  const std::unordered_set<int64_t>& files() const;

 private:
  struct State {
    int64_t user_id = 0;
    uint64_t generation = 0;
    Limits limits;
    std::optional<std::vector<std::string>> folders;
    std::unordered_set<int64_t> movies, shows, episodes, files;
  };
  std::shared_ptr<const State> s_;
};

// The playable files of a decision: in allowed folders and quality, and of
// a visible movie or episode (a file of no title while unrated titles are
// shown). A file of two episodes is playable when either is visible.
std::unordered_set<int64_t> playable(Library& lib, const Limits& limits, const Decision& d);

// A viewer for limits that are not saved, built without storing anything
// (the limits check asks it what a change would stop).
Viewer preview(int64_t user_id, const Limits& limits, Library& lib);

// The items the viewer may see, in their order. key(item) gives the kind
// and id that Viewer::sees judges. The list is taken by value: the absent
// viewer hands back the very list given, untouched and without a copy when
// the caller moves it in; a limited viewer removes the rest in place.
template <class T, class Key>
std::vector<T> filter(const Viewer& v, std::vector<T> items, Key key) {
  if (!v.limited()) return items;
  std::erase_if(items, [&](const T& item) {
    const auto [kind, id] = key(item);
    return !v.sees(kind, id);
  });
  return items;
}

// The viewer argument of the catalogue statements: the limited person's id,
// else 0. Never the signed-in id: a person without limits has no visible
// rows, and an admin seeing as someone would get their own view.
inline int64_t viewer_arg(const Viewer& v) {
  return v.limited() ? v.user_id() : 0;
}

// The request's viewer travels in its context; a context without one reads
// as the absent viewer. API areas read it through api::viewer_param.
Context with_viewer(const Context& ctx, Viewer v);
Viewer viewer_in(const Context& ctx);

}  // namespace vc::access
