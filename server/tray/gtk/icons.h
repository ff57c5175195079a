// The tray icon's two pictures as PNG: dark strokes for a light panel and
// light strokes for a dark one. Their sources are the SVG files in icons/,
// made into PNG by the build so that the tray never loads an SVG renderer.
// The indicator reads icons from files, so the layer writes them out at
// start.
#pragma once

#include <string_view>

namespace vc::tray {

inline constexpr std::string_view kLightIconName = "vellumcast-tray-light";
inline constexpr std::string_view kDarkIconName = "vellumcast-tray-dark";
inline constexpr std::string_view kIconExtension = ".png";
// The icons' folders in the temporary folder are named this and six more
// characters.
inline constexpr std::string_view kIconFolderPrefix = "vellumcast-icons-";

// The picture for a panel of that colour.
std::string_view icon_png(bool dark_panel);

}  // namespace vc::tray
