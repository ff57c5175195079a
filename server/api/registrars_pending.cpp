// Registrars of areas whose routes are not written yet: each registers
// nothing. An area that writes its registrar file takes its function out of
// this list.
#include "api/frame/registrars.h"

namespace vc::api {}  // namespace vc::api
