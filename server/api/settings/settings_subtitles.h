// The online subtitle part of the settings document: the account's state
// as the settings page shows it, and the change of account, languages and
// who may download. The password is never part of an answer.
#pragma once

#include "api/frame/settings_records.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::onlinesubs {
class OnlineSubtitles;
}
namespace vc::settings {
class Store;
}

namespace vc::api {

// Over the service's Off form: languages ["en"], downloads "everyone".
SubtitleStatus read_subtitles(const Context& ctx, onlinesubs::OnlineSubtitles& online);
// Checks and stores the account first, then the languages and the policy;
// the Off form's refusal (503) without the service.
Status save_subtitles(const Context& ctx, const SubtitlesUpdate& in,
                      onlinesubs::OnlineSubtitles& online, const settings::Store& store);

}  // namespace vc::api
