/*
 * Turns a pasted MDBList reference into list entries. A fetch parses the reference, checks for a
 * key, asks MDBList for the items and goes through them in order, using the resolver just for
 * those without a TMDB id, then leaves filtering, repeats and ranks to finish. MDBList's failures
 * get their words from mdblist_error, while a failed title lookup costs that entry its id and no
 * more, unless the context is done.
 */
#include "lists/mdblist_source.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url.hpp>

#include "base/text.h"

namespace vc::lists {

namespace {

const RE2& ref_part() {
  static const RE2 re("^[A-Za-z0-9_.~-]{1,100}$");
  return re;
}

const RE2& poster_link() {
  static const RE2 re(
      R"(^https://image\.tmdb\.org/t/p/[a-z0-9]+(/[A-Za-z0-9_-]+\.(?:jpg|png|webp))$)");
  return re;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Digits are checked before parsing, so a sign or an inner space gives none. "0" gives none too,
// and the parser below then refuses it for having one part instead of two.
std::optional<int64_t> positive(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto n = parse_int(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::string first_imdb(const mdblist::ListItem& it) {
  std::string_view a = trim(it.ids.imdb);
  if (!a.empty()) return std::string(a);
  return std::string(trim(it.imdb_id));
}

}  // namespace

Result<mdblist::ListRef> parse_mdblist_ref(std::string_view ref) {
  std::string_view text = trim(ref);
  if (text.empty()) return fail(invalid("Enter the MDBList list's ID, user/name, or its link"));
  if (const auto id = positive(text)) return mdblist::ListRef{.id = *id};

  // Declared outside the branch because text becomes a view into it and is still read by the split
  // below.
  std::string path_text;
  if (text.find(mdblist::kSiteDomain) != std::string_view::npos) {
    std::string link(text);
    // parse_uri needs a scheme, so "mdblist.com/lists/jo/best" is completed first.
    if (link.find("://") == std::string::npos) link = "https://" + link;
    const Error elsewhere =
        invalid(fmt::format("That isn't a link to a list on {}", mdblist::kSiteDomain));
    auto u = boost::urls::parse_uri(link);
    if (!u) return fail(elsewhere);
    std::string host = to_lower_ascii(u->host());
    if (host.starts_with("www.")) host.erase(0, 4);
    // The whole host is compared, since the search above also matches "notmdblist.com" or the name
    // inside another site's path.
    if (host != mdblist::kSiteDomain) return fail(elsewhere);
    std::string p = std::string(u->path());
    std::string_view trimmed = trim_slashes(p);
    // The slashes are already trimmed, so a bare "/lists/" has become "lists" and is refused here,
    // while "/lists/jo/best/" leaves "jo/best".
    if (!trimmed.starts_with("lists/")) return fail(invalid("That link isn't to an MDBList list"));
    trimmed.remove_prefix(std::string_view("lists/").size());
    path_text = std::string(trimmed);
    text = path_text;
  }
  const std::vector<std::string> parts = split(trim_slashes(text), '/');
  if (parts.size() != 2 || !RE2::FullMatch(parts[0], ref_part()) ||
      !RE2::FullMatch(parts[1], ref_part()))
    return fail(invalid("That isn't an MDBList list's ID, user/name, or link"));
  return mdblist::ListRef{.user = parts[0], .slug = parts[1]};
}

Error mdblist_error(const Error& err) {
  if (err.is(mdblist::kErrRefused)) return refused("MDBList refused the key");
  if (err.is(mdblist::kErrRefusedList))
    return refused("MDBList won't share this list with the server's key; it may be private");
  if (err.is(mdblist::kErrNotFound))
    return refused("MDBList has no such list; it may be private or deleted");
  if (err.is(mdblist::kErrNoKey)) return refused(std::string(kNoMdblistKeyReason));
  return err;
}

std::string tmdb_poster_path(std::string_view address) {
  std::string path;
  if (!RE2::FullMatch(address, poster_link(), &path)) return "";
  return path;
}

Result<json::value> MdblistOff::call(const Context&, std::string_view, std::string_view,
                                     const tmdb::Params&, const std::optional<json::value>&) {
  return fail(mdblist::kErrNoKey);
}

Status MdblistSource::validate(const Request& r) const {
  TRY(parse_mdblist_ref(r.params.ref));
  return ok();
}

Result<std::optional<FoundTitle>> MdblistSource::resolve(const Context& ctx, std::string_view kind,
                                                         const mdblist::ListItem& it) const {
  if (!find_) return std::optional<FoundTitle>{};
  if (const std::string imdb = first_imdb(it); !imdb.empty()) {
    // A lookup error returns at once; a plain miss goes on to the TVDB id.
    auto got = TRY(find_->find(ctx, "imdb_id", imdb, kind));
    if (got) return got;
  }
  const int64_t tvdb = it.ids.tvdb.v != 0 ? it.ids.tvdb.v : it.tvdb_id.v;
  if (tvdb <= 0) return std::optional<FoundTitle>{};
  return find_->find(ctx, "tvdb_id", std::to_string(tvdb), kind);
}

Result<FetchResult> MdblistSource::fetch(const Context& ctx, const Request& r) const {
  const mdblist::ListRef ref = TRY(parse_mdblist_ref(r.params.ref));
  if (!client_->configured()) return fail(refused(std::string(kNoMdblistKeyReason)));
  const int64_t limit = std::clamp<int64_t>(r.limit, 1, kMostEntries);

  std::string link;
  // A number tells neither owner nor slug, so its link costs an extra request; a user/name
  // reference already has both.
  if (ref.id > 0) {
    auto got = mdblist::info(*client_, ctx, ref);
    if (!got) return fail(mdblist_error(got.error()));
    link = mdblist::url(*got);
  } else {
    link = mdblist::url(mdblist::ListInfo{.user_name = ref.user, .slug = ref.slug});
  }
  // A list of one type drops the other type's items below, so it asks for double: a limit of 50
  // asks for 100, or for 50 when the type is "all".
  const int64_t ask = r.media_type == "all" ? limit : std::min<int64_t>(limit * 2, 1000);
  auto items = mdblist::items(*client_, ctx, ref, ask);
  if (!items) return fail(mdblist_error(items.error()));

  std::vector<Entry> entries;
  for (const mdblist::ListItem& it : *items) {
    if (static_cast<int64_t>(entries.size()) >= limit) break;
    // An item with an empty or unknown media type counts as a movie.
    const std::string kind = it.mediatype == "show" || it.mediatype == "tv" ? "tv" : "movie";
    if ((r.media_type == "movie" || r.media_type == "tv") && r.media_type != kind) continue;
    Entry e{.media_type = kind,
            .tmdb_id = it.ids.tmdb.v != 0 ? it.ids.tmdb.v : it.tmdb_id.v,
            .imdb_id = first_imdb(it),
            .title = it.title,
            .year = it.release_year.v,
            .poster_path = tmdb_poster_path(it.poster)};
    if (e.tmdb_id < 0) e.tmdb_id = 0;
    if (e.tmdb_id == 0) {
      auto found = resolve(ctx, kind, it);
      if (!found) {
        // A failed lookup keeps the entry with id 0. Once the context is done the whole fetch
        // fails instead, so a run cut short isn't returned as a list.
        if (ctx.done()) return fail(std::move(found).error());
      } else if (*found) {
        e.tmdb_id = (*found)->tmdb_id;
        // finish filters on the type set here, not on the one MDBList gave.
        e.media_type = (*found)->media_type;
        if (e.poster_path.empty()) e.poster_path = (*found)->poster_path;
      }
    }
    entries.push_back(std::move(e));
  }
  return FetchResult{.entries = finish(std::move(entries), r.media_type, limit),
                     .url = std::move(link)};
}

}  // namespace vc::lists
