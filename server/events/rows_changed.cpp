/*
 * Publishes a screen name as a rows.changed record on the caller's thread.
 */
#include "events/rows_changed.h"

#include "events/events.h"

namespace vc::events {

void publish_rows_changed(Bus* bus, std::string_view screen, std::optional<int64_t> person) {
  if (!bus) return;
  std::optional<Audience> to;
  // Tests presence, not value: person 0 also gets a private audience.
  if (person) to = Audience{.user_id = *person, .private_ = true};
  bus->publish(kRowsChanged, RowsChanged{std::string(screen)}, to);
}

}  // namespace vc::events
