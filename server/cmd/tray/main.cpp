// vellumcast-tray: the desktop companion that runs the server as the
// signed-in user's child and shows it in the panel.
#include <string>
#include <vector>

#include "tray/entry.h"
#ifdef VC_TRAY_DESKTOP
#include "tray/gtk/gtk_ui.h"
#endif

int main(int argc, char** argv) {
  vc::tray::DesktopUi desktop;
#ifdef VC_TRAY_DESKTOP
  desktop = [](std::string& why) { return vc::tray::GtkUi::create(why); };
#endif
  return vc::tray::tray_main(std::vector<std::string>(argv + 1, argv + argc), desktop);
}
