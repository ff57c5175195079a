// rows.changed: a screen's rows are laid out differently now (a person's
// row layout, a watchlist made or gone, Tonight turned on or off), so apps
// read that screen's rows again. Every publisher goes through this one.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vc::events {

class Bus;

struct RowsChanged {
  std::string screen;  // "home", "movies", "tv"…
};
BOOST_DESCRIBE_STRUCT(RowsChanged, (), (screen))

// To the person alone and privately (other admins do not hear of it), or
// to everyone without one (the household's default layout). Nothing
// without a bus.
void publish_rows_changed(Bus* bus, std::string_view screen, std::optional<int64_t> person);

}  // namespace vc::events
