/*
 * Builds a viewer's shared state from limits, a library and a decision, then answers visibility
 * questions from it. Viewer::make works out the playable files and folder paths once, so later
 * questions need only the stored sets and no library. Without a state, the yes-or-no questions
 * pass and the set getters return one shared empty set. with_viewer and viewer_in carry the result
 * through a request's context.
 */
#include "access/viewer.h"

#include <atomic>

namespace vc::access {
namespace {

const ContextKey<Viewer> kViewerKey;

const std::unordered_set<int64_t>& no_ids() {
  static const std::unordered_set<int64_t> empty;
  return empty;
}

}  // namespace

Viewer Viewer::make(int64_t user_id, Limits limits, Library& lib, Decision d) {
  static std::atomic<uint64_t> made{0};
  auto s = std::make_shared<State>();
  s->user_id = user_id;
  // Pre-increment makes the first build 1, which leaves 0 for the absent viewer; the atomic keeps
  // numbers distinct across threads.
  s->generation = ++made;
  // Must run before the moves below, because playable reads the movie and episode sets of d and
  // the limits.
  s->files = playable(lib, limits, d);
  s->movies = std::move(d.movies);
  s->shows = std::move(d.shows);
  s->episodes = std::move(d.episodes);
  // No list means every folder is allowed, while an empty list allows none, so emplace runs even
  // if no folder matches.
  if (!limits.all_folders) {
    s->folders.emplace();
    for (const auto& f : lib.folders)
      if (limits.folder_allows(f.id)) s->folders->push_back(f.path);
  }
  s->limits = std::move(limits);
  Viewer v;
  v.s_ = std::move(s);
  return v;
}

const std::optional<std::vector<std::string>>& Viewer::folders() const {
  static const std::optional<std::vector<std::string>> every;
  return s_ ? s_->folders : every;
}

bool Viewer::file_allowed(std::string_view path, std::optional<int64_t> height) const {
  if (!s_) return true;
  if (s_->folders) {
    const auto& fs = *s_->folders;
    if (std::none_of(fs.begin(), fs.end(), [&](const std::string& f) { return under(f, path); }))
      return false;
  }
  // An unknown height is judged as height 0.
  return s_->limits.quality_allows(quality_step(height.value_or(0)));
}

bool Viewer::file(std::string_view path, std::optional<int64_t> height, int64_t movie_id,
                  int64_t episode_id) const {
  if (!s_) return true;
  if (!file_allowed(path, height)) return false;
  // The movie id wins when both ids are set, the same precedence playable uses.
  if (movie_id != 0) return movie(movie_id);
  if (episode_id != 0) return episode(episode_id);
  return !s_->limits.hide_unrated;
}

bool Viewer::sees(std::string_view kind, int64_t id) const {
  if (!s_ || kind.empty()) return true;
  if (kind == "movie") return movie(id);
  if (kind == "show" || kind == "tv") return show(id);
  if (kind == "episode") return episode(id);
  return false;
}

const std::unordered_set<int64_t>& Viewer::movies() const {
  return s_ ? s_->movies : no_ids();
}
const std::unordered_set<int64_t>& Viewer::shows() const {
  return s_ ? s_->shows : no_ids();
}
const std::unordered_set<int64_t>& Viewer::episodes() const {
  return s_ ? s_->episodes : no_ids();
}
const std::unordered_set<int64_t>& Viewer::files() const {
  return s_ ? s_->files : no_ids();
}

std::unordered_set<int64_t> playable(Library& lib, const Limits& l, const Decision& d) {
  lib.index();
  std::unordered_set<int64_t> out;
  for (const auto& f : lib.files) {
    if (!l.folder_allows(lib.folder_of(f)) || !l.quality_allows(quality_step(f.height))) continue;
    bool ok;
    if (f.movie_id != 0)
      ok = d.movies.contains(f.movie_id);
    else if (f.episode_id != 0)
      ok = d.episodes.contains(f.episode_id);
    else
      ok = !l.hide_unrated;
    if (ok) out.insert(f.id);
  }
  return out;
}

Viewer preview(int64_t user_id, const Limits& limits, Library& lib) {
  return Viewer::make(user_id, limits, lib, decide(lib, limits));
}

Context with_viewer(const Context& ctx, Viewer v) {
  return ctx.with_value(kViewerKey, std::make_shared<const Viewer>(std::move(v)));
}

Viewer viewer_in(const Context& ctx) {
  const Viewer* v = ctx.value(kViewerKey);
  // The copy shares the state, so it stays valid after the context is gone.
  return v ? *v : Viewer{};
}

}  // namespace vc::access
