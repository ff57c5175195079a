// Whose catalogue a call reads, as plain values: the request's edge works
// them out once and hands them down.
#pragma once

#include <cstdint>

#include "access/viewer.h"

namespace vc::catalogue {

struct Viewing {
  // The signed-in person, whose marks and follows the cards show; 0 for
  // nobody.
  int64_t person = 0;
  // What may be shown: the person's own limits, or those of the person an
  // admin sees as; the absent viewer hides nothing.
  access::Viewer viewer;

  // The viewer argument of the catalogue statements: the limited person's
  // id, else 0. Never the signed-in id: a person without limits has no
  // visible rows, and an admin seeing as someone would get their own view.
  int64_t viewer_arg() const { return viewer.limited() ? viewer.user_id() : 0; }
};

}  // namespace vc::catalogue
