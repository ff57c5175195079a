// Whose catalogue a call reads, as plain values: the request's edge works
// them out once and hands them down.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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

// The cards the viewer may see; kind "unmatched" always stays (its files
// are judged when its cards are made). Any item type with `kind` and `id`
// members.
template <class Item>
std::vector<Item> cards_in_limits(const access::Viewer& viewer, std::vector<Item> items) {
  return access::filter(viewer, std::move(items), [](const Item& i) {
    return std::pair<std::string_view, int64_t>(i.kind == "unmatched" ? "" : i.kind, i.id);
  });
}

}  // namespace vc::catalogue
