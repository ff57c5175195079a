// Who may download to watch offline: the household switch "offline.access"
// and the public ids download records are named by.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vc::settings {
class Store;
}

namespace vc::offline {

inline constexpr std::string_view kAccessKey = "offline.access";

// "none" or "everyone" when the setting holds exactly that, "admins" for
// anything else: an unknown text, no setting, no store or a failed read.
std::string access_setting(const Context& ctx, const settings::Store* store);

// Whether a person with that admin flag may download under that access.
bool may_download(std::string_view access, bool is_admin);

// A new public id: 10 secure random bytes in lower-case base32 without
// padding, 16 characters of a-z and 2-7.
Result<std::string> new_id();

// Lower-case base32 (RFC 4648 alphabet) without padding.
std::string base32_lower(std::string_view bytes);

}  // namespace vc::offline
