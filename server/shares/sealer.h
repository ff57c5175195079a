// The sealer of kept share passwords on this system: AES-256-GCM through the
// settings' SecretBox, under the data folder's random per-install key, with
// a label of its own so a sealed share password never opens as a setting
// (nor a setting as a password). A file from another install opens as
// unusable entries, as one sealed for another account would.
#pragma once

#include <memory>

#include "settings/secrets.h"
#include "shares/keeper.h"

namespace vc::shares {

std::unique_ptr<Sealer> box_sealer(std::shared_ptr<const settings::SecretBox> box);

}  // namespace vc::shares
