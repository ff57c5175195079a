// The viewer link of the chain and the wire form of limits.
//
// The link is the only place that works out whose view a request has: the
// signed-in person's, or, for an effective admin's GET or HEAD with
// "X-View-As", that person's (read-only; the admin guard then refuses admin
// work). It stores that person's Viewer in the request context, and
// viewer_param is the only way areas read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/service.h"
#include "access/viewer.h"
#include "api/frame/limits_records.h"
#include "api/frame/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/viewing.h"
#include "db/statements.h"

namespace vc::db {
class LibraryQueries;
class UserQueries;
class ViewerLimitQueries;
}  // namespace vc::db

namespace vc::api {

// The link: without a signed-in person the request passes untouched (and
// "X-View-As" is ignored). Refusals, written directly as problem JSON:
// 400 a value that is not an id of at least 1; 403 from someone who is not
// an effective admin (before the method is looked at); 403 for a method
// other than GET and HEAD; 404 an account that cannot be read; 500 when the
// limits service cannot give the viewer (logged).
Middleware viewer_link(const db::UserQueries& q, access::Service& limits,
                       std::optional<log::Logger> log);

// The request's viewer (the absent viewer when there is none).
access::Viewer viewer_param(const Context& ctx);
// The viewer argument of the catalogue statements: the limited person's id,
// else 0. Never the signed-in id: a person without limits has no visible
// rows, and an admin seeing as someone would get their own view.
int64_t viewer_arg(const Context& ctx);
// The request's signed-in person and viewer as the catalogue takes them.
catalogue::Viewing viewing(const Context& ctx);

// The ids of every library folder now on the server, in listing order.
Result<std::vector<int64_t>> folder_ids(const Context& ctx, const db::LibraryQueries& q);
// The request form to stored limits; 422 problems for a bad maxQuality,
// band or custom highest rating, checked in that order.
Result<access::Limits> to_limits(std::span<const int64_t> folder_ids, const UserLimits& in);
Result<access::Limits> read_limits(const Context& ctx, const db::LibraryQueries& q,
                                   const UserLimits& in);
// 422 when a folder ticked in the limits is no longer on the server.
Status folders_exist(const Context& ctx, const db::LibraryQueries& q, const access::Limits& limits);
// Stored limits to the reply form; savedBy is the saving admin's name when
// the account still reads.
UserLimits from_limits(const Context& ctx, const db::UserQueries& q, const access::Limits& limits,
                       access::Library& lib);
// The rules by name filled from the library: allowed first, each group by
// title.
std::vector<LimitTitle> limit_titles(access::Library& lib, const access::Limits& limits);
// Every library folder as the person sees it, and how many are undecided.
struct LimitFolders {
  std::vector<LimitFolder> folders;
  int64_t undecided = 0;
};
Result<LimitFolders> limit_folders(const Context& ctx, const db::LibraryQueries& q,
                                   access::Library& lib, const access::Limits* limits);
// The reply of the reading and changing operations for one person: the
// library as the limits see it, the account and its stored limits.
using LimitsStateReads =
    db::Statements<db::LibraryQueries, db::UserQueries, db::ViewerLimitQueries>;
Result<UserLimitsState> limits_state(const Context& ctx, LimitsStateReads q,
                                     const access::Service& limits, int64_t person);
// 404 "user not found" when there is no such account; 409 for an admin.
Status limited_person(const Context& ctx, const db::UserQueries& q, int64_t person);
// The errors of saving as problems: a stale version is the typed 409
// "limits-changed", an admin 409; anything else unchanged.
Error limits_save_error(Error err);

}  // namespace vc::api
