/*
 * Publishes the HTTP operations for linking a Plex server, importing watched marks from it and
 * sending marks back, as thin adapters over the shared plexsync service. An admin handler checks
 * the caller, builds a requester from the user id and session hash, calls one service method and
 * turns its errors into HTTP problems on the way out. The two operations on a person's own sending
 * need a signed-in user instead and skip the requester. The normal course is sign-in, connect,
 * map, preview, then run, with later steps taking ids or a generation that earlier answers
 * returned. State lives in the service; the handlers keep nothing between requests.
 */
#include "api/plex/plex_routes.h"

#include <fmt/format.h>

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
// Prefix that plex_op puts before each admin path. The personal sending operations lie outside it
// and spell out their path in my_sending_op.
constexpr std::string_view kBase = "/api/integrations/plex";

// Made anew for each call and dropped when the handler returns. It borrows the service by
// reference, so it must not be kept longer than the service it points to.
struct Admin {
  plexsync::Sync& service;
  // Passed to service methods that tie work to an admin or a session, such as sign-ins, previews
  // and undo. Methods called without it, such as get_preview, cannot tell one admin from another.
  plexsync::Requester who;
};

// The admin checks, then who is asking: the admin and the SHA-256 of the
// session token that signed the request in.
Result<Admin> plex_admin(const Context& ctx, const PlexDeps& d) {
  // TRY leaves the function with the error on failure and otherwise yields the value, so a caller
  // who is not an admin is turned away before the token is read or the service is handed out.
  auto user = TRY(require_admin(ctx));
  std::string token = d.sign_in->token_from(ctx);
  // A request without a session token gets an empty hash, not the digest of an empty string, so a
  // missing token stays distinguishable from a real one. The service sees the hash and never the
  // token itself.
  return Admin{d.plex, {user.id, token.empty() ? std::string() : crypto::sha256_hex(token)}};
}

// Lets a success through untouched and sends a failure through plex_error. Handlers return it
// directly when the service's type is already the answer, or wrap it in TRY when they still have
// to reshape the value.
template <class T>
Result<T> plex_answer(Result<T> r) {
  if (!r) return fail(plex_error(r.error()));
  return r;
}

// Path is relative to kBase: "/auth" becomes "/api/integrations/plex/auth". Operations that
// create, queue or delete pass an explicit status such as 201, 202 or 204, while plain reads and
// updates pass 0. The errors list declares statuses for the operation and does not itself produce
// them; those come from the guards and plex_error.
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

// A failure of Plex's own (its code) in words, for the log.
std::string plex_failure_words(std::string_view code, int status) {
  // The order matters for "http": with status 503 it gives "Plex answered 503", while with 0 there
  // is no number worth showing and the general sentence below is used. A code not listed here
  // still reaches the log, in brackets, through the last line.
  if (code == "transport") return "Plex could not be reached";
  if (code == "timeout") return "Plex took too long to answer";
  if (code == "rate_limit") return "Plex asked for fewer requests for a while";
  if (code == "response_read") return "Plex's answer could not be read";
  if (code == "http" && status > 0) return fmt::format("Plex answered {}", status);
  if (code == "http") return "Plex answered with an error";
  return fmt::format("Plex failed ({})", code);
}

}  // namespace

// Chooses the HTTP answer for a service failure. A Conflict, for example, becomes a 409 problem
// carrying the service's code, while an Upstream failure takes the longer path below that adds
// readable words.
Error plex_error(const Error& err) {
  // Null means the error did not come from the sync service, so it is handed back unchanged for
  // the frame to deal with.
  const auto* e = plexsync::sync_error_of(err);
  if (!e) return err;
  // The switch has no default label, which lets a compiler warn when a new kind is added without a
  // case. Until it gets one, such a kind keeps this 502 and is reported as Plex's failure.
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
  // Failures that are not Plex's own need only their status and code; the wording in
  // plex_failure_words does not apply to them.
  if (status != 502) return problem(status, e->code);
  // Plex down, slow or answering with an error is Plex's doing: a refusal,
  // whose detail stays the code the client puts in words, whose title says
  // it in words for whoever reads the answer itself (not a bare
  // "transport"), and whose log line says it in a sentence.
  Error refused = refusal(502, e->code);
  // The problem inside refused is copied so that the cause and title can be changed without
  // touching the shared original. The dereference relies on refusal() always producing an error
  // that holds a Problem.
  auto p = std::make_shared<Problem>(*as_problem(refused));
  p->cause = plex_failure_words(e->code, e->status_code);
  p->title = p->cause;
  // The copy in p is independent of refused, so refused can be moved from here while its old
  // detail is swapped for the edited one.
  return std::move(refused).with_detail(std::move(p));
}

// Entry point for the whole group: it registers sign-in, connection, mapping and preview
// operations, then calls the other register functions, so a caller that uses it must not call
// those as well. The handlers capture d by value because they run long after this function has
// returned; the copies still reach the same service.
void register_plex(Api& api, const PlexDeps& d) {
  api.op<NoInput, plexsync::PlexSignIn>(
      plex_op("POST", "/auth", "startPlexSignIn", "Start signing in to Plex",
              "Gives the address of Plex's own sign-in page for a new device of this server; "
              "the server never asks for a Plex password. Poll getPlexSignIn until it is ready.",
              201, {403, 404, 409, 502}),
      [d](Call& call, const NoInput&) -> Result<plexsync::PlexSignIn> {
        // Confirmation comes before anything is started, so an unconfirmed request leaves no
        // pending sign-in behind. The empty string stands where disconnectPlex puts a connection
        // id, as there is no connection to name yet.
        TRY(require_confirmed(call, "", *d.sign_in));
        auto a = TRY(plex_admin(call.ctx(), d));
        auto s = TRY(plex_answer(a.service.start_sign_in(call.ctx(), a.who)));
        return s;
      });
  api.op<PlexSignInIdInput, plexsync::PlexSignIn>(
      plex_op("GET", "/auth/{id}", "getPlexSignIn", "Check a Plex sign-in",
              "Only from the session that started it; once ready it lists the servers the Plex "
              "account owns.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexSignInIdInput& in) -> Result<plexsync::PlexSignIn> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The requester goes along with the id because a sign-in belongs to the session that
        // started it; knowing the id alone is not meant to be enough.
        auto s = TRY(plex_answer(a.service.sign_in_status(call.ctx(), a.who, in.id)));
        return s;
      });
  api.op<PlexSignInIdInput, NoBody>(
      plex_op("DELETE", "/auth/{id}", "cancelPlexSignIn", "Cancel a Plex sign-in",
              "Forgets the sign-in; an unknown one, or another session's, is left alone.", 204,
              {404}),
      [d](Call& call, const PlexSignInIdInput& in) -> Result<NoBody> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // This call bypasses plex_answer, so an error would leave as the service made it, without
        // plex_error choosing a status.
        TRY(a.service.cancel_sign_in(a.who, in.id));
        return NoBody{};
      });
  api.op<NoInput, PlexConnectionList>(
      plex_op("GET", "/connections", "listPlexConnections", "List the connected Plex server",
              "At most one for now.", 0, {404}),
      [d](Call& call, const NoInput&) -> Result<PlexConnectionList> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // Its errors pass unchanged: a failed read is the frame's 500.
        return PlexConnectionList{TRY(a.service.connections(call.ctx()))};
      });
  api.op<PlexConnectInput, plexsync::PlexConnection>(
      plex_op("POST", "/connections", "connectPlex", "Connect a Plex server",
              "From a ready sign-in, a server the account owns, at one of its addresses or "
              "another one; the address is first checked to answer as that server. Connecting "
              "the same server again (after its grant was lost, or a restore) keeps its "
              "mappings. Imports nothing.",
              201, {403, 404, 409, 422, 502}),
      [d](Call& call, const PlexConnectInput& in) -> Result<plexsync::PlexConnection> {
        TRY(require_confirmed(call, "", *d.sign_in));
        auto a = TRY(plex_admin(call.ctx(), d));
        // The sign-in id ties this step to a finished startPlexSignIn, and the requester ties it
        // to the session that ran it. The chosen machine and address travel together so the
        // service can check that one answers as the other.
        auto c = TRY(plex_answer(a.service.connect(call.ctx(), a.who, in.body.sign_in_id,
                                                   in.body.machine_identifier, in.body.origin)));
        // The connection id is known only once connect has succeeded, so the audit target cannot
        // be set earlier. A failed connect leaves through TRY above without setting one.
        set_admin_audit_target(call.ctx(), std::to_string(c.id));
        return c;
      });
  api.op<PlexConnectionIdInput, NoBody>(
      plex_op("DELETE", "/connections/{id}", "disconnectPlex", "Disconnect the Plex server",
              "Removes the connection, its mappings and its grant. The server stays among the "
              "Plex account's authorised devices until removed there.",
              204, {403, 404}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<NoBody> {
        // The confirmation is made against this connection's id, so for connection 7 it is asked
        // for "7", unlike the sign-in and connect steps, which name no target.
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        auto a = TRY(plex_admin(call.ctx(), d));
        // Only success or failure matters here, so the error is translated by hand and a success
        // becomes the empty 204 answer.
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
        // The generation travels with the list so that the client can send it back when saving
        // mappings. A save based on a list read before someone else's change can then be refused
        // with 409. The items are moved since people is not used again.
        return PlexUserList{people.generation, std::move(people.items)};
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
        return PlexLibraryList{libs.generation, std::move(libs.items)};
      });
  api.op<PlexMappingsInput, plexsync::PlexConnection>(
      plex_op("PUT", "/connections/{id}/mappings", "savePlexMappings",
              "Map Plex people and libraries to local ones",
              "Replaces every mapping; each person must be ready, each local account and Plex "
              "person mapped once, each library to a local one of the same type. Refused with "
              "409 when the generation is not the current one.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexMappingsInput& in) -> Result<plexsync::PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The body goes to the service whole, and it replaces what was there: a person or library
        // left out of it loses its mapping, so a client must send the full set even to change one
        // entry.
        return plex_answer(a.service.save_links(call.ctx(), in.id, in.body));
      });
  api.op<PlexConnectionIdInput, plexsync::PlexPreview>(
      plex_op("POST", "/connections/{id}/previews", "startPlexPreview",
              "Preview importing the mapped people's watched marks",
              "Runs in the background: poll getPlexPreview. Writes nothing; one at a time per "
              "connection, and a new one replaces a finished earlier one.",
              202, {404, 409, 502}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<plexsync::PlexPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The requester is recorded with the preview because startPlexRun later accepts it only
        // from the same admin session. The preview is unfinished when this returns, hence 202 and
        // polling.
        auto p = TRY(plex_answer(a.service.start_preview_for(call.ctx(), in.id, a.who)));
        return p;
      });
  api.op<PlexPreviewIdInput, plexsync::PlexPreview>(
      plex_op("GET", "/connections/{id}/previews/{previewId}", "getPlexPreview", "Read a preview",
              "Any admin may read it. Kept for 15 minutes after it finishes, and stale once the "
              "mappings change.",
              0, {404}),
      [d](Call& call, const PlexPreviewIdInput& in) -> Result<plexsync::PlexPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // No requester is passed, which is what lets any admin read the preview. Both ids are
        // given so that it is looked up under its own connection.
        auto p = TRY(plex_answer(a.service.get_preview(call.ctx(), in.id, in.preview_id)));
        return p;
      });
  register_plex_runs(api, d);
  register_plex_history(api, d);
  register_plex_sending(api, d);
}

// Covers what follows a preview: starting a run, watching, cancelling, retrying or undoing it, and
// the settings that decide what later syncs do. Run operations pass the connection id beside the
// run id, so a run asked for under the wrong connection is answered with 404.
void register_plex_runs(Api& api, const PlexDeps& d) {
  api.op<PlexRunStartInput, plexsync::PlexRun>(
      plex_op("POST", "/connections/{id}/runs", "startPlexRun",
              "Import the exact approved preview, optionally enabling recurring sync",
              "Consumes a fresh completed preview made in this admin session, rechecks the "
              "mappings, the current Plex state and local intent, and returns at once with a "
              "durable run. An incomplete preview cannot be applied; connecting alone never "
              "imports.",
              202, {404, 409, 422}),
      [d](Call& call, const PlexRunStartInput& in) -> Result<plexsync::PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The inner braces fill the service's options by position, preview id first and the sync
        // flag second, so their order has to follow that type's declaration.
        auto r = TRY(plex_answer(a.service.start_run(call.ctx(), in.id, a.who,
                                                     {in.body.preview_id, in.body.enable_sync})));
        return r;
      });
  api.op<PlexRunListInput, plexsync::PlexRunPage>(
      plex_op("GET", "/connections/{id}/runs", "listPlexRuns", "List recent persisted import runs",
              "Newest first, with the connection's queued or running run as active.", 0, {404}),
      [d](Call& call, const PlexRunListInput& in) -> Result<plexsync::PlexRunPage> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The limit and the paging position go on exactly as received; this handler neither clamps
        // nor fills them in.
        return plex_answer(a.service.run_page(call.ctx(), in.id, in.limit, in.before));
      });
  api.op<PlexRunIdInput, plexsync::PlexRun>(
      plex_op("GET", "/connections/{id}/runs/{runId}", "getPlexRun",
              "Read committed progress and history coverage",
              "404 when the run is unknown or belongs to another connection.", 0, {404}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<plexsync::PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return plex_answer(a.service.get_run(call.ctx(), in.id, in.run_id));
      });
  api.op<PlexRunIdInput, plexsync::PlexRun>(
      plex_op("POST", "/connections/{id}/runs/{runId}/cancel", "cancelPlexRun",
              "Cancel new import work while keeping committed changes",
              "A run that already ended is answered unchanged.", 0, {404}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<plexsync::PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return plex_answer(a.service.cancel_run(call.ctx(), in.id, in.run_id));
      });
  api.op<PlexRunIdInput, plexsync::PlexRun>(
      plex_op("POST", "/connections/{id}/runs/{runId}/retry", "retryPlexRun",
              "Retry the same import and its committed checkpoints",
              "Only rows still undecided are worked again; within 7 days of the run's start.", 0,
              {404, 409}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<plexsync::PlexRun> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The same run is resumed, not a new one created, so a client can go on polling getPlexRun
        // with the id it already has.
        return plex_answer(a.service.retry_run(call.ctx(), in.id, in.run_id));
      });
  api.op<PlexSyncInput, plexsync::PlexConnection>(
      plex_op("PUT", "/connections/{id}/sync", "updatePlexSync",
              "Enable 15-minute sync or pause and cancel pending work",
              "On needs a complete or partial import of the current generation and records the "
              "calling admin as the one who enabled it; the next sync is due 15 minutes later. "
              "Off also cancels the connection's queued and running runs.",
              0, {404, 409}),
      [d](Call& call, const PlexSyncInput& in) -> Result<plexsync::PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return plex_answer(
            a.service.set_sync_for(call.ctx(), in.id, a.who, in.body.generation, in.body.enabled));
      });
  // Shared by the read and the save so both answer in the same shape. It takes its argument by
  // const reference and so copies the items. The handlers capture it by value, since a reference
  // to this local would dangle once registration ends.
  auto exclusions_out = [](const plexsync::Generational<plexsync::PlexExclusion>& g) {
    return PlexExclusions{g.generation, g.items};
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
        // The answer carries the raised generation, which the next save must use. If a read gave 4
        // and a save with 4 succeeded, sending 4 again is stale and gets 409.
        return exclusions_out(TRY(plex_answer(
            a.service.save_exclusions(call.ctx(), in.id, in.body.generation, in.body.items))));
      });
  api.op<PlexRunIdInput, plexsync::PlexUndoPreview>(
      plex_op("POST", "/connections/{id}/runs/{runId}/undo-previews", "previewPlexUndo",
              "Preview undoing only unchanged watch marks from this run",
              "Kept 15 minutes for this admin session; at most eight at a time.", 0, {404, 409}),
      [d](Call& call, const PlexRunIdInput& in) -> Result<plexsync::PlexUndoPreview> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // Undo takes two steps: this one lists what could be taken back and yields a preview id,
        // and undoPlexRun needs that id from the same admin session. Nothing is changed here.
        return plex_answer(a.service.preview_undo(call.ctx(), in.id, in.run_id, a.who));
      });
  api.op<PlexUndoInput, plexsync::PlexUndoResult>(
      plex_op("POST", "/connections/{id}/runs/{runId}/undo", "undoPlexRun",
              "Pause sync and undo unchanged previewed watch marks",
              "Only marks still exactly as the import left them are taken back; the sync is "
              "paused and pending runs cancelled in the same transaction.",
              0, {404, 409, 422}),
      [d](Call& call, const PlexUndoInput& in) -> Result<plexsync::PlexUndoResult> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The run id and preview id are both passed, so the service can check that the preview was
        // made for this run before taking marks back.
        return plex_answer(a.service.undo(call.ctx(), in.id, in.run_id, a.who, in.body.preview_id));
      });
  api.op<PlexRebaselineInput, plexsync::PlexConnection>(
      plex_op("POST", "/connections/{id}/rebaseline", "rebaselinePlex",
              "Start over after the Plex server's item keys drifted",
              "Explicit recovery after a known restore of Plex: pauses and cancels work, advances "
              "the source epoch, keeps the marks and history already imported and needs a new "
              "preview; history read under the new epoch may overlap earlier records.",
              0, {404, 409}),
      [d](Call& call, const PlexRebaselineInput& in) -> Result<plexsync::PlexConnection> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The generation guards this as it does a save: a request made from an outdated view of
        // the connection is refused and does not restart a connection that has since changed.
        return plex_answer(a.service.rebaseline(call.ctx(), in.id, in.body.generation));
      });
}

namespace {

// Counterpart of plex_op for a person's own settings. It fills the Operation directly and not
// through admin_op, so these two are not declared as admin operations. Both share one path and
// differ by method. Status is left out and keeps its default; designated initializers must stay in
// the order the members are declared.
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

// Sending has two switches for each linked person, the admin's and their own, and marks go out
// only while both are on. The admin operations act on a connection, while the last two act on
// whoever is signed in.
void register_plex_sending(Api& api, const PlexDeps& d) {
  api.op<PlexConnectionIdInput, plexsync::PlexSending>(
      plex_op("GET", "/connections/{id}/sending", "getPlexSending",
              "Read sending watched marks to Plex",
              "For each linked person the admin's switch, their own, what waits, and what "
              "happened to their marks in the last 7 days and in all.",
              0, {404}),
      [d](Call& call, const PlexConnectionIdInput& in) -> Result<plexsync::PlexSending> {
        auto a = TRY(plex_admin(call.ctx(), d));
        return plex_answer(a.service.sending(call.ctx(), in.id));
      });
  api.op<PlexSendingUpdateInput, plexsync::PlexSending>(
      plex_op("PUT", "/connections/{id}/sending", "updatePlexSending",
              "Turn sending watched marks to Plex on or off",
              "Per linked person, against the links' generation (409 when stale); turning it on "
              "needs a connected server and a person Plex lets in now (422 "
              "\"plex_user_not_ready\" otherwise); turning it off drops their waiting marks; "
              "nothing already on Plex is taken back.",
              0, {404, 409, 422, 502}),
      [d](Call& call, const PlexSendingUpdateInput& in) -> Result<plexsync::PlexSending> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // Switching a person on makes the service ask Plex whether that person is let in, which is
        // why this update, unlike the plain read above, can fail with 502.
        return plex_answer(
            a.service.set_sending(call.ctx(), in.id, a.who, in.body.generation, in.body.people));
      });
  api.op<PlexSendRetryInput, PlexSendQueued>(
      plex_op("POST", "/connections/{id}/sending/retry", "retryPlexSending",
              "Send again the marks that couldn't be sent",
              "They wait again, for another 7 days; a mark Plex took after all is not sent "
              "twice.",
              0, {404}),
      [d](Call& call, const PlexSendRetryInput& in) -> Result<PlexSendQueued> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // The service returns a bare value and the record gives it a named field in the answer. On
        // failure TRY leaves before the record is built.
        return PlexSendQueued{
            TRY(plex_answer(a.service.retry_sending(call.ctx(), in.id, in.body.user_ids)))};
      });
  api.op<PlexSendCheckStartInput, plexsync::PlexSendCheck>(
      plex_op("POST", "/connections/{id}/send-checks", "startPlexSendCheck",
              "Check what would be sent of earlier marks",
              "Runs in the background, poll getPlexSendCheck; sends nothing; one at a time per "
              "connection; only marks people made here are offered, and only where Plex shows "
              "the item unwatched.",
              202, {404, 409, 422}),
      [d](Call& call, const PlexSendCheckStartInput& in) -> Result<plexsync::PlexSendCheck> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // Starts a check that only looks. Its id is what sendPlexSendCheck later takes, and the
        // requester ties that later step to this session.
        return plex_answer(a.service.start_send_check(call.ctx(), in.id, a.who, in.body.user_ids));
      });
  api.op<PlexSendCheckIdInput, plexsync::PlexSendCheck>(
      plex_op("GET", "/connections/{id}/send-checks/{checkId}", "getPlexSendCheck",
              "Read a check of earlier marks",
              "Kept for 15 minutes after it finishes, and stale once the links or switches "
              "change.",
              0, {404}),
      [d](Call& call, const PlexSendCheckIdInput& in) -> Result<plexsync::PlexSendCheck> {
        auto a = TRY(plex_admin(call.ctx(), d));
        // As with previews, reading takes no requester and is open to any admin, while sending
        // what the check found does need one.
        return plex_answer(a.service.get_send_check(call.ctx(), in.id, in.check_id));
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
  api.op<NoInput, plexsync::MyPlexSending>(
      my_sending_op("GET", "getMyPlexSending", "Read your own sending of watched marks to Plex",
                    "available is false unless an admin turned sending on for the person on a "
                    "linked Plex server.",
                    {401}),
      [d](Call& call, const NoInput&) -> Result<plexsync::MyPlexSending> {
        // The user id comes from the session and not from the request, so people can read or
        // change only their own switch. No admin right is asked for, and the service is reached
        // through d.plex because plex_admin would turn ordinary users away.
        auto user = TRY(current_user(call.ctx()));
        return plex_answer(d.plex.my_sending(call.ctx(), user.id));
      });
  api.op<MyPlexSendingUpdateInput, plexsync::MyPlexSending>(
      my_sending_op("PUT", "updateMyPlexSending",
                    "Turn your own sending of watched marks to Plex on or off",
                    "Off wins over the admin's switch, drops the person's waiting marks and is "
                    "kept if they are unlinked and linked again; nothing already on Plex is "
                    "taken back.",
                    {401, 404}),
      [d](Call& call, const MyPlexSendingUpdateInput& in) -> Result<plexsync::MyPlexSending> {
        auto user = TRY(current_user(call.ctx()));
        // This sets only the person's own switch. Turning it on does not override an admin's off,
        // whereas turning it off stops sending whatever the admin chose.
        return plex_answer(d.plex.set_my_sending(call.ctx(), user.id, in.body.on));
      });
}

}  // namespace vc::api
