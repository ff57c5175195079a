// The tray icon's two pictures as SVG: dark strokes for a light panel and
// light strokes for a dark one. The indicator reads icons from files, so the
// layer writes them out at start.
#pragma once

#include <string_view>

namespace vc::tray {

inline constexpr std::string_view kLightIconName = "vellumcast-tray-light";
inline constexpr std::string_view kDarkIconName = "vellumcast-tray-dark";
// The icons' folders in the temporary folder are named this and six more
// characters.
inline constexpr std::string_view kIconFolderPrefix = "vellumcast-icons-";

// The picture for a panel of that colour.
std::string_view icon_svg(bool dark_panel);

}  // namespace vc::tray
