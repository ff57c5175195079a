#include "api/plex/plex_routes.h"

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/plex/plex_records.h"
#include "api/plex/plex_sending_records.h"
#include "crypto/crypto.h"
#include "plexsync/service.h"

namespace vc::api {
namespace {

constexpr std::string_view kTag = "plex";
constexpr std::string_view kBase = "/api/integrations/plex";

struct Admin {
  plexsync::Sync& service;
  plexsync::Requester who;
};

// The admin checks, then who is asking: the admin and the SHA-256 of the
// session token that signed the request in.
Result<Admin> plex_admin(const Context& ctx, const PlexDeps& d) {
  auto user = TRY(require_admin(ctx));
  std::string token = d.sign_in ? d.sign_in->token_from(ctx) : std::string();
  return Admin{d.plex, {user.id, token.empty() ? std::string() : crypto::sha256_hex(token)}};
}

template <class T>
Result<T> plex_answer(Result<T> r) {
  if (!r) return fail(plex_error(r.error()));
  return r;
}

PlexConnection to_api(const plexsync::PlexConnection& c) {
  return {.id = c.id,
          .machine_identifier = c.machine_identifier,
          .name = c.name,
          .origin = c.origin,
          .server_version = c.server_version,
          .status = c.status,
          .problem = c.problem,
          .history_capability = c.history_capability,
          .sync_enabled = c.sync_enabled,
          .has_approved_import = c.has_approved_import,
          .generation = c.generation,
          .linked_users = c.linked_users,
          .linked_libraries = c.linked_libraries};
}

PlexSignIn to_api(const plexsync::PlexSignIn& s) {
  PlexSignIn out{
      .id = s.id, .status = s.status, .auth_url = s.auth_url, .expires_at = s.expires_at};
  for (const auto& srv : s.servers) {
    PlexServer p{
        .machine_identifier = srv.machine_identifier, .name = srv.name, .version = srv.version};
    for (const auto& a : srv.addresses) p.addresses.push_back({a.url, a.local});
    out.servers.push_back(std::move(p));
  }
  return out;
}

PlexPerson to_api(const plexsync::PlexPerson& p) {
  return {.plex_user_id = p.plex_user_id,
          .kind = p.kind,
          .title = p.title,
          .status = p.status,
          .reason = p.reason,
          .history_account_id = p.history_account_id,
          .linked_user_id = p.linked_user_id};
}

PlexPreview to_api(const plexsync::PlexPreview& p) {
  PlexPreview out{.id = p.id,
                  .status = p.status,
                  .reason = p.reason,
                  .generation = p.generation,
                  .started_at = p.started_at,
                  .finished_at = p.finished_at,
                  .expires_at = p.expires_at,
                  .history = p.history};
  for (const auto& u : p.users) {
    PlexPreviewUser v{.plex_user_id = u.plex_user_id,
                      .kind = u.kind,
                      .title = u.title,
                      .user_id = u.user_id,
                      .status = u.status,
                      .reason = u.reason,
                      .skipped_sections = u.skipped_sections,
                      .counts = {u.counts.will_mark, u.counts.already_watched, u.counts.local_kept,
                                 u.counts.unmatched, u.counts.ambiguous, u.counts.unavailable,
                                 u.counts.not_watched, u.counts.unknown_state}};
    for (const auto& e : u.examples)
      v.examples.push_back(
          {e.category, e.item_type, e.item_id, e.title, e.show, e.season, e.episode, e.reason});
    out.users.push_back(std::move(v));
  }
  for (const auto& person : p.unlinked) out.unlinked.push_back(to_api(person));
  return out;
}

PlexRun to_api(const plexsync::PlexRun& r) {
  return {.id = r.id,
          .connection_id = r.connection_id,
          .generation = r.generation,
          .status = r.status,
          .phase = r.phase,
          .reason = r.reason,
          .started_at = r.started_at,
          .finished_at = r.finished_at,
          .counts = {r.counts.marked, r.counts.already_watched, r.counts.local_kept,
                     r.counts.unmatched, r.counts.ambiguous, r.counts.unavailable,
                     r.counts.history_imported, r.counts.history_skipped},
          .history = r.history,
          .history_coverage = [&] {
            std::vector<PlexHistoryCoverage> out;
            for (const auto& c : r.history_coverage)
              out.push_back({c.user_id, c.section_id, c.from, c.through, c.complete});
            return out;
          }()};
}

Operation plex_op(std::string method, std::string path, std::string id, std::string summary,
                  std::string description, int status, std::vector<int> errors) {
  return admin_op({.method = std::move(method),
                   .path = std::string(kBase) + path,
                   .id = std::move(id),
                   .summary = std::move(summary),
                   .description = std::move(description),
                   .tags = {std::string(kTag)},
                   .status = status,
                   .errors = std::move(errors)});
}

}  // namespace

Error plex_error(const Error& err) {
  const auto* e = plexsync::sync_error_of(err);
  if (!e) return err;
  int status = 502;
  switch (e->kind) {
    case plexsync::Kind::NotFound:
      status = 404;
      break;
    case plexsync::Kind::Invalid:
      status = 422;
      break;
    case plexsync::Kind::Conflict:
      status = 409;
      break;
    case plexsync::Kind::Upstream:
      status = 502;
      break;
  }
  return problem(status, e->code);
}

void register_plex(Api& api, const PlexDeps& d) {
  api.op<NoInput, PlexSignIn>(
      plex_op("POST", "/auth", "startPlexSignIn", "Start signing in to Plex",
              "Gives the address of Plex's own sign-in page for a new device of this server; "
              "the server never asks for a Plex password. Poll getPlexSignIn until it is ready.",
              201, {403, 404, 409, 502}),
      [d](Call& call, const NoInput&) -> Result<PlexSignIn> {
        TRY(require_confirmed(call, "", d.sign_in.get()));
        auto a = TRY(plex_admin(call.ctx(), d));
        auto s = TRY(plex_answer(a.service.start_sign_in(call.ctx(), a.who)));
        return to_api(s);
      });
  api.op<PlexSignInIdInput, PlexSignIn>(
      plex_op("GET", "/auth/{id}", "getPlexSignIn", "Check a Plex sign-in",
              "Only from the session that started it; once ready it lists the servers the Plex "
              "account owns.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexSignInIdInput& in) -> Result<PlexSignIn> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto s = TRY(plex_answer(a.service.sign_in_status(call.ctx(), a.who, in.id)));
        return to_api(s);
      });
  api.op<PlexSignInIdInput, NoBody>(
      plex_op("DELETE", "/auth/{id}", "cancelPlexSignIn", "Cancel a Plex sign-in",
              "Forgets the sign-in; an unknown one, or another session's, is left alone.", 204,
              {404}),
      [d](Call& call, const PlexSignInIdInput& in) -> Result<NoBody> {
        auto a = TRY(plex_admin(call.ctx(), d));
        TRY(a.service.cancel_sign_in(a.who, in.id));
        return NoBody{};
      });
  api.op<NoInput, PlexConnectionList>(
      plex_op("GET", "/connections", "listPlexConnections", "List the connected Plex server",
              "At most one for now.", 0, {404}),
      [d](Call& call, const NoInput&) -> Result<PlexConnectionList> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // Its errors pass unchanged: a failed read is the frame's 500.
        auto list = TRY(a.service.connections(call.ctx()));
        PlexConnectionList out;
        for (const auto& c : list) out.items.push_back(to_api(c));
        return out;
      });
  api.op<PlexConnectInput, PlexConnection>(
      plex_op("POST", "/connections", "connectPlex", "Connect a Plex server",
              "From a ready sign-in, a server the account owns, at one of its addresses or "
              "another one; the address is first checked to answer as that server. Connecting "
              "the same server again (after its grant was lost, or a restore) keeps its "
              "mappings. Imports nothing.",
              201, {403, 404, 409, 422, 502}),
      [d](Call& call, const PlexConnectInput& in) -> Result<PlexConnection> {
        TRY(require_confirmed(call, "", d.sign_in.get()));
        auto a = TRY(plex_admin(call.ctx(), d));
        auto c = TRY(plex_answer(a.service.connect(call.ctx(), a.who, in.body.sign_in_id,
                                                   in.body.machine_identifier, in.body.origin)));
        set_admin_audit_target(call.ctx(), std::to_string(c.id));
        return to_api(c);
      });
  api.op<PlexConnectionIdInput, NoBody>(
      plex_op("DELETE", "/connections/{id}", "disconnectPlex", "Disconnect the Plex server",
              "Removes the connection, its mappings and its grant. The server stays among the "
              "Plex account's authorised devices until removed there.",
              204, {403, 404}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<NoBody> {
        TRY(require_confirmed(call, std::to_string(in.id), d.sign_in.get()));
        auto a = TRY(plex_admin(call.ctx(), d));
        if (auto st = a.service.disconnect(call.ctx(), in.id); !st)
          return fail(plex_error(st.error()));
        return NoBody{};
      });
  api.op<PlexConnectionIdInput, PlexUserList>(
      plex_op("GET", "/connections/{id}/users", "listPlexUsers",
              "List the people on the Plex server",
              "The owner, Home members (managed profiles included) and the users the server is "
              "shared with, each once, with their kind and whether they can be mapped.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<PlexUserList> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto people = TRY(plex_answer(a.service.people(call.ctx(), in.id)));
        PlexUserList out{.generation = people.generation};
        for (const auto& p : people.items) out.users.push_back(to_api(p));
        return out;
      });
  api.op<PlexConnectionIdInput, PlexLibraryList>(
      plex_op("GET", "/connections/{id}/libraries", "listPlexLibraries",
              "List the Plex server's movie and TV libraries",
              "The server's movie and show sections, each with the local library it is linked "
              "to.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<PlexLibraryList> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto libs = TRY(plex_answer(a.service.libraries(call.ctx(), in.id)));
        PlexLibraryList out{.generation = libs.generation};
        for (const auto& s : libs.items)
          out.libraries.push_back({s.section_id, s.title, s.type, s.linked_library_id});
        return out;
      });
  api.op<PlexMappingsInput, PlexConnection>(
      plex_op("PUT", "/connections/{id}/mappings", "savePlexMappings",
              "Map Plex people and libraries to local ones",
              "Replaces every mapping; each person must be ready, each local account and Plex "
              "person mapped once, each library to a local one of the same type. Refused with "
              "409 when the generation is not the current one.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexMappingsInput& in) -> Result<PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        plexsync::PlexLinks links{.generation = in.body.generation};
        for (const auto& u : in.body.users) links.users.push_back({u.plex_user_id, u.user_id});
        for (const auto& l : in.body.libraries)
          links.libraries.push_back({l.section_id, l.library_id});
        auto c = TRY(plex_answer(a.service.save_links(call.ctx(), in.id, links)));
        return to_api(c);
      });
  api.op<PlexConnectionIdInput, PlexPreview>(
      plex_op("POST", "/connections/{id}/previews", "startPlexPreview",
              "Preview importing the mapped people's watched marks",
              "Runs in the background: poll getPlexPreview. Writes nothing; one at a time per "
              "connection, and a new one replaces a finished earlier one.",
              202, {404, 409, 502}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<PlexPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto p = TRY(plex_answer(a.service.start_preview_for(call.ctx(), in.id, a.who)));
        return to_api(p);
      });
  api.op<PlexPreviewIdInput, PlexPreview>(
      plex_op("GET", "/connections/{id}/previews/{previewId}", "getPlexPreview", "Read a preview",
              "Any admin may read it. Kept for 15 minutes after it finishes, and stale once the "
              "mappings change.",
              0, {404}),
      [d](Call& call, const PlexPreviewIdInput& in) -> Result<PlexPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto p = TRY(plex_answer(a.service.get_preview(call.ctx(), in.id, in.preview_id)));
        return to_api(p);
      });
  register_plex_runs(api, d);
  register_plex_history(api, d);
  register_plex_sending(api, d);
}

void register_plex_runs(Api& api, const PlexDeps& d) {
  api.op<PlexRunStartInput, PlexRun>(
      plex_op("POST", "/connections/{id}/runs", "startPlexRun",
              "Import the exact approved preview, optionally enabling recurring sync",
              "Consumes a fresh completed preview made in this admin session, rechecks the "
              "mappings, the current Plex state and local intent, and returns at once with a "
              "durable run. An incomplete preview cannot be applied; connecting alone never "
              "imports.",
              202, {404, 409, 422}),
      [d](Call& call, const PlexRunStartInput& in) -> Result<PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto r = TRY(plex_answer(a.service.start_run(call.ctx(), in.id, a.who,
                                                     {in.body.preview_id, in.body.enable_sync})));
        return to_api(r);
      });
  api.op<PlexRunListInput, PlexRunPage>(
      plex_op("GET", "/connections/{id}/runs", "listPlexRuns", "List recent persisted import runs",
              "Newest first, with the connection's queued or running run as active.", 0, {404}),
      [d](Call& call, const PlexRunListInput& in) -> Result<PlexRunPage> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto page = TRY(plex_answer(a.service.run_page(call.ctx(), in.id, in.limit, in.before)));
        PlexRunPage out{.next = page.next};
        for (const auto& r : page.items) out.items.push_back(to_api(r));
        if (page.active) out.active = to_api(*page.active);
        return out;
      });
  api.op<PlexRunIdInput, PlexRun>(
      plex_op("GET", "/connections/{id}/runs/{runId}", "getPlexRun",
              "Read committed progress and history coverage",
              "404 when the run is unknown or belongs to another connection.", 0, {404}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.get_run(call.ctx(), in.id, in.run_id))));
      });
  api.op<PlexRunIdInput, PlexRun>(
      plex_op("POST", "/connections/{id}/runs/{runId}/cancel", "cancelPlexRun",
              "Cancel new import work while keeping committed changes",
              "A run that already ended is answered unchanged.", 0, {404}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.cancel_run(call.ctx(), in.id, in.run_id))));
      });
  api.op<PlexRunIdInput, PlexRun>(
      plex_op("POST", "/connections/{id}/runs/{runId}/retry", "retryPlexRun",
              "Retry the same import and its committed checkpoints",
              "Only rows still undecided are worked again; within 7 days of the run's start.", 0,
              {404, 409}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.retry_run(call.ctx(), in.id, in.run_id))));
      });
  api.op<PlexSyncInput, PlexConnection>(
      plex_op("PUT", "/connections/{id}/sync", "updatePlexSync",
              "Enable 15-minute sync or pause and cancel pending work",
              "On needs a complete or partial import of the current generation and records the "
              "calling admin as the one who enabled it; the next sync is due 15 minutes later. "
              "Off also cancels the connection's queued and running runs.",
              0, {404, 409}),
      [d](Call& call, const PlexSyncInput& in) -> Result<PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.set_sync_for(
            call.ctx(), in.id, a.who, in.body.generation, in.body.enabled))));
      });
  auto exclusions_out = [](const plexsync::Generational<plexsync::PlexExclusion>& g) {
    PlexExclusions out{.generation = g.generation};
    for (const auto& e : g.items)
      out.items.push_back(
          {e.user_id, e.item_type, e.item_id, e.title, e.show, e.season, e.episode, e.user_name});
    return out;
  };
  api.op<PlexConnectionIdInput, PlexExclusions>(
      plex_op("GET", "/connections/{id}/exclusions", "listPlexExclusions",
              "List the watched marks imports leave alone",
              "With the connection's generation, which a save must send back.", 0, {404}),
      [d, exclusions_out](Call& call, const PlexConnectionIdInput& in) -> Result<PlexExclusions> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return exclusions_out(TRY(plex_answer(a.service.exclusions(call.ctx(), in.id))));
      });
  api.op<PlexExclusionsInput, PlexExclusions>(
      plex_op("PUT", "/connections/{id}/exclusions", "savePlexExclusions",
              "Replace the watched marks imports leave alone",
              "Every person must be linked and every item lie in a linked library. Raises the "
              "generation: earlier previews are stale and the 15-minute sync stops.",
              0, {404, 409, 422}),
      [d, exclusions_out](Call& call, const PlexExclusionsInput& in) -> Result<PlexExclusions> {
        auto a = TRY(plex_admin(call.ctx(), d));
        std::vector<plexsync::PlexExclusion> items;
        for (const auto& e : in.body.items) items.push_back({e.user_id, e.item_type, e.item_id});
        return exclusions_out(TRY(
            plex_answer(a.service.save_exclusions(call.ctx(), in.id, in.body.generation, items))));
      });
  api.op<PlexRunIdInput, PlexUndoPreview>(
      plex_op("POST", "/connections/{id}/runs/{runId}/undo-previews", "previewPlexUndo",
              "Preview undoing only unchanged watch marks from this run",
              "Kept 15 minutes for this admin session; at most eight at a time.", 0, {404, 409}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<PlexUndoPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto p = TRY(plex_answer(a.service.preview_undo(call.ctx(), in.id, in.run_id, a.who)));
        return PlexUndoPreview{p.id, p.run_id, p.expires_at, p.will_undo, p.local_kept};
      });
  api.op<PlexUndoInput, PlexUndoResult>(
      plex_op("POST", "/connections/{id}/runs/{runId}/undo", "undoPlexRun",
              "Pause sync and undo unchanged previewed watch marks",
              "Only marks still exactly as the import left them are taken back; the sync is "
              "paused and pending runs cancelled in the same transaction.",
              0, {404, 409, 422}),
      [d](Call& call, const PlexUndoInput& in) -> Result<PlexUndoResult> {
        auto a = TRY(plex_admin(call.ctx(), d));
        auto r = TRY(
            plex_answer(a.service.undo(call.ctx(), in.id, in.run_id, a.who, in.body.preview_id)));
        return PlexUndoResult{r.undone, r.local_kept};
      });
  api.op<PlexRebaselineInput, PlexConnection>(
      plex_op("POST", "/connections/{id}/rebaseline", "rebaselinePlex",
              "Start over after the Plex server's item keys drifted",
              "Explicit recovery after a known restore of Plex: pauses and cancels work, advances "
              "the source epoch, keeps the marks and history already imported and needs a new "
              "preview; history read under the new epoch may overlap earlier records.",
              0, {404, 409}),
      [d](Call& call, const PlexRebaselineInput& in) -> Result<PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(
            TRY(plex_answer(a.service.rebaseline(call.ctx(), in.id, in.body.generation))));
      });
}

namespace {

PlexSendCounts to_api(const plexsync::PlexSendCounts& c) {
  return {c.sent,      c.already_watched, c.not_on_plex, c.needs_closer_match,
          c.no_access, c.couldnt_send,    c.dropped};
}

std::vector<PlexSendExample> to_api(const std::vector<plexsync::PlexSendExample>& v) {
  std::vector<PlexSendExample> out;
  for (const auto& e : v)
    out.push_back(
        {e.outcome, e.kind, e.item_type, e.item_id, e.title, e.show, e.season, e.episode, e.at});
  return out;
}

PlexSending to_api(const plexsync::PlexSending& s) {
  PlexSending out{.connection_id = s.connection_id,
                  .generation = s.generation,
                  .status = s.status,
                  .waiting = s.waiting};
  for (const auto& p : s.people)
    out.people.push_back({.user_id = p.user_id,
                          .user_name = p.user_name,
                          .plex_user_id = p.plex_user_id,
                          .kind = p.kind,
                          .enabled = p.enabled,
                          .turned_off = p.turned_off,
                          .sending = p.sending,
                          .status = p.status,
                          .waiting = p.waiting,
                          .retryable = p.retryable,
                          .last_week = to_api(p.last_week),
                          .total = to_api(p.total),
                          .examples = to_api(p.examples)});
  return out;
}

MyPlexSending to_api(const plexsync::MyPlexSending& m) {
  return {.available = m.available,
          .on = m.on,
          .sending = m.sending,
          .server = m.server,
          .turned_on_by = m.turned_on_by,
          .status = m.status,
          .waiting = m.waiting,
          .last_week = to_api(m.last_week),
          .recent = to_api(m.recent)};
}

PlexSendCheck to_api(const plexsync::PlexSendCheck& c) {
  PlexSendCheck out{.id = c.id,
                    .status = c.status,
                    .reason = c.reason,
                    .generation = c.generation,
                    .started_at = c.started_at,
                    .finished_at = c.finished_at,
                    .expires_at = c.expires_at};
  for (const auto& p : c.people) {
    PlexSendCheckPerson person{
        .user_id = p.user_id,
        .user_name = p.user_name,
        .plex_user_id = p.plex_user_id,
        .status = p.status,
        .reason = p.reason,
        .counts = {p.counts.will_send, p.counts.already_watched, p.counts.not_on_plex,
                   p.counts.needs_closer_match, p.counts.no_access, p.counts.from_plex}};
    for (const auto& e : p.examples)
      person.examples.push_back(
          {e.category, e.item_type, e.item_id, e.title, e.show, e.season, e.episode});
    out.people.push_back(std::move(person));
  }
  return out;
}

Operation my_sending_op(std::string method, std::string id, std::string summary,
                        std::string description, std::vector<int> errors) {
  return {.method = std::move(method),
          .path = "/api/me/plex-sending",
          .id = std::move(id),
          .summary = std::move(summary),
          .description = std::move(description),
          .tags = {std::string(kTag)},
          .errors = std::move(errors)};
}

}  // namespace

void register_plex_sending(Api& api, const PlexDeps& d) {
  api.op<PlexConnectionIdInput, PlexSending>(
      plex_op("GET", "/connections/{id}/sending", "getPlexSending",
              "Read sending watched marks to Plex",
              "For each linked person the admin's switch, their own, what waits, and what "
              "happened to their marks in the last 7 days and in all.",
              0, {404}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<PlexSending> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.sending(call.ctx(), in.id))));
      });
  api.op<PlexSendingUpdateInput, PlexSending>(
      plex_op("PUT", "/connections/{id}/sending", "updatePlexSending",
              "Turn sending watched marks to Plex on or off",
              "Per linked person, against the links' generation (409 when stale); turning it on "
              "needs a connected server and a person Plex lets in now (422 "
              "\"plex_user_not_ready\" otherwise); turning it off drops their waiting marks; "
              "nothing already on Plex is taken back.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexSendingUpdateInput& in) -> Result<PlexSending> {
        auto a = TRY(plex_admin(call.ctx(), d));
        std::vector<plexsync::PlexSendingSwitch> people;
        for (const auto& p : in.body.people) people.push_back({p.user_id, p.enabled});
        return to_api(TRY(plex_answer(
            a.service.set_sending(call.ctx(), in.id, a.who, in.body.generation, people))));
      });
  api.op<PlexSendRetryInput, PlexSendQueued>(
      plex_op("POST", "/connections/{id}/sending/retry", "retryPlexSending",
              "Send again the marks that couldn't be sent",
              "They wait again, for another 7 days; a mark Plex took after all is not sent "
              "twice.",
              0, {404}),
      [d](Call& call, const PlexSendRetryInput& in) -> Result<PlexSendQueued> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return PlexSendQueued{
            TRY(plex_answer(a.service.retry_sending(call.ctx(), in.id, in.body.user_ids)))};
      });
  api.op<PlexSendCheckStartInput, PlexSendCheck>(
      plex_op("POST", "/connections/{id}/send-checks", "startPlexSendCheck",
              "Check what would be sent of earlier marks",
              "Runs in the background, poll getPlexSendCheck; sends nothing; one at a time per "
              "connection; only marks people made here are offered, and only where Plex shows "
              "the item unwatched.",
              202, {404, 409, 422}),
      [d](Call& call, const PlexSendCheckStartInput& in) -> Result<PlexSendCheck> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(
            plex_answer(a.service.start_send_check(call.ctx(), in.id, a.who, in.body.user_ids))));
      });
  api.op<PlexSendCheckIdInput, PlexSendCheck>(
      plex_op("GET", "/connections/{id}/send-checks/{checkId}", "getPlexSendCheck",
              "Read a check of earlier marks",
              "Kept for 15 minutes after it finishes, and stale once the links or switches "
              "change.",
              0, {404}),
      [d](Call& call, const PlexSendCheckIdInput& in) -> Result<PlexSendCheck> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return to_api(TRY(plex_answer(a.service.get_send_check(call.ctx(), in.id, in.check_id))));
      });
  api.op<PlexSendCheckIdInput, PlexSendQueued>(
      plex_op("POST", "/connections/{id}/send-checks/{checkId}/send", "sendPlexSendCheck",
              "Send what a check found",
              "Queues the check's will-send marks, once, from the admin session that made it; "
              "each is checked again when it is sent.",
              0, {404, 409}),
      [d](Call& call, const PlexSendCheckIdInput& in) -> Result<PlexSendQueued> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return PlexSendQueued{
            TRY(plex_answer(a.service.send_checked(call.ctx(), in.id, a.who, in.check_id)))};
      });
  api.op<NoInput, MyPlexSending>(
      my_sending_op("GET", "getMyPlexSending", "Read your own sending of watched marks to Plex",
                    "available is false unless an admin turned sending on for the person on a "
                    "linked Plex server.",
                    {401}),
      [d](Call& call, const NoInput&) -> Result<MyPlexSending> {
        auto user = TRY(current_user(call.ctx()));
        return to_api(TRY(plex_answer(d.plex.my_sending(call.ctx(), user.id))));
      });
  api.op<MyPlexSendingUpdateInput, MyPlexSending>(
      my_sending_op("PUT", "updateMyPlexSending",
                    "Turn your own sending of watched marks to Plex on or off",
                    "Off wins over the admin's switch, drops the person's waiting marks and is "
                    "kept if they are unlinked and linked again; nothing already on Plex is "
                    "taken back.",
                    {401, 404}),
      [d](Call& call, const MyPlexSendingUpdateInput& in) -> Result<MyPlexSending> {
        auto user = TRY(current_user(call.ctx()));
        return to_api(TRY(plex_answer(d.plex.set_my_sending(call.ctx(), user.id, in.body.on))));
      });
}

}  // namespace vc::api
