// vellumcast-tray: the desktop companion that runs the server as the
// signed-in user's child and shows it in the panel.
#include <string>
#include <vector>

#include "tray/entry.h"

int main(int argc, char** argv) {
  return vc::tray::tray_main(std::vector<std::string>(argv + 1, argv + argc));
}
