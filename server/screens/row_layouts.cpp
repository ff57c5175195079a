/*
 * Arranges a screen's catalogue into the rows a person or the household sees. A layout is stored
 * as two texts, the order with its hidden marks and the chosen styles, in a person's preferences
 * or in the household's settings. arrange reads these and merges them with the catalogue,
 * screen_layout adds the list data and settles which rows are shown, and arranged_rows fills the
 * shown ones. It walks entries and placed by one index, so the two must keep the same length and
 * order.
 */
#include "screens/row_layouts.h"

#include "lists/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "settings/store.h"

namespace vc::screens {
namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Only what row.styles names counts, so a row with none, such as an episode row, accepts no
// choice, not even its own built-in style.
bool has_style(const RowDef& row, std::string_view style) {
  return contains(row.styles, style);
}

std::string join_or(const std::vector<std::string>& styles) {
  std::string out;
  for (const std::string& s : styles) {
    if (!out.empty()) out += " or ";
    out += s;
  }
  return out;
}

// A preference that is not there is nothing stored.
Result<std::string> preference(const Context& ctx, const db::SettingsQueries& q, int64_t person,
                               std::string_view key) {
  auto v = q.get_user_preference(ctx, person, key);
  // Other errors go back to the caller, so a failed read cannot pass for a person who never
  // arranged the screen.
  if (!v && v.error().is(db::kNoRows)) return std::string();
  return v;
}

// Without a settings store the household simply has nothing stored and reads go on, while the
// household saves fail.
Result<std::string> setting(const Context& ctx, const LayoutStore& s, std::string_view key) {
  if (!s.settings) return std::string();
  return s.settings->get(ctx, key, "");
}

}  // namespace

// Empty or unreadable text gives no value, which lets another layout take over, while JSON null
// and [] give a stored layout with no rows. One bad entry turns down the whole text, so a
// half-read order is never used. [{"id":"live","hidden":true},{"id":"continue"}] gives live
// hidden, then continue visible.
std::optional<std::vector<Placement>> stored_rows(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::vector<Placement>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<Placement> out;
  for (const json::value& e : v->as_array()) {
    if (!e.is_object()) return std::nullopt;
    const json::object& o = e.as_object();
    const json::value* id = o.if_contains("id");
    if (!id || !id->is_string()) return std::nullopt;
    Placement p{.id = std::string(id->as_string())};
    if (const json::value* h = o.if_contains("hidden")) {
      if (!h->is_bool()) return std::nullopt;
      p.hidden = h->as_bool();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The style is left out because it has a key of its own. No rows give "[]", which reads back as a
// stored layout and not as nothing stored.
std::string encode_rows(std::span<const Placement> rows) {
  json::array a;
  for (const Placement& p : rows) {
    json::object o;
    o.emplace("id", p.id);
    if (p.hidden) o.emplace("hidden", true);
    a.push_back(std::move(o));
  }
  return json::serialize(a);
}

// More lenient than stored_rows: an entry that is not a string is passed over and the others stay,
// since each row can fall back on its default by itself.
RowStyles decode_styles(std::string_view text) {
  RowStyles out;
  if (text.empty()) return out;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, s] : v->as_object())
    if (s.is_string()) out.emplace(std::string(k), std::string(s.as_string()));
  return out;
}

// No choices give an empty text and not "{}"; save_person_layout takes that as the sign to delete
// the key.
std::string encode_styles(const RowStyles& styles) {
  if (styles.empty()) return "";
  json::object o;
  for (const auto& [k, s] : styles) o.emplace(k, s);
  return json::serialize(o);
}

// Places the stored rows the screen still has, then the missing built-ins beside their neighbours
// in base, new own lists in front, and the remaining other lists at the end, hidden. The set
// placed keeps each id to one place. With stored recentlyReleased, list:9, built-ins and base
// continue, recentlyAdded, recentlyReleased, and own list:12, list:9, the result is list:12,
// continue, recentlyAdded, recentlyReleased, list:9.
std::vector<Placement> merge_rows(const std::optional<std::vector<Placement>>& stored,
                                  const std::vector<std::string>& base,
                                  const std::vector<std::string>& builtin,
                                  const std::vector<std::string>& own,
                                  const std::vector<std::string>& other) {
  std::vector<Placement> out;
  std::unordered_set<std::string> placed;
  const auto known = [&](const std::string& id) {
    return contains(builtin, id) || contains(own, id) || contains(other, id);
  };
  // Without a stored layout the order of builtin is used and base plays no part, since the walk
  // below finds every built-in already placed.
  if (!stored) {
    for (const std::string& id : builtin)
      if (placed.insert(id).second) out.push_back({.id = id});
  } else {
    // Unknown ids are passed over, and of two equal ids the first wins with its hidden mark.
    for (const Placement& p : *stored)
      if (known(p.id) && placed.insert(p.id).second)
        out.push_back({.id = p.id, .hidden = p.hidden});
  }

  // Built-ins missing from base go last, so they get a place too. base may also name lists outside
  // builtin; the walk never inserts those, but uses them as neighbours when they are placed.
  std::vector<std::string> walk = base;
  for (const std::string& id : builtin)
    if (!contains(base, id)) walk.push_back(id);
  for (size_t i = 0; i < walk.size(); ++i) {
    const std::string& id = walk[i];
    if (!contains(builtin, id) || placed.contains(id)) continue;
    size_t at = 0;  // the front when no earlier id is placed
    // Finds the nearest earlier id that is placed. Ids inserted by this walk count too, so two
    // missing neighbours keep their order instead of both landing right after the same row, turned
    // round.
    for (size_t j = i; j-- > 0;) {
      if (!placed.contains(walk[j])) continue;
      // This search succeeds because placed and out hold the same ids until the own and other
      // lists are added below.
      const auto it =
          std::find_if(out.begin(), out.end(), [&](const Placement& p) { return p.id == walk[j]; });
      at = static_cast<size_t>(it - out.begin()) + 1;
      break;
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), Placement{.id = id});
    placed.insert(id);
  }

  // Gathered first and put in at once, so the lists keep their newest first order; inserting them
  // one by one at the front would reverse it.
  std::vector<Placement> front;
  for (const std::string& id : own)
    if (placed.insert(id).second) front.push_back({.id = id});
  out.insert(out.begin(), front.begin(), front.end());
  // A list made for another screen starts hidden, so a new one does not turn up here unasked. One
  // with a stored placement already has its own mark.
  for (const std::string& id : other)
    if (placed.insert(id).second) out.push_back({.id = id, .hidden = true});
  return out;
}

// The built-in style gives way to the household's choice, and that to the person's; a choice the
// row does not offer is passed over. Built-in poster, household wide and person poster give drawn
// poster with default_style wide.
RowStyle style_of(const RowStyles& household, const RowStyles& person, const RowDef& row) {
  RowStyle out{.drawn = row.style, .default_style = row.style};
  if (const auto h = household.find(row.id); h != household.end() && has_style(row, h->second))
    out.default_style = h->second;
  out.drawn = out.default_style;
  if (const auto p = person.find(row.id); p != person.end() && has_style(row, p->second))
    out.drawn = p->second;
  return out;
}

// Starts from the stored choices the screen's rows still offer, then applies the placements. A
// style equal to the default is erased rather than kept, so the row follows the default when that
// changes. With default wide, choosing wide removes a stored poster, and choosing poster stores
// it.
RowStyles choose_styles(const RowStyles& stored, std::span<const Placement> placements,
                        const std::function<std::string(const RowDef&)>& default_style,
                        const ScreenCat& cat) {
  RowStyles out;
  for (const auto& [id, style] : stored)
    if (const RowDef* row = cat.find(id); row && has_style(*row, style)) out.emplace(id, style);
  for (const Placement& p : placements) {
    // An empty style means no choice was sent, so a stored one stays.
    if (p.style.empty()) continue;
    const RowDef* row = cat.find(p.id);
    if (!row) continue;
    if (p.style == default_style(*row))
      out.erase(p.id);
    else
      out.insert_or_assign(p.id, p.style);
  }
  return out;
}

// Stops at the first problem. choose_styles takes a placement's style without asking whether the
// row offers it, so this check has to come before it.
Status check_placements(std::span<const Placement> placements, const ScreenCat& cat) {
  std::set<std::string, std::less<>> seen;
  for (const Placement& p : placements) {
    const RowDef* row = cat.find(p.id);
    if (!row) return fail(Error::invalid(fmt::format("this screen has no row {}", quote(p.id))));
    if (!p.style.empty() && !has_style(*row, p.style)) {
      if (row->styles.empty())
        return fail(Error::invalid(
            fmt::format("{} is drawn one way only; it has no other style", row->title)));
      return fail(Error::invalid(
          fmt::format("{} can be {}, not {}", row->title, join_or(row->styles), quote(p.style))));
    }
    if (!seen.insert(p.id).second)
      return fail(Error::invalid(fmt::format("row {} is placed twice", quote(p.id))));
  }
  return ok();
}

// Gives one entry for each placed row, hidden ones included, in the same order. A hidden row gets
// neither a note nor the shown mark; a visible row gets exactly one of the two.
std::vector<RowLayoutEntry> layout_entries(
    std::span<const PlacedRow> placed,
    const std::unordered_map<int64_t, catalogue::ListCounts>& counts) {
  std::vector<RowLayoutEntry> out;
  // Counts only the rows that use up the limit. A row that gets a note leaves it alone, so an
  // empty list does not push out a later row.
  int shown = 0;
  for (const PlacedRow& p : placed) {
    const RowDef& r = p.row;
    RowLayoutEntry e{.id = r.id,
                     .title = r.title,
                     .style = r.style,
                     .kind = r.kind,
                     .hidden = p.hidden,
                     .list_id = r.list ? r.list->id : 0,
                     .owner = r.owner};
    // One style or none leaves nothing to choose, so the entry then carries neither the styles nor
    // the default.
    if (r.styles.size() >= 2) {
      e.styles = r.styles;
      e.default_style = p.default_style;
    }
    catalogue::ListCounts c;
    if (r.list)
      if (const auto it = counts.find(r.list->id); it != counts.end()) c = it->second;
    if (!p.hidden) {
      const std::string_view kind = r.list ? std::string_view(r.list->source_kind) : "";
      const bool empty = c.in_library == 0;
      // The order of these tests decides the note. The fetch error is used only when the list has
      // no entries at all; a list with entries but none in the library gets one of the later
      // notes.
      if (r.list && kind == "library" && empty) {
        e.note = "Nothing in the library matches this list's filter";
      } else if (r.list && c.entries == 0 && r.list->error && !r.list->error->empty()) {
        e.note = "This list couldn't be fetched: " + *r.list->error;
      } else if (r.list && kind == "tonight" && empty) {
        e.note = "Tonight's picks aren't made yet";
      } else if (r.list && kind == "watchlist" && empty) {
        e.note = "None of these are in your library yet";
      } else if (r.list && empty) {
        e.note = "Nothing from this list is in your library yet";
      } else if (!r.list && r.id == "followed") {
        e.shown = true;
      } else if (shown < kMostShownRows) {
        e.shown = true;
        ++shown;
      } else {
        e.note = "Not shown: too many rows";
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Home gives rows.default.home and library 7 gives rows.default.library.7, each with a .styles key
// beside it. Saved layouts are found by these exact texts, so a changed key leaves them unread.
LayoutKeys household_keys(const ScreenRef& ref) {
  std::string layout = ref.home() ? std::string("rows.default.home")
                                  : fmt::format("rows.default.library.{}", ref.library_id);
  return {.layout = layout, .styles = layout + ".styles"};
}

LayoutKeys person_keys(const ScreenRef& ref) {
  std::string layout =
      ref.home() ? std::string("rows.home") : fmt::format("rows.library.{}", ref.library_id);
  return {.layout = layout, .styles = layout + ".styles"};
}

// A failed read is an error, but a text that is no layout counts as nothing stored, so a damaged
// setting does not fail the screen.
Result<StoredRows> household_rows(const Context& ctx, const LayoutStore& s, const ScreenRef& ref) {
  return stored_rows(TRY(setting(ctx, s, household_keys(ref).layout)));
}

Result<StoredRows> person_rows(const Context& ctx, const LayoutStore& s, int64_t person,
                               const ScreenRef& ref) {
  return stored_rows(TRY(preference(ctx, s.queries, person, person_keys(ref).layout)));
}

Result<RowStyles> household_styles(const Context& ctx, const LayoutStore& s, const ScreenRef& ref) {
  return decode_styles(TRY(setting(ctx, s, household_keys(ref).styles)));
}

Result<RowStyles> person_styles(const Context& ctx, const LayoutStore& s, int64_t person,
                                const ScreenRef& ref) {
  return decode_styles(TRY(preference(ctx, s.queries, person, person_keys(ref).styles)));
}

// Both keys change in one transaction, so an order is never left with the styles of another save.
// The layout is written even for no rows, so the screen counts as customized afterwards.
Status save_person_layout(const Context& ctx, const LayoutStore& s, int64_t person,
                          const ScreenRef& ref, std::span<const Placement> rows,
                          const RowStyles& styles) {
  const LayoutKeys keys = person_keys(ref);
  const std::string layout = encode_rows(rows);
  const std::string chosen = encode_styles(styles);
  return s.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(tx.upsert_user_preference(ctx, person, keys.layout, layout));
    // Without the delete, choices saved earlier would stay and be read again.
    if (chosen.empty()) return tx.delete_user_preference(ctx, person, keys.styles);
    return tx.upsert_user_preference(ctx, person, keys.styles, chosen);
  });
}

// With both keys gone person_rows gives no value, so arrange falls back on the household's layout.
Status reset_person_layout(const Context& ctx, const LayoutStore& s, int64_t person,
                           const ScreenRef& ref) {
  const LayoutKeys keys = person_keys(ref);
  return s.queries.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(tx.delete_user_preference(ctx, person, keys.layout));
    return tx.delete_user_preference(ctx, person, keys.styles);
  });
}

// A missing settings store is an error here, so that a save that went nowhere does not look done.
// Both texts go in one set_many call.
Status save_household_layout(const Context& ctx, const LayoutStore& s, const ScreenRef& ref,
                             std::span<const Placement> rows, const RowStyles& styles) {
  if (!s.settings) return fail(Error::internal("no settings store"));
  const LayoutKeys keys = household_keys(ref);
  return s.settings->set_many(
      ctx, {{keys.layout, encode_rows(rows)}, {keys.styles, encode_styles(styles)}});
}

// Writes empty texts instead of deleting the keys; stored_rows and decode_styles read an empty
// text as nothing stored.
Status reset_household_layout(const Context& ctx, const LayoutStore& s, const ScreenRef& ref) {
  if (!s.settings) return fail(Error::internal("no settings store"));
  const LayoutKeys keys = household_keys(ref);
  return s.settings->set_many(ctx, {{keys.layout, ""}, {keys.styles, ""}});
}

// Picks one stored order, the person's when there is one and else the household's, while the
// styles of both are layered row by row.
Result<Arrangement> arrange(const Context& ctx, const LayoutStore& s, const ScreenCat& cat) {
  // Holds the Tonight row and the watchlists besides the built-ins, so merge_rows puts a new
  // watchlist at its default place and not in front like an own list.
  const std::vector<std::string> builtin = cat.default_order();
  std::vector<std::string> own, other;
  for (const RowDef& r : cat.own) own.push_back(r.id);
  for (const RowDef& r : cat.other) other.push_back(r.id);

  const StoredRows household = TRY(household_rows(ctx, s, cat.ref));
  // Becomes base for a person, completed with the rows the household's stored order lacks. A
  // built-in new to the person's layout then lands after the row it follows in the household's.
  std::vector<std::string> household_order = builtin;
  if (household) {
    household_order.clear();
    for (const Placement& p : merge_rows(household, builtin, builtin, own, other))
      household_order.push_back(p.id);
  }
  StoredRows mine;
  if (cat.user) mine = TRY(person_rows(ctx, s, *cat.user, cat.ref));
  const StoredRows& stored = mine ? mine : household;
  const std::vector<Placement> merged =
      merge_rows(stored, cat.user ? household_order : builtin, builtin, own, other);

  const RowStyles house_styles = TRY(household_styles(ctx, s, cat.ref));
  RowStyles person_choice;
  if (cat.user) person_choice = TRY(person_styles(ctx, s, *cat.user, cat.ref));
  // A person who sees the household's layout is not customized; only a stored layout of their own
  // counts.
  Arrangement out{.customized = cat.user ? mine.has_value() : household.has_value()};
  for (const Placement& p : merged) {
    const RowDef* row = cat.find(p.id);
    if (!row) continue;
    // In the household's view its choices take the person's part, so drawn is the household's
    // style and default_style stays the built-in one.
    const RowStyle style = cat.user ? style_of(house_styles, person_choice, *row)
                                    : style_of(RowStyles{}, house_styles, *row);
    PlacedRow placed{.row = *row, .hidden = p.hidden, .default_style = style.default_style};
    // Set on the copy, so the catalogue keeps the built-in style.
    placed.row.style = style.drawn;
    out.rows.push_back(std::move(placed));
  }
  return out;
}

Result<ScreenLayout> screen_layout(const Context& ctx, const LayoutStore& s,
                                   const catalogue::Viewing& viewing, const ScreenCat& cat) {
  Arrangement a = TRY(arrange(ctx, s, cat));
  std::vector<db::MediaList> lists;
  // Hidden lists are not loaded, which saves their reads; layout_entries uses counts only for
  // visible rows.
  for (const PlacedRow& p : a.rows)
    if (p.row.list && !p.hidden) lists.push_back(*p.row.list);
  std::vector<std::string> types;
  if (cat.lib)
    types.push_back(cat.lib->type == "movie" ? "movie" : "tv");
  else
    types = {"movie", "tv"};
  ScreenLayout out{.screen = cat.ref.name,
                   .customized = a.customized,
                   .list_service = s.lists,
                   .list_caches = s.list_caches,
                   .snapshots = s.snapshots};
  out.lists = TRY(catalogue::load_list_data(ctx, s.queries, viewing, lists, std::move(types),
                                            cat.ref.library_id,
                                            {.service = s.lists,
                                             .articles = s.articles,
                                             .caches = s.list_caches,
                                             .snapshots = s.snapshots}));
  // Has to come before the move below, which takes the rows out of a. Building both from the same
  // rows keeps entries and placed in step.
  out.entries = layout_entries(a.rows, out.lists.counts);
  out.placed = std::move(a.rows);
  return out;
}

// Draws the shown rows in layout order, the lists through one call and the built-ins through fill.
// A row that neither gives is left out, so the result can be shorter than the number of shown
// entries.
Result<std::vector<catalogue::ScreenRow>> arranged_rows(
    const Context& ctx, const db::BrowseQueries& q, const ScreenLayout& layout,
    const RowFiller& fill, const ScreenCat& cat, const catalogue::ListData& lists,
    const std::optional<catalogue::WatchMarks>& marks, Time now) {
  std::vector<db::MediaList> shown_lists;
  for (size_t i = 0; i < layout.entries.size(); ++i)
    if (layout.entries[i].shown && layout.placed[i].row.list)
      shown_lists.push_back(*layout.placed[i].row.list);
  auto list_rows = TRY(catalogue::list_screen_rows(ctx, q, shown_lists, lists, marks, now,
                                                   {.service = layout.list_service,
                                                    .caches = layout.list_caches,
                                                    .snapshots = layout.snapshots}));
  if (layout.list_service && !list_rows.empty()) {
    // Only lists that came back with a row are handed to the service, in screen order.
    std::vector<db::MediaList> drawn;
    for (const db::MediaList& l : shown_lists)
      if (list_rows.contains(l.id)) drawn.push_back(l);
    layout.list_service->want(ctx, drawn);
  }
  std::vector<catalogue::ScreenRow> out;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const RowLayoutEntry& e = layout.entries[i];
    if (!e.shown) continue;
    const PlacedRow& p = layout.placed[i];
    if (p.row.list) {
      const auto it = list_rows.find(p.row.list->id);
      if (it == list_rows.end()) continue;
      // The row can be moved out because merge_rows places an id once, so no later entry looks for
      // it.
      catalogue::ScreenRow row = std::move(it->second);
      row.style = e.style;
      out.push_back(std::move(row));
      continue;
    }
    std::optional<catalogue::ScreenRow> row = fill(e.id);
    if (!row) continue;
    // fill supplies the content, while id, title and style come from the entry, so a chosen style
    // reaches the drawn row.
    row->id = e.id;
    row->title = e.title;
    row->style = e.style;
    row->see_all = builtin_link(e.id, cat);
    out.push_back(std::move(*row));
  }
  return out;
}

// Keeps an episode out of the cards when items already names it as the next one of its show. With
// show 3 at next episode 41, the card for 41 goes, while one for 42 or for another show stays. If
// a show comes twice in items, the later item decides.
std::vector<catalogue::EpisodeCard> without_next_episodes(
    std::vector<catalogue::EpisodeCard> cards, std::span<const catalogue::ContinueItem> items) {
  std::unordered_map<int64_t, int64_t> next;  // show id → its next episode
  for (const catalogue::ContinueItem& c : items)
    if (c.next && c.show_id && c.episode_id) next[*c.show_id] = *c.episode_id;
  if (next.empty()) return cards;
  std::erase_if(cards, [&](const catalogue::EpisodeCard& e) {
    const auto it = next.find(e.show_id);
    return it != next.end() && it->second == e.episode_id;
  });
  return cards;
}

}  // namespace vc::screens
