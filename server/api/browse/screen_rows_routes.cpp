/*
 * Serves and changes the order, hidden flags and styles of a screen's rows, for one person or for
 * the household. A handler parses the screen's name and builds its catalogue; a save then checks
 * the placements against that catalogue, stores them, announces the change and reads the layout
 * back for the answer. An empty person ID stands for the household throughout. Nothing is kept
 * here between calls: the state lives in the stores reached through ScreenRowsDeps. Other screens'
 * answers get the same arrangement through arranged_screen.
 */
#include "api/browse/screen_rows_routes.h"

#include <algorithm>

#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"
#include "events/rows_changed.h"
#include "livetv/service.h"

namespace vc::api {
namespace {

// A parsed screen with the rows it can offer. The ref names what is saved, reset and announced;
// the catalogue is what placements are checked against and layouts are built from.
struct Screen {
  screens::ScreenRef ref;
  screens::ScreenCat cat;
};

// Whether Home offers the Live TV row: a viewer whose limits allow live TV,
// an enabled tuner, and the access rule letting the person (or, for the
// household's layout, anyone) watch.
bool live_row_available(const Context& ctx, const ScreenRowsDeps& d,
                        std::optional<int64_t> person) {
  const access::Viewer viewer = viewer_param(ctx);
  if (viewer.limited() && !viewer.live_tv()) return false;
  auto sources = d.live_tv.sources(ctx);
  // Sources that can't be read count as none, so a failed read hides the row instead of failing
  // the whole screen.
  if (!sources || std::none_of(sources->begin(), sources->end(),
                               [](const livetv::Source& s) { return s.enabled; }))
    return false;
  if (person) {
    auto user = current_user(ctx);
    if (!user) return false;
    // A failed access check counts as a refusal. The person's admin standing is worked out first
    // because the access rule takes it into account.
    return d.live_tv.allows(ctx, live_admin(ctx, d.queries, *user), viewer).value_or(false);
  }
  // access() reads an unreadable rule as "none".
  return d.live_tv.access(ctx) != "none";
}

screens::CatalogueSources sources_of(const Context& ctx, const ScreenRowsDeps& d,
                                     std::optional<int64_t> person) {
  return {
      .queries = d.queries, .tonight = *d.tonight, .live_row = live_row_available(ctx, d, person)};
}

// The screen and its catalogue for the person (none: the household's).
Result<Screen> screen_of(const Context& ctx, const ScreenRowsDeps& d, std::string_view text,
                         std::optional<int64_t> person) {
  // Parsing comes first, so a malformed name such as library-012 is refused with 422 before a
  // library is looked up; library-99 parses and gets 404 if there is no such library.
  const screens::ScreenRef ref = TRY(screens::parse_screen(text));
  screens::ScreenCat cat =
      TRY(screens::screen_catalogue(ctx, sources_of(ctx, d, person), ref, person));
  return Screen{ref, std::move(cat)};
}

// Gathers the stores for one call. It takes raw pointers out of the shared ones in d and adds no
// ownership, so the result must not outlive d.
screens::LayoutStore store_of(const ScreenRowsDeps& d) {
  return {.queries = d.queries,
          .settings = &d.settings,
          .lists = d.lists.get(),
          .articles = d.articles,
          .list_caches = d.list_caches.get(),
          .snapshots = d.snapshots};
}

// The layout as it now stands, without watch marks.
Result<RowLayout> answer(const Context& ctx, const ScreenRowsDeps& d, const Screen& s) {
  // Reads from the store again instead of echoing the request, so after a save or reset the answer
  // holds what was really stored. The catalogue is the one built at the start of the call.
  screens::ScreenLayout l = TRY(screens::screen_layout(ctx, store_of(d), viewing(ctx), s.cat));
  return RowLayout{.screen = l.screen, .rows = std::move(l.entries), .customized = l.customized};
}

// Turns the request's optional fields into plain ones, keeping the order sent. {"id":"continue"}
// becomes hidden=false with style "". The empty style means no choice was sent, and choose_styles
// then keeps the one already saved.
std::vector<screens::Placement> placements(const UpdateRowLayoutBody& body) {
  std::vector<screens::Placement> out;
  for (const RowPlacement& r : body.rows)
    out.push_back({.id = r.id, .hidden = r.hidden.value_or(false), .style = r.style.value_or("")});
  return out;
}

// Shared description of the layout operations. The household ones wrap it in admin_op.
Operation rows_op(std::string method, std::string path, std::string id, std::string summary,
                  std::string description) {
  return {.method = std::move(method),
          .path = std::move(path),
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {"browse"},
          .errors = {404, 422}};
}

}  // namespace

// No signed-in user gives the same empty answer as seeing as someone else, so callers fall back to
// the household's layout rather than fail.
std::optional<int64_t> screen_user(const Context& ctx) {
  if (seeing_as(ctx) != 0) return std::nullopt;
  auto user = current_user(ctx);
  if (!user) return std::nullopt;
  return user->id;
}

// The catalogue has to be filled before the layout, which is built from it. Both the live TV
// decision and the catalogue use screen_user, so they speak of the same person.
Result<ArrangedScreen> arranged_screen(const Context& ctx, const ScreenRowsDeps& d,
                                       const screens::ScreenRef& ref) {
  ArrangedScreen out{.cat = TRY(screens::screen_catalogue(ctx, sources_of(ctx, d, screen_user(ctx)),
                                                          ref, screen_user(ctx)))};
  out.layout = TRY(screens::screen_layout(ctx, store_of(d), viewing(ctx), out.cat));
  return out;
}

// The handlers capture d by value. Their copies share ownership of the lists service and the list
// caches, but settings and live_tv are references and bus, articles and snapshots raw pointers, so
// those must outlive the Api's handlers.
void register_screen_rows(Api& api, const ScreenRowsDeps& d) {
  api.op<ScreenInput, RowLayout>(
      rows_op("GET", "/api/me/rows/{screen}", "getRowLayout",
              "Every row the signed-in person can place on a screen, in their order",
              "Hidden rows are listed too: Add a row offers them. From API level 22."),
      [d](Call& call, const ScreenInput& in) -> Result<RowLayout> {
        const auth::User user = TRY(current_user(call.ctx()));
        const Screen s = TRY(screen_of(call.ctx(), d, in.screen, user.id));
        return answer(call.ctx(), d, s);
      });

  api.op<UpdateRowLayoutInput, RowLayout>(
      rows_op("PUT", "/api/me/rows/{screen}", "updateRowLayout",
              "Save the signed-in person's order of a screen's rows, and which are hidden",
              "Rows left out keep their default place. Sends rows.changed to the person. From "
              "API level 22."),
      [d](Call& call, const UpdateRowLayoutInput& in) -> Result<RowLayout> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const Screen s = TRY(screen_of(ctx, d, in.screen, user.id));
        const std::vector<screens::Placement> rows = placements(in.body);
        // Checked before anything is written: an unknown row, a row placed twice or a style it
        // can't take ends the call with nothing saved or announced.
        TRY(screens::check_placements(rows, s.cat));
        const screens::LayoutStore store = store_of(d);
        const screens::RowStyles household = TRY(screens::household_styles(ctx, store, s.ref));
        const screens::RowStyles mine = TRY(screens::person_styles(ctx, store, user.id, s.ref));
        // Starts from the person's saved styles and measures them against the household's. With a
        // household default of poster and wide saved, sending poster drops the saved entry, while
        // sending no style keeps wide.
        const screens::RowStyles chosen = screens::choose_styles(
            mine, rows,
            [&](const screens::RowDef& r) {
              return screens::style_of(household, {}, r).default_style;
            },
            s.cat);
        // Layout and styles together: a failure leaves neither half saved.
        TRY(screens::save_person_layout(ctx, store, user.id, s.ref, rows, chosen));
        // Published after the save has succeeded, since TRY returns early on failure. A client
        // that reloads on the event then finds the new layout.
        events::publish_rows_changed(d.bus, s.ref.name, user.id);
        return answer(ctx, d, s);
      });

  api.op<ScreenInput, RowLayout>(
      rows_op("DELETE", "/api/me/rows/{screen}", "resetRowLayout",
              "Put a screen's rows back to the household's default for the signed-in person", ""),
      [d](Call& call, const ScreenInput& in) -> Result<RowLayout> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const Screen s = TRY(screen_of(ctx, d, in.screen, user.id));
        TRY(screens::reset_person_layout(ctx, store_of(d), user.id, s.ref));
        // Announced even if the person had nothing saved to remove.
        events::publish_rows_changed(d.bus, s.ref.name, user.id);
        return answer(ctx, d, s);
      });

  api.op<ScreenInput, RowLayout>(
      admin_op(rows_op("GET", "/api/rows/defaults/{screen}", "getDefaultRowLayout",
                       "The household's default order of a screen's rows (admins)", "")),
      [d](Call& call, const ScreenInput& in) -> Result<RowLayout> {
        // With no person, the catalogue is the household's and the live TV row depends on the
        // general access rule, not on this admin's own access.
        const Screen s = TRY(screen_of(call.ctx(), d, in.screen, std::nullopt));
        return answer(call.ctx(), d, s);
      });

  api.op<UpdateRowLayoutInput, RowLayout>(
      admin_op(rows_op("PUT", "/api/rows/defaults/{screen}", "updateDefaultRowLayout",
                       "Save the household's default order of a screen's rows (admins)",
                       "People who never saved their own order follow it. Sends rows.changed "
                       "to everyone.")),
      [d](Call& call, const UpdateRowLayoutInput& in) -> Result<RowLayout> {
        const Context& ctx = call.ctx();
        const Screen s = TRY(screen_of(ctx, d, in.screen, std::nullopt));
        const std::vector<screens::Placement> rows = placements(in.body);
        TRY(screens::check_placements(rows, s.cat));
        const screens::LayoutStore store = store_of(d);
        const screens::RowStyles household = TRY(screens::household_styles(ctx, store, s.ref));
        // Here the default to compare with is the row's built-in style, because the household has
        // no layer above it. A style equal to the built-in one is therefore not stored.
        const screens::RowStyles chosen = screens::choose_styles(
            household, rows, [](const screens::RowDef& r) { return r.style; }, s.cat);
        TRY(screens::save_household_layout(ctx, store, s.ref, rows, chosen));
        // No user ID makes this go to everyone, as a change of the default can alter the screen of
        // whoever follows it.
        events::publish_rows_changed(d.bus, s.ref.name, std::nullopt);
        return answer(ctx, d, s);
      });

  api.op<ScreenInput, RowLayout>(
      admin_op(
          rows_op("DELETE", "/api/rows/defaults/{screen}", "resetDefaultRowLayout",
                  "Put the household's default order of a screen's rows back to the built-in order "
                  "(admins)",
                  "")),
      [d](Call& call, const ScreenInput& in) -> Result<RowLayout> {
        const Context& ctx = call.ctx();
        const Screen s = TRY(screen_of(ctx, d, in.screen, std::nullopt));
        TRY(screens::reset_household_layout(ctx, store_of(d), s.ref));
        events::publish_rows_changed(d.bus, s.ref.name, std::nullopt);
        return answer(ctx, d, s);
      });
}

}  // namespace vc::api
