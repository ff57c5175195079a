// The share sign-in routes (admin work under /api/settings/share-sign-ins).
#include "api/accounts/share_routes.h"

#include <algorithm>

#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/registrars.h"
#include "db/queries.h"
#include "library/library.h"
#include "parser/unicode.h"
#include "scanner/scanner.h"
#include "shares/share_error.h"

namespace vc::api {
namespace {

constexpr std::string_view kNotService =
    "share sign-ins are kept only when the server runs as a Windows service";

// Each handler below asks this before it reads or changes the kept sign-ins.
bool active(const SharesDeps& d) {
  return d.shares.service();
}

// The folders are fetched once and shared by every reply, so the library query runs once however
// many sign-ins are kept.
Result<ShareSignIns> list_sign_ins(const Context& ctx, const SharesDeps& d) {
  ShareSignIns out;
  out.service = active(d);
  // Returns before the folder query and leaves account unset, so the answer is just service false
  // and an empty list.
  if (!out.service) return out;
  out.account = d.shares.account();
  const auto folders = TRY(share_folders(ctx, d.queries));
  for (const auto& s : d.shares.list())
    out.sign_ins.push_back(sign_in_reply(s.host, s.user, folders, d.shares));
  return out;
}

// Checks run from cheap to costly: confirmation, service, path form, and only then the keeper,
// which tries the sign-in.
Result<ShareSignInResult> save_sign_in(Call& call, const SaveShareSignInBody& in,
                                       const SharesDeps& d) {
  // A call that fails confirmation ends here, before the path is looked at or a connection is
  // tried.
  TRY(require_confirmed(call, "", *d.sign_in));
  if (!active(d)) return fail(problem(409, std::string(kNotService)));
  // Only the path is trimmed here; the user and password go to the keeper as they came.
  const std::string path(parser::unicode::trim_space(in.path));
  // Nothing submitted is echoed: the path may hold what was meant as a password.
  if (!shares::split(path)) return fail(problem(422, "path must be a \\\\computer\\share path"));
  auto kept = d.shares.put(path, in.user, shares::Secret(in.password));
  if (!kept) {
    // A share error is an expected outcome of the try, so it is answered with 200 and ok false:
    // Windows code 1326 becomes the problem "refused". Any other error fails the call.
    if (const auto* e = shares::share_error(kept.error()))
      return ShareSignInResult{.ok = false, .problem = e->kind, .message = e->text()};
    return fail(kept.error());
  }
  // The sign-in is already kept by now, so an error from this query fails the call without taking
  // the sign-in back.
  const auto folders = TRY(share_folders(call.ctx(), d.queries));
  // Host and user are taken from what the keeper kept, not from the input: " bob " is answered as
  // bob. The reply is moved into the result below, so the scan loop has to read its libraries
  // first.
  ShareSignIn reply = sign_in_reply(kept->host, kept->user, folders, d.shares);
  // Folders that could not be read before are read now.
  for (const auto& lib : reply.libraries) (void)d.scanner.scan_whole(lib.id);
  return ShareSignInResult{
      .ok = true,
      .sign_in = std::move(reply),
      .message = "The server signs in to " + kept->host + " as " + kept->user + "."};
}

Result<NoBody> forget_sign_in(Call& call, const std::string& host, const SharesDeps& d) {
  TRY(require_confirmed(call, host, *d.sign_in));
  // The lookup ignores case: a sign-in kept for Nas is found by NAS.
  if (!active(d) || !d.shares.For(host)) return fail(problem(404, "no sign-in for that computer"));
  TRY(d.shares.remove(host));
  return NoBody{};
}

}  // namespace

Result<std::vector<ShareFolder>> share_folders(const Context& ctx, const db::LibraryQueries& q) {
  std::vector<ShareFolder> out;
  for (auto& lib : TRY(library::each_folder(ctx, q))) {
    auto name = shares::split(lib.path);
    // A path that doesn't split into computer and share is a local folder, such as /srv/local, and
    // is left out.
    if (!name) continue;
    // Copied because lib is moved into the same entry below and keeps its own path.
    std::string path = lib.path;
    out.push_back({.host = std::move(name->host), .path = std::move(path), .lib = std::move(lib)});
  }
  return out;
}

ShareSignIn sign_in_reply(std::string_view host, std::string_view user,
                          const std::vector<ShareFolder>& folders, const shares::Manager& keeper) {
  ShareSignIn out{.host = std::string(host), .user = std::string(user)};
  // Both sides are compared by host_key, so a folder on \\NAS\anime counts for a sign-in kept as
  // nas.
  const std::string key = shares::host_key(host);
  for (const auto& f : folders) {
    if (shares::host_key(f.host) != key) continue;
    const bool listed = std::any_of(out.libraries.begin(), out.libraries.end(),
                                    [&](const LibraryRef& r) { return r.id == f.lib.id; });
    if (!listed) out.libraries.push_back({.id = f.lib.id, .name = f.lib.name, .type = f.lib.type});
    // Asked for each matching folder, even when its library is already listed: a library's
    // \\nas\media may be fine while its \\nas\tv is offline. The first problem found stays.
    if (out.problem.empty()) {
      if (auto p = keeper.problem(f.path)) {
        out.problem = p->kind;
        out.message = p->text();
      }
    }
  }
  // Sorted only after the loop, so the problem is the first in listing order, not in name order.
  // Names compare byte by byte, capitals before small letters, and libraries of the same name keep
  // their listing order.
  std::stable_sort(out.libraries.begin(), out.libraries.end(),
                   [](const LibraryRef& a, const LibraryRef& b) { return a.name < b.name; });
  return out;
}

// Each handler captures its own copy of d, but that copy holds references and a pointer, so the
// queries, keeper, scanner and sign-in object must outlive the registered routes.
void register_shares(Api& api, const SharesDeps& d) {
  api.op<NoInput, ShareSignIns>(
      admin_op({.method = "GET",
                .path = "/api/settings/share-sign-ins",
                .id = "listShareSignIns",
                .summary = "Network sign-ins (admin)",
                .description =
                    "The NAS or computers a server running as a Windows service signs in to, "
                    "with the user each sign-in uses and the libraries reading from it. Empty, "
                    "with service false, on any other server.",
                .tags = {"settings"}}),
      [d](Call& call, const NoInput&) { return list_sign_ins(call.ctx(), d); });
  api.op<SaveShareSignInInput, ShareSignInResult>(
      admin_op({.method = "PUT",
                .path = "/api/settings/share-sign-ins",
                .id = "saveShareSignIn",
                .summary = "Sign in to a NAS or computer (admin)",
                .description =
                    "Tries the user and password on the share the path names, and keeps them for "
                    "every share on that computer when it takes them, in place of the one kept "
                    "before. A refusal, a computer that doesn't answer and the rest are ok false "
                    "with a problem (200). 409 when the server isn't a Windows service. Away from "
                    "trusted networks requires HTTPS and password confirmation (403 "
                    "confirm-password).",
                .tags = {"settings"},
                .secret = true,
                .errors = {403, 409, 422}}),
      [d](Call& call, const SaveShareSignInInput& in) { return save_sign_in(call, in.body, d); });
  api.op<ShareHostInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/settings/share-sign-ins/{host}",
                .id = "removeShareSignIn",
                .summary = "Forget a network sign-in (admin)",
                .description =
                    "The server stops signing in to the computer, and its folders there can't be "
                    "read until it has a sign-in again; their titles stay. Away from trusted "
                    "networks requires HTTPS and password confirmation (403 confirm-password).",
                .tags = {"settings"},
                .errors = {403, 404}}),
      [d](Call& call, const ShareHostInput& in) { return forget_sign_in(call, in.host, d); });
}

}  // namespace vc::api
