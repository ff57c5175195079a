// The reads of one Plex Media Server: its identity, its sections, whole
// listings read page by page and checked for drift, entries normalised into
// items with their outside ids, and an account's play history.
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <set>

#include "base/text.h"
#include "plex/client.h"
#include "plex/wire.h"

namespace vc::plex {
namespace {

vc::Error bad() {
  return failure("invalid_response");
}

// A pmsID member: absent, or a number or text that passes positive_id.
Result<std::optional<std::string>> pms_id(const json::object& o, std::string_view key) {
  // An absent member is a success holding nullopt, so each caller decides whether the id is
  // required. A number is turned into its decimal text and passes the same check as a string, so
  // 12 and "12" give the same id. Any other JSON kind, such as a double or a bool, fails the read.
  const auto* m = wire::member(o, key);
  if (!m) return std::optional<std::string>{};
  std::string text;
  if (m->is_string())
    text = std::string(m->get_string());
  else if (m->is_int64() || m->is_uint64())
    text = json::serialize(*m);
  else
    return fail(bad());
  if (!positive_id(text)) return fail(bad());
  return std::optional<std::string>(std::move(text));
}

// The result points into v, so the caller must keep v alive while using it. Null covers both a
// missing MediaContainer and one that is not an object.
const json::object* container_of(const json::value& v) {
  const auto* mc = wire::member(v, "MediaContainer");
  return mc && mc->is_object() ? &mc->get_object() : nullptr;
}

// Accepts exactly YYYY-MM-DD and checks that the day exists in that month.
bool valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digits are checked before std::stoi runs, so the conversions below cannot throw or accept
  // a sign or a space.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gains a day only in a leap year: 2024-02-29 gives 29 <= 28 + 1 and passes, 2023-02-29
  // gives 29 <= 28 and fails. 1900 is no leap year, 2000 is one.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool imdb_value(std::string_view v) {
  // Nine characters means "tt" and at least seven digits, as in tt0111161. Longer ids pass too,
  // and the prefix must be lower case.
  if (v.size() < 9 || !v.starts_with("tt")) return false;
  for (char c : v.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<ServerIdentity> Client::identity(const Context& ctx) const {
  // The request goes through the client that without_token() returns, not through this one.
  auto bare = without_token();
  auto v = TRY(bare->get(ctx, "/identity", {}));
  const auto* mc = container_of(v);
  if (!mc) return fail(bad());
  ServerIdentity id;
  id.machine_identifier = wire::text(*mc, "machineIdentifier").value_or("");
  id.version = wire::text(*mc, "version").value_or("");
  id.claimed = wire::flag(*mc, "claimed").value_or(false);
  // The identifier and the version are both required, while a missing claimed flag just reads as
  // false.
  if (id.machine_identifier.empty() || id.version.empty()) return fail(bad());
  return id;
}

Result<ServerIdentity> Client::verify_identity(const Context& ctx,
                                               std::string_view machine_identifier) const {
  // An empty expected identifier is refused before any request is made, so a caller with nothing
  // to compare against gets invalid_input and not a mismatch.
  if (machine_identifier.empty()) return fail(failure("invalid_input"));
  auto id = TRY(identity(ctx));
  if (id.machine_identifier != machine_identifier) return fail(failure("identity_mismatch"));
  return id;
}

Result<std::vector<LibrarySection>> Client::libraries(const Context& ctx) const {
  auto v = TRY(get(ctx, "/library/sections", {}));
  const auto* mc = container_of(v);
  if (!mc) return fail(bad());
  auto size = wire::integer(*mc, "size");
  std::vector<LibrarySection> out;
  if (const auto* dirs = wire::member(*mc, "Directory")) {
    if (!dirs->is_array()) return fail(bad());
    std::set<std::string> seen;
    for (const auto& d : dirs->get_array()) {
      if (!d.is_object()) return fail(bad());
      const auto& o = d.get_object();
      auto key = TRY(pms_id(o, "key"));
      LibrarySection s;
      // Section ids must be present and unique, since later calls address a section by this id
      // alone. A repeated one fails the whole list; it is not dropped.
      if (!key || !seen.insert(*key).second) return fail(bad());
      s.id = *key;
      s.uuid = wire::text(o, "uuid").value_or("");
      s.title = wire::text(o, "title").value_or("");
      s.type = wire::text(o, "type").value_or("");
      s.agent = wire::text(o, "agent").value_or("");
      if (s.type.empty()) return fail(bad());
      out.push_back(std::move(s));
    }
  }
  // The declared size must match what was read, and it must be there. A server with no sections
  // passes with size 0 and no Directory member.
  if (!size || *size != static_cast<int64_t>(out.size())) return fail(bad());
  return out;
}

// Reads a listing from start to end, or fails; a partial listing is never returned. Every page
// must agree with the ones before it on the total, and no key may come twice, so a listing that
// changes between requests ends in pagination_drift. An empty section turns off the comparison
// with the caller's section.
Result<Pages> Client::metadata_pages(const Context& ctx, std::string_view path, Query query,
                                     PageLimits limits, Paging mode,
                                     std::string_view section) const {
  // Zero in a limit selects its default, and only then are the ranges checked. The defaults fit
  // together: 100 pages of 200 entries are exactly 20000 items.
  if (limits.page_size == 0) limits.page_size = 200;
  if (limits.max_pages == 0) limits.max_pages = 100;
  if (limits.max_items == 0) limits.max_items = 20000;
  if (limits.page_size < 0 || limits.page_size > 1000 || limits.max_pages < 0 ||
      limits.max_pages > 1000 || limits.max_items < 0 || limits.max_items > 100000)
    return fail(failure("invalid_input"));
  Pages out;
  std::set<std::string> keys;
  std::optional<int64_t> total;
  while (true) {
    // Checked before the request, so at most max_pages requests go out. A listing that needs one
    // more fails and is not cut short.
    if (out.pages >= limits.max_pages) return fail(failure("limit_exceeded"));
    // The next start is the number of entries kept so far, not pages times page_size, so a short
    // page leaves no gap. With 450 entries and a page size of 200 the starts are 0, 200 and 400,
    // and the third page ends the loop.
    const auto offset = static_cast<int64_t>(out.entries.size());
    Query q = query;
    q["X-Plex-Container-Start"] = {std::to_string(offset)};
    q["X-Plex-Container-Size"] = {std::to_string(limits.page_size)};
    auto v = TRY(get(ctx, path, q));
    ++out.pages;
    const auto* mc = container_of(v);
    if (!mc) return fail(bad());
    std::vector<json::object> entries;
    if (const auto* list = wire::member(*mc, "Metadata")) {
      if (!list->is_array()) return fail(bad());
      for (const auto& e : list->get_array()) {
        if (!e.is_object()) return fail(bad());
        // The entry is copied out of v, which lasts for this round of the loop only.
        entries.push_back(e.get_object());
      }
    }
    auto size = wire::integer(*mc, "size");
    // A missing Metadata list counts as zero entries, so it passes only when size is 0. A page
    // longer than the one asked for is refused as well.
    if (!size || *size != static_cast<int64_t>(entries.size()) || *size > limits.page_size)
      return fail(bad());
    auto container_section = TRY(pms_id(*mc, "librarySectionID"));
    if (!section.empty() && container_section && *container_section != section)
      return fail(failure("scope_mismatch"));
    // Entries without a section of their own take the container's, because snapshot() later
    // demands one on each entry. An entry that names a different section fails the read.
    if (container_section) {
      for (auto& e : entries) {
        auto own = TRY(pms_id(e, "librarySectionID"));
        if (!own)
          e["librarySectionID"] = *container_section;
        else if (*own != *container_section)
          return fail(failure("scope_mismatch"));
      }
    }
    const auto* total_member = wire::member(*mc, "totalSize");
    // Without totalSize there is no way to tell the end of the listing from a short page, so this
    // gets its own error, apart from drift.
    if (!total_member) return fail(failure("unsupported_paging"));
    auto page_total = wire::integer(*total_member);
    if (!page_total || *page_total < 0) return fail(bad());
    // The offset may be missing on the first page only. From the second page on, it is the proof
    // that the server honoured the requested start and did not send the first page again.
    if (const auto* off = wire::member(*mc, "offset")) {
      auto o = wire::integer(*off);
      if (!o || *o != offset) return fail(failure("pagination_drift"));
    } else if (offset != 0) {
      return fail(failure("pagination_drift"));
    }
    if (total && *total != *page_total) return fail(failure("pagination_drift"));
    total = *page_total;
    // A total above max_items fails on the first page, before the rest is fetched.
    if (*total > limits.max_items ||
        offset + static_cast<int64_t>(entries.size()) > limits.max_items)
      return fail(failure("limit_exceeded"));
    // An empty page is allowed only at the end. This also makes the loop finish, since each round
    // that goes on has added at least one entry. An empty listing has total 0 and returns after
    // one request.
    if (offset + static_cast<int64_t>(entries.size()) > *total ||
        (entries.empty() && offset < *total))
      return fail(failure("pagination_drift"));
    for (auto& e : entries) {
      std::string key;
      // History entries are told apart by historyKey, since one item can be played several times
      // and its ratingKey would then repeat. The key must be the fixed prefix followed by a
      // positive id.
      if (mode == Paging::History) {
        auto hk = wire::text(e, "historyKey").value_or("");
        constexpr std::string_view kPrefix = "/status/sessions/history/";
        if (!hk.starts_with(kPrefix) || !positive_id(std::string_view(hk).substr(kPrefix.size())))
          return fail(bad());
        key = hk;
      } else {
        auto rk = TRY(pms_id(e, "ratingKey"));
        if (!rk) return fail(bad());
        key = *rk;
      }
      // A key seen before means that entries shifted between two requests or that one page repeats
      // itself. Both fail the read, as a shift that repeats one entry may have hidden another.
      if (!keys.insert(key).second) return fail(failure("pagination_drift"));
      out.entries.push_back(RawMetadata{std::move(e)});
    }
    // Reaching the total is the only successful way out of the loop.
    if (static_cast<int64_t>(out.entries.size()) >= *total) return out;
  }
}

// An empty string is a success and means that no ordering was found, be it that Setting is
// missing, the entry is missing or its values are empty. Only a bad id, a failed request or a
// reply without a container is an error.
Result<std::string> Client::section_ordering(const Context& ctx,
                                             std::string_view section_id) const {
  if (!positive_id(section_id)) return fail(failure("invalid_input"));
  auto v = TRY(get(ctx, fmt::format("/library/sections/{}/prefs", section_id), {}));
  const auto* mc = container_of(v);
  if (!mc) return fail(bad());
  const auto* settings = wire::member(*mc, "Setting");
  if (!settings || !settings->is_array()) return std::string();
  for (const auto& s : settings->get_array()) {
    if (!s.is_object()) continue;
    const auto& o = s.get_object();
    if (wire::text(o, "id").value_or("") != "showOrdering") continue;
    // The value set on the section wins over the default. An empty or non-text value falls through
    // to the default.
    for (std::string_view key : {"value", "default"}) {
      const auto* m = wire::member(o, key);
      if (m && m->is_string() && !m->get_string().empty()) return std::string(m->get_string());
    }
    // The first showOrdering entry decides; later ones are not looked at.
    return std::string();
  }
  return std::string();
}

Result<std::pair<std::vector<Item>, int64_t>> Client::snapshot(
    const Context& ctx, PageLimits limits, const LibrarySection& section) const {
  // Only movie and show sections can be read, as the choices below know just these two.
  if (!positive_id(section.id) || (section.type != "movie" && section.type != "show"))
    return fail(failure("invalid_input"));
  const bool movies = section.type == "movie";
  // A show section is listed by its episodes, not its shows: type 4 is asked for and each entry
  // must then say "episode". A movie section asks for type 1 and expects "movie".
  Query q{{"type", {movies ? "1" : "4"}}, {"includeGuids", {"1"}}, {"sort", {"titleSort:asc"}}};
  auto pages = TRY(metadata_pages(ctx, fmt::format("/library/sections/{}/all", section.id),
                                  std::move(q), limits, Paging::Items, section.id));
  std::vector<Item> items;
  items.reserve(pages.entries.size());
  for (const auto& raw : pages.entries) {
    const auto type = wire::text(raw.fields, "type").value_or("");
    if (type != (movies ? "movie" : "episode")) return fail(failure("scope_mismatch"));
    auto own = TRY(pms_id(raw.fields, "librarySectionID"));
    // The section is required here. metadata_pages() has already copied it from the container
    // where an entry lacked it, so this fails only if neither named one or the entry names
    // another.
    if (!own || *own != section.id) return fail(failure("scope_mismatch"));
    items.push_back(TRY(to_item(raw, true)));
  }
  return std::pair{std::move(items), pages.pages};
}

Result<Item> Client::metadata(const Context& ctx, std::string_view rating_key) const {
  if (!positive_id(rating_key)) return fail(failure("invalid_input"));
  auto v =
      TRY(get(ctx, fmt::format("/library/metadata/{}", rating_key), {{"includeGuids", {"1"}}}));
  const auto* mc = container_of(v);
  if (!mc) return fail(bad());
  const auto* list = wire::member(*mc, "Metadata");
  auto size = wire::integer(*mc, "size");
  // One rating key must give exactly one entry, and size and list length must both say so.
  if (!size || *size != 1 || !list || !list->is_array() || list->get_array().size() != 1 ||
      !list->get_array()[0].is_object())
    return fail(bad());
  RawMetadata raw{list->get_array()[0].get_object()};
  auto key = TRY(pms_id(raw.fields, "ratingKey"));
  // The entry must carry the key that was asked for, so the answer for another item is not taken
  // for this one.
  if (!key || *key != rating_key) return fail(bad());
  if (auto container_section = TRY(pms_id(*mc, "librarySectionID"))) {
    auto own = TRY(pms_id(raw.fields, "librarySectionID"));
    if (!own)
      raw.fields["librarySectionID"] = *container_section;
    else if (*own != *container_section)
      return fail(failure("scope_mismatch"));
  }
  return to_item(raw, true);
}

// The gate for writes: exactly one path, exactly two query keys and one value for each. The size
// test on the query is what rejects extra parameters, and the single-value tests reject a repeated
// key.
bool write_allowed(std::string_view method, std::string_view path, const Query& query) {
  if ((method != "PUT" && method != "GET") || path != "/:/scrobble" || query.size() != 2)
    return false;
  auto key = query.find("key");
  auto identifier = query.find("identifier");
  return key != query.end() && identifier != query.end() && key->second.size() == 1 &&
         positive_id(key->second[0]) && identifier->second.size() == 1 &&
         identifier->second[0] == "com.plexapp.plugins.library";
}

Status Client::mark_played(const Context& ctx, std::string_view rating_key,
                           std::string_view method) const {
  if (!has_token()) return fail(failure("invalid_input"));
  Query q{{"key", {std::string(rating_key)}}, {"identifier", {"com.plexapp.plugins.library"}}};
  // This call is also the check on rating_key, which was put into q unchecked. Nothing is sent
  // unless it passes.
  if (!write_allowed(method, "/:/scrobble", q)) return fail(failure("invalid_input"));
  TRY(send(ctx, method, "/:/scrobble", q, std::nullopt));
  return ok();
}

ExternalIds normalize_guids(const std::vector<std::string>& guids) {
  ExternalIds ids;
  // The first value stays in the slot. The same value again changes nothing, and a different one
  // sets conflict without replacing it.
  auto keep = [&](std::string& slot, const std::string& value) {
    if (slot.empty())
      slot = value;
    else if (slot != value)
      ids.conflict = true;
  };
  for (const auto& g : guids) {
    if (g.empty()) continue;
    auto u = boost::urls::parse_uri(g);
    if (!u || u->has_userinfo() || u->has_fragment() ||
        (!u->encoded_path().empty() && u->encoded_path() != "/")) {
      ids.unknown = true;
      continue;
    }
    const std::string scheme = to_lower_ascii(std::string(u->scheme()));
    const std::string value(u->encoded_host());
    if (scheme == "imdb" || scheme == "com.plexapp.agents.imdb") {
      if (imdb_value(value))
        keep(ids.imdb, value);
      else
        ids.unknown = true;
    } else if (scheme == "tmdb" || scheme == "com.plexapp.agents.themoviedb") {
      if (positive_id(value))
        keep(ids.tmdb, value);
      else
        ids.unknown = true;
    } else if (scheme == "tvdb" || scheme == "com.plexapp.agents.thetvdb") {
      if (positive_id(value))
        keep(ids.tvdb, value);
      else
        ids.unknown = true;
    } else {
      ids.unknown = true;
    }
  }
  return ids;
}

// Turns one raw entry into an Item. A bad id, type or number fails the entry, while missing texts
// become empty strings and missing numbers stay unset.
Result<Item> to_item(const RawMetadata& raw, bool rating_key_required) {
  const auto& o = raw.fields;
  Item it;
  auto rk = TRY(pms_id(o, "ratingKey"));
  if (rating_key_required && !rk) return fail(bad());
  it.rating_key = rk.value_or("");
  it.type = wire::text(o, "type").value_or("");
  if (it.type != "movie" && it.type != "episode" && it.type != "show") return fail(bad());
  // An absent member leaves the slot unset, which keeps "not reported" apart from 0. A member that
  // is present but negative or not an integer is an error.
  auto number = [&](std::string_view key, std::optional<int64_t>& slot) -> Status {
    const auto* m = wire::member(o, key);
    if (!m) return ok();
    auto n = wire::integer(*m);
    if (!n || *n < 0) return fail(bad());
    slot = *n;
    return ok();
  };
  TRY(number("viewCount", it.view_count));
  TRY(number("viewOffset", it.view_offset_ms));
  TRY(number("duration", it.duration_ms));
  TRY(number("lastViewedAt", it.last_viewed_at));
  TRY(number("parentIndex", it.season_number));
  TRY(number("index", it.episode_number));
  it.library_section_id = TRY(pms_id(o, "librarySectionID")).value_or("");
  it.parent_rating_key = TRY(pms_id(o, "parentRatingKey")).value_or("");
  it.grandparent_rating_key = TRY(pms_id(o, "grandparentRatingKey")).value_or("");
  it.title = wire::text(o, "title").value_or("");
  it.guid = wire::text(o, "guid").value_or("");
  // The entry's own guid comes first, so its id wins the slot if the Guid list disagrees. Empty
  // strings can go in, as normalize_guids() passes over them.
  std::vector<std::string> guids{it.guid};
  if (const auto* list = wire::member(o, "Guid"); list && list->is_array())
    for (const auto& g : list->get_array())
      if (g.is_object()) guids.push_back(wire::text(g.get_object(), "id").value_or(""));
  it.external_ids = normalize_guids(guids);
  it.edition_title = wire::text(o, "editionTitle").value_or("");
  it.show_ordering = wire::text(o, "showOrdering").value_or("");
  // A date that does not exist leaves aired_on unset and does not fail the item.
  if (auto d = wire::text(o, "originallyAvailableAt"); d && valid_date(*d)) it.aired_on = *d;
  return it;
}

Result<HistoryRead> Client::history(const Context& ctx, int64_t account_id,
                                    std::string_view section, Time since, PageLimits limits) const {
  // An empty section means all sections and a zero since means no lower bound; both are valid
  // input.
  if (account_id <= 0 || (!section.empty() && !positive_id(section)) ||
      (!since.is_zero() && since.unix() < 0))
    return fail(failure("invalid_input"));
  Query q{{"accountID", {std::to_string(account_id)}}, {"sort", {"viewedAt:asc"}}};
  if (!section.empty()) q["librarySectionID"] = {std::string(section)};
  // The bound sent is one second below since, so a play at exactly that second is inside: since
  // 1000 sends 999. Anything earlier that still comes back fails the read further down.
  if (!since.is_zero()) q["viewedAt>"] = {std::to_string(since.unix() - 1)};
  auto pages = TRY(metadata_pages(ctx, "/status/sessions/history/all", std::move(q), limits,
                                  Paging::History, section));
  HistoryRead out;
  out.pages = pages.pages;
  for (auto& raw : pages.entries) {
    auto& o = raw.fields;
    auto acc = wire::integer(o, "accountID");
    // The filters in the query are not relied on. Account, section and time are checked again on
    // each entry, and one stray entry fails the whole read.
    if (!acc || *acc != account_id) return fail(failure("scope_mismatch"));
    // The section may come as text or as a number, so both forms are compared.
    if (!section.empty() && wire::text(o, "librarySectionID").value_or("") != section &&
        !(wire::integer(o, "librarySectionID") &&
          std::to_string(*wire::integer(o, "librarySectionID")) == section))
      return fail(failure("scope_mismatch"));
    auto viewed = wire::integer(o, "viewedAt");
    if (!viewed || *viewed < 1) return fail(bad());
    if (!since.is_zero() && *viewed < since.unix()) return fail(failure("scope_mismatch"));
    const std::string type = wire::text(o, "type").value_or("");
    // Other types are counted in skipped and not treated as errors, but only after they have
    // passed the checks above.
    if (type != "movie" && type != "episode") {
      ++out.skipped;
      continue;
    }
    // These two describe the item's overall state, not this one play, so they are removed before
    // to_item() could copy them. o refers to raw.fields, so the erase reaches the raw entry passed
    // on below.
    o.erase("viewCount");
    o.erase("lastViewedAt");
    HistoryEvent ev;
    ev.history_key = wire::text(o, "historyKey").value_or("");
    ev.account_id = *acc;
    ev.viewed_at = Time::from_unix(*viewed);
    // A history entry may lack a ratingKey, so it is not required here and rating_key is then
    // empty.
    ev.item = TRY(to_item(raw, false));
    out.events.push_back(std::move(ev));
  }
  return out;
}

}  // namespace vc::plex

namespace vc::plex {

// Reads a single page at the caller's offset, unlike history(), which reads to the end. The caller
// goes on from next_offset until last is true. Nothing is remembered between calls.
Result<HistoryPage> Client::history_page(const Context& ctx, const HistoryPageQuery& query) const {
  constexpr int64_t kMaxOffset = 10'000'000;
  PageLimits limits = query.limits;
  if (limits.page_size == 0) limits.page_size = 200;
  if (limits.max_pages == 0) limits.max_pages = 100;
  if (limits.max_items == 0) limits.max_items = 20000;
  if (query.account_id <= 0 || !positive_id(query.section_id) || query.offset < 0 ||
      query.offset > kMaxOffset || query.until.is_zero() || query.until.unix() < 0 ||
      (!query.since.is_zero() && query.since.unix() < 0) || limits.page_size < 0 ||
      limits.page_size > 1000 || limits.max_pages < 0 || limits.max_pages > 1000 ||
      limits.max_items < 0 || limits.max_items > 100000)
    return fail(failure("invalid_input"));
  const std::string& section = query.section_id;
  Query q{{"sort", {"viewedAt:asc"}},
          {"librarySectionID", {section}},
          {"viewedAt<", {std::to_string(query.until.unix() + 1)}},
          {"X-Plex-Container-Start", {std::to_string(query.offset)}},
          {"X-Plex-Container-Size", {std::to_string(limits.page_size)}}};
  // Leaving the filter out changes the request only. Each entry must still belong to account_id,
  // or the page fails.
  if (!query.omit_account_filter) q["accountID"] = {std::to_string(query.account_id)};
  if (!query.since.is_zero()) q["viewedAt>"] = {std::to_string(query.since.unix() - 1)};
  auto v = TRY(get(ctx, "/status/sessions/history/all", q));
  const auto* mc = container_of(v);
  if (!mc) return fail(bad());
  std::vector<json::object> entries;
  if (const auto* list = wire::member(*mc, "Metadata")) {
    if (!list->is_array()) return fail(bad());
    for (const auto& e : list->get_array()) {
      if (!e.is_object()) return fail(bad());
      entries.push_back(e.get_object());
    }
  }
  // The page must sit where it was asked for inside a listing of a known
  // size; anything else means the listing moved under the reader.
  const auto* size_m = wire::member(*mc, "size");
  const auto* total_m = wire::member(*mc, "totalSize");
  const auto* offset_m = wire::member(*mc, "offset");
  // All three members are required here, even at offset 0, where metadata_pages() accepts a
  // missing offset.
  if (!size_m || !total_m || !offset_m) return fail(failure("pagination_drift"));
  auto size = wire::integer(*size_m);
  auto total = wire::integer(*total_m);
  auto offset = wire::integer(*offset_m);
  const auto n = static_cast<int64_t>(entries.size());
  // With offset 200, 50 entries and a total of 250, the sum 250 is within the total and the page
  // passes. An empty page passes only when the offset equals the total; an offset beyond it counts
  // as drift.
  if (!size || !total || !offset || *total < 0 || *offset != query.offset || *size != n ||
      *size > limits.page_size || query.offset + n > *total || (n == 0 && query.offset < *total))
    return fail(failure("pagination_drift"));
  auto container_section = TRY(pms_id(*mc, "librarySectionID"));
  if (container_section && *container_section != section) return fail(failure("scope_mismatch"));

  const int64_t since = query.since.is_zero() ? 0 : query.since.unix();
  const int64_t until = query.until.unix();
  constexpr std::string_view kPrefix = "/status/sessions/history/";
  HistoryPage out;
  std::set<std::string> keys;
  for (auto& o : entries) {
    auto own = TRY(pms_id(o, "librarySectionID"));
    // An entry without a section takes the container's. If neither names one, the check below
    // fails the page.
    if (!own && container_section) own = container_section;
    auto acc = wire::integer(o, "accountID");
    if (!acc || *acc != query.account_id || !own || *own != section)
      return fail(failure("scope_mismatch"));
    const std::string hk = wire::text(o, "historyKey").value_or("");
    if (!hk.starts_with(kPrefix) || !positive_id(std::string_view(hk).substr(kPrefix.size())) ||
        !keys.insert(hk).second)
      return fail(bad());
    auto viewed = wire::integer(o, "viewedAt");
    if (!viewed || *viewed < 1) return fail(bad());
    // since is 0 when the query sets no lower bound, which switches that half of the test off.
    // Both bounds are inclusive.
    if ((since != 0 && *viewed < since) || *viewed > until) return fail(failure("scope_mismatch"));
    const std::string type = wire::text(o, "type").value_or("");
    if (type != "movie" && type != "episode") continue;
    // Writes the section back so that to_item() finds it even when only the container named it.
    o["librarySectionID"] = section;
    o.erase("viewCount");
    o.erase("lastViewedAt");
    HistoryEvent ev;
    ev.history_key = hk;
    ev.account_id = *acc;
    ev.viewed_at = Time::from_unix(*viewed);
    ev.item = TRY(to_item(RawMetadata{std::move(o)}, false));
    out.events.push_back(std::move(ev));
  }
  // Counts every entry the page held, including those passed over for their type. Using the number
  // of events would make the next page start too early and read entries twice.
  out.next_offset = query.offset + n;
  out.total = *total;
  // With offset 200 and 50 entries of 250, next_offset is 250 and this is the last page. An empty
  // listing is its own last page at offset 0.
  out.last = out.next_offset == out.total;
  return out;
}

}  // namespace vc::plex
