/*
 * Searches a subtitle provider for a library file and stores the chosen subtitle on disk with a
 * database row. Searches are cached and shared: callers asking the same thing wait on one
 * background task, guarded by mu_ and signalled through done_. A download only takes a result that
 * a cached search still holds, so a search has to come first. Account, languages and the download
 * switch are kept in settings, and the credentials are also handed to the client.
 */
#include "onlinesubs/service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "base/private_dirs.h"
#include "base/text.h"
#include "db/errors.h"

namespace vc::onlinesubs {
namespace {

constexpr size_t kMaxHashes = 4096;

// True for an empty text, so callers check the length themselves.
bool lower_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The last element of the path without its extension.
std::string file_stem(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "Movie.2019.mkv" becomes "Movie.2019".
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

// Takes codes such as "en", "fil" and "pt-br". Capitals are refused, so text from outside is
// lowered before it gets here.
bool valid_language(std::string_view code) {
  if (code.size() == 2 || code.size() == 3) return lower_letters(code);
  const size_t dash = code.find('-');
  // Without a dash, find gives npos, which is neither 2 nor 3 and is refused here as well.
  if (dash != 2 && dash != 3) return false;
  return code.size() == dash + 3 && lower_letters(code.substr(0, dash)) &&
         lower_letters(code.substr(dash + 1));
}

// Bad codes and repeats are dropped and the order is kept: "EN, x1, en, pt-BR" gives en and pt-br
// if the limit allows two.
std::vector<std::string> parse_languages(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : split(to_lower_ascii(text), ',')) {
    std::string code(trim(piece));
    if (!valid_language(code)) continue;
    if (std::find(out.begin(), out.end(), code) != out.end()) continue;
    out.push_back(std::move(code));
    if (out.size() == kMaxLanguages) break;
  }
  return out;
}

OnlineSubtitles& online_subtitles_off() {
  // A function-local static is built once, on first use, and every caller shares it.
  static Off off(Error(ErrorKind::Unavailable, "online subtitles are not available"));
  return off;
}

// At least one search is allowed, as a limit of 0 would refuse them all. hashes_ is built from
// *clock_, so clock_ must stay declared before it in the class.
Service::Service(Options o)
    : q_(o.queries),
      settings_(std::move(o.settings)),
      client_(o.client),
      dir_(std::move(o.dir)),
      log_(std::move(o.log)),
      clock_(o.clock != nullptr ? o.clock : &system_clock()),
      max_searches_(std::max<size_t>(1, o.max_searches)),
      hashes_(Duration::zero(), kMaxHashes, *clock_) {}

// Tasks use this object's client, mutex and cache, so they must end before the members are
// destroyed.
Service::~Service() {
  tasks_.join();
}

// A setting that cannot be read counts as empty here and is not reported.
void Service::load(const Context& ctx) {
  std::string user = settings_.get(ctx, kUsernameKey, "").value_or("");
  std::string pass = settings_.get(ctx, kPasswordKey, "").value_or("");
  client_.set_credentials(user, std::move(pass));
}

// An empty name signs out: the password is dropped and nothing is verified. Otherwise the account
// is verified before it is stored, and a failure at any step returns before the client's
// credentials are replaced.
Status Service::set_account(const Context& ctx, std::string_view username,
                            const std::string& password) {
  const std::string user(trim(username));
  const std::string pass = user.empty() ? std::string() : password;
  if (!user.empty()) TRY(client_.verify(ctx, user, pass));
  TRY(settings_.set(ctx, kUsernameKey, user));
  TRY(settings_.set(ctx, kPasswordKey, pass));
  client_.set_credentials(user, pass);
  return ok();
}

std::vector<std::string> Service::languages(const Context& ctx) const {
  auto langs = parse_languages(settings_.get(ctx, kLanguagesKey, "").value_or(""));
  if (langs.empty()) langs = {"en"};
  return langs;
}

// Only the exact text "admins" restricts downloads; an unset, unreadable or unknown value means
// everyone.
std::string Service::downloads(const Context& ctx) const {
  return settings_.get(ctx, kDownloadsKey, "").value_or("") == "admins" ? "admins" : "everyone";
}

SubtitleStatus Service::status(const Context& ctx) {
  SubtitleStatus st{.available = available(),
                    .username = client_.username(),
                    .languages = languages(ctx),
                    .downloads = downloads(ctx)};
  // The account is asked for only when someone is signed in. A failure becomes text in the answer,
  // so the settings are still shown.
  if (st.available && !st.username.empty()) {
    auto acc = client_.status(ctx);
    if (acc)
      st.account = *acc;
    else
      st.error = acc.error().message();
  }
  return st;
}

// Uses the account the client has cached; until there is one, the remaining count and reset time
// keep their defaults.
Quota Service::quota() const {
  Quota q{.signed_in = !client_.username().empty()};
  if (auto acc = client_.cached()) {
    q.remaining = acc->remaining_downloads;
    if (!acc->reset_at.is_zero()) q.reset_at = acc->reset_at;
  }
  return q;
}

// Failures are put into the answer's error, so the caller still gets the languages and the quota.
SearchAnswer Service::search(const Context& ctx, int64_t file_id, std::vector<std::string> langs) {
  if (langs.size() > kMaxLanguages) langs.resize(kMaxLanguages);
  if (langs.empty()) langs = languages(ctx);
  SearchAnswer out{.available = available(), .languages = langs, .quota = quota()};
  if (!out.available) return out;
  auto hits = cached_search(ctx, file_id, langs);
  if (!hits) {
    out.error = hits.error().message();
    return out;
  }
  std::map<std::string, std::string> tracks;
  // If the stored subtitles cannot be listed, the results are still returned, just without track
  // ids.
  if (auto rows = q_.list_downloaded_subtitles(ctx, file_id)) {
    for (const auto& r : *rows)
      if (r.provider == kProvider) tracks[r.provider_file_id] = fmt::format("d{}", r.id);
  }
  for (auto& h : *hits) {
    auto it = tracks.find(std::to_string(h.file_id));
    out.results.push_back({.hit = std::move(h), .track_id = it == tracks.end() ? "" : it->second});
  }
  // Read again, so that the answer carries what the client has cached after the search.
  out.quota = quota();
  return out;
}

// The caller must hold mu_. Running searches are not removed, so the map may still be full
// afterwards and the caller has to check.
void Service::make_room(Time now) {
  for (auto it = searches_.begin(); it != searches_.end();) {
    if (it->second->done && now.since(it->second->at) >= kSearchFresh)
      it = searches_.erase(it);
    else
      ++it;
  }
  // Still full: the finished searches that finished first go.
  while (searches_.size() >= max_searches_) {
    auto oldest = searches_.end();
    for (auto it = searches_.begin(); it != searches_.end(); ++it)
      if (it->second->done && (oldest == searches_.end() || it->second->at < oldest->second->at))
        oldest = it;
    // Everything left is still running.
    if (oldest == searches_.end()) return;
    searches_.erase(oldest);
  }
}

Result<std::vector<opensubtitles::Hit>> Service::cached_search(
    const Context& ctx, int64_t file_id, const std::vector<std::string>& langs) {
  // The order of the languages is part of the key: "7|en,fr" and "7|fr,en" are two searches.
  const std::string key = fmt::format("{}|{}", file_id, join(langs, ","));
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    const Time now = clock_->now();
    auto it = searches_.find(key);
    if (it != searches_.end()) {
      const Entry& e = *it->second;
      // A running search is joined and a fresh success is reused. A failed or stale one is not, so
      // the next caller starts over.
      if (!e.done || (!e.err && now.since(e.at) < kSearchFresh)) entry = it->second;
    }
    if (!entry) {
      make_room(now);
      // Replacing an entry under its own key does not make the map grow, so that is allowed even
      // when it is full.
      if (searches_.size() >= max_searches_ && searches_.find(key) == searches_.end())
        return fail(kErrTooManySearches);
      entry = std::make_shared<Entry>();
      searches_[key] = entry;
      // The detached context keeps one caller's leaving from cancelling the search for the others;
      // kSearchLimit bounds it instead. The task holds its own pointer to the entry, which stays
      // valid if the map drops it.
      tasks_.spawn([this, entry, file_id, langs, base = ctx.detach()] {
        CancelSource limit(base, kSearchLimit);
        auto res = query(limit.context(), file_id, langs);
        std::lock_guard lock(mu_);
        if (res)
          entry->results = std::move(*res);
        else
          entry->err = res.error();
        // Results, time and done change under one lock, so a waiter that sees done also sees the
        // rest.
        entry->at = clock_->now();
        entry->done = true;
        done_.notify_all();
      });
    }
  }
  // Taking mu_ before notifying keeps the wake-up from falling between a waiter's check and its
  // sleep. wake is declared before the lock below so that mu_ is released before the callback is
  // taken down.
  auto wake = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    done_.notify_all();
  });
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return entry->done || ctx.done(); });
  // done is looked at first, so a finished search is answered even if the caller was cancelled
  // meanwhile.
  if (!entry->done) return fail(ctx.err().value_or(Error(kCanceled)));
  if (entry->err) return fail(*entry->err);
  return entry->results;
}

Result<std::vector<opensubtitles::Hit>> Service::query(const Context& ctx, int64_t file_id,
                                                       const std::vector<std::string>& langs) {
  const db::GetFileSubtitleTargetRow t = TRY(q_.get_file_subtitle_target(ctx, file_id));
  // The hash is empty when the file cannot be read, and the search then rests on the ids or the
  // name.
  opensubtitles::Query q{.movie_hash = file_hash(t.path), .languages = langs};
  // An episode is found by its show's id with season and episode, where a missing number goes in
  // as 0. The file name is used only if neither a show id nor a movie id is known.
  if (t.show_tmdb_id) {
    q.parent_tmdb_id = *t.show_tmdb_id;
    q.season = t.season_number.value_or(0);
    q.episode = t.episode_number.value_or(0);
  } else if (t.movie_tmdb_id) {
    q.tmdb_id = *t.movie_tmdb_id;
    q.imdb_id = t.movie_imdb_id.value_or("");
  } else {
    q.text = file_stem(t.path);
  }
  auto hits = TRY(client_.search(ctx, q));
  if (hits.size() > kMaxResults) hits.resize(kMaxResults);
  return hits;
}

// A hash is reused only while size and modification time, in nanoseconds, are unchanged, so a file
// replaced under the same path is hashed again.
std::string Service::file_hash(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (auto hit = hashes_.get(path); hit && hit->size == st.st_size && hit->mtime_ns == mtime)
    return hit->hash;
  auto h = opensubtitles::hash(path);
  if (!h) {
    log_.warn("subtitle hash", {{"path", path}, {"err", h.error()}});
    return "";
  }
  hashes_.set(path, FileHash{.size = st.st_size, .mtime_ns = mtime, .hash = *h});
  return *h;
}

std::optional<opensubtitles::Hit> Service::cached_result(int64_t file_id, const std::string& id) {
  // The bar ends the number, so file 7 does not match keys of file 70. The map is ordered, which
  // puts all keys with this prefix side by side.
  const std::string prefix = fmt::format("{}|", file_id);
  std::lock_guard lock(mu_);
  for (auto it = searches_.lower_bound(prefix);
       it != searches_.end() && it->first.starts_with(prefix); ++it) {
    // Age is not checked: a result can be downloaded for as long as its search stays in the map.
    if (!it->second->done) continue;
    for (const auto& h : it->second->results)
      if (std::to_string(h.file_id) == id) return h;
  }
  return std::nullopt;
}

// The key names the file and the result but not the user, so requests from different people join
// the same run.
Result<db::DownloadedSubtitle> Service::download(const Context& ctx, int64_t file_id,
                                                 const std::string& result_id, int64_t user_id) {
  if (!available()) return fail(kErrNoProvider);
  // Every caller waits for the shared run: the quota it may spend is spent
  // for them all.
  return memo::Do<db::DownloadedSubtitle>(downloads_, ctx.detach(),
                                          fmt::format("{}|{}", file_id, result_id),
                                          [this, file_id, result_id, user_id](const Context& c) {
                                            return fetch(c, file_id, result_id, user_id);
                                          });
}

Result<std::string> Service::write_file(int64_t file_id, const opensubtitles::Hit& hit,
                                        const std::string& language,
                                        const std::string& bytes) const {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir_) / std::to_string(file_id);
  // Owner-only, like the rest of the data folder.
  TRY(io::make_private_dirs(folder.string()));
  // The language is checked before it names the file, so the name is ours.
  const fs::path target = folder / fmt::format("{}-{}.{}.srt", kProvider, hit.file_id, language);
  // A slash in the name would move the target into another folder, and its parent would then
  // differ.
  if (target.parent_path() != folder) return fail(ErrorKind::Invalid, "subtitles: bad file name");
  TRY(io::write_file_atomic(target.string(), bytes, 0600));
  return target.string();
}

Result<db::DownloadedSubtitle> Service::fetch(const Context& ctx, int64_t file_id,
                                              const std::string& result_id, int64_t user_id) {
  auto existing = q_.get_downloaded_subtitle_by_provider_file(ctx, file_id, kProvider, result_id);
  if (existing) {
    struct stat st {};
    // A row whose file is still on disk is returned without asking the provider again.
    if (::stat(existing->path.c_str(), &st) == 0) return std::move(*existing);
    (void)q_.delete_downloaded_subtitle(ctx, existing->id, file_id);  // downloaded again below
  } else if (!existing.error().is(db::kNoRows)) {
    return fail(existing.error());
  }
  std::optional<opensubtitles::Hit> hit = cached_result(file_id, result_id);
  // The id alone is not enough, since language, release and flags come from the search result.
  if (!hit) return fail(kErrNoSuchResult);
  opensubtitles::Download got = TRY(client_.download(ctx, hit->file_id));
  // The provider's language names the file and the row: only a plain code.
  std::string language = to_lower_ascii(hit->language);
  // Anything that is not a plain code, including text with a slash, becomes "und" before it
  // reaches the path.
  if (!valid_language(language)) language = "und";
  const std::string path = TRY(write_file(file_id, *hit, language, got.bytes));
  db::InsertDownloadedSubtitleParams p{.media_file_id = file_id,
                                       .provider = std::string(kProvider),
                                       .provider_file_id = result_id,
                                       .language = language,
                                       .release = hit->release,
                                       .hearing_impaired = hit->hearing_impaired ? 1 : 0,
                                       .forced = hit->foreign_parts_only ? 1 : 0,
                                       .hash_match = hit->hash_match ? 1 : 0,
                                       .path = path};
  // An id of 0 or less leaves the downloader unset.
  if (user_id > 0) p.downloaded_by = user_id;
  auto row = q_.insert_downloaded_subtitle(ctx, p);
  if (row) return row;
  // No row back is taken to mean that one exists already. It is returned and the file stays, since
  // that row may name the same path; after other errors the file is removed.
  if (row.error().is(db::kNoRows))
    return q_.get_downloaded_subtitle_by_provider_file(ctx, file_id, kProvider, result_id);
  ::unlink(path.c_str());
  return row;
}

// A failed read is logged and looks like an empty list to the caller.
std::vector<db::DownloadedSubtitle> Service::list(const Context& ctx, int64_t file_id) const {
  auto rows = q_.list_downloaded_subtitles(ctx, file_id);
  if (!rows) {
    log_.warn("downloaded subtitles", {{"file", file_id}, {"err", rows.error()}});
    return {};
  }
  return std::move(*rows);
}

Result<db::DownloadedSubtitle> Service::get(const Context& ctx, int64_t file_id, int64_t id) const {
  return q_.get_downloaded_subtitle(ctx, id, file_id);
}

Status Service::remove(const Context& ctx, int64_t file_id, int64_t id) {
  // The row is read first because it holds the path, which is lost once the row is deleted. The
  // file goes last, so a failed delete leaves both in place.
  const db::DownloadedSubtitle row = TRY(get(ctx, file_id, id));
  TRY(q_.delete_downloaded_subtitle(ctx, id, file_id));
  ::unlink(row.path.c_str());  // a file already gone is no failure
  return ok();
}

}  // namespace vc::onlinesubs
