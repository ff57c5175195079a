// The backup routes of Settings: write an archive into the data folder now,
// check the confirmation before a download, and the download itself (a raw
// route that streams a fresh archive).
#pragma once

#include <optional>

#include "api/frame/operation.h"
#include "api/settings/settings_routes.h"

namespace vc::api {

class Router;

void register_backups(Api& api, Router& router, const SettingsDeps& d);

// The problem a failed backup answers, when it is one a person can act on:
// 507 for a full disk, 500 for a data folder the server cannot write.
std::optional<Error> backup_error(const Error& err);

}  // namespace vc::api
