// Registrars of areas whose routes are not written yet: each registers
// nothing. An area that writes its registrar file takes its function out of
// this list.
#include "api/registrars.h"

namespace vc::api {

void register_media_lists(Api&) {}
void register_live_tv_personal(Api&) {}
void register_live_tv_recordings(Api&) {}

}  // namespace vc::api
