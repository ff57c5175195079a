#include "tray/gtk/icons.h"

namespace vc::tray {
namespace {

// A screen with a play mark above a base line, in one colour.
constexpr std::string_view kLight =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">
<rect x="2" y="4" width="18" height="12" rx="2" fill="none" stroke="#2e3436" stroke-width="1.8"/>
<path d="M9 7.5v5l4.5-2.5z" fill="#2e3436"/>
<path d="M3 19.5h16" stroke="#2e3436" stroke-width="1.8" stroke-linecap="round"/>
</svg>
)";
constexpr std::string_view kDark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22">
<rect x="2" y="4" width="18" height="12" rx="2" fill="none" stroke="#eeeeec" stroke-width="1.8"/>
<path d="M9 7.5v5l4.5-2.5z" fill="#eeeeec"/>
<path d="M3 19.5h16" stroke="#eeeeec" stroke-width="1.8" stroke-linecap="round"/>
</svg>
)";

}  // namespace

std::string_view icon_svg(bool dark_panel) {
  return dark_panel ? kDark : kLight;
}

}  // namespace vc::tray
