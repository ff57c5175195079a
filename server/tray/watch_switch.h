// Following an elevated move while it runs: the progress dialog, fed from
// the progress file the elevated tray rewrites, until the process ends.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"
#include "tray/switch_texts.h"
#include "tray/ui.h"

namespace vc::tray {

// Exit codes of pkexec when the person dismissed the password prompt or
// was not allowed.
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationRefused = 127;

struct SwitchEnd {
  int code = 0;
  bool declined = false;  // the person said no to the password prompt
};

// Follows proc: first until the progress file exists or proc has ended
// (pkexec asks for the password after it started; a declined code with no
// progress written is a refusal, and no dialog shows), then the progress
// dialog titled title over ui, at each timer the stage lines and the bar
// from the progress file (content sent only when it changed). The dialog
// closes when proc ends; closing it earlier leaves proc running, and the
// wait goes on.
SwitchEnd watch_switch(Ui& ui, platform::Process& proc, const std::string& progress_file,
                       const std::string& title, const std::vector<SwitchStage>& stages);

}  // namespace vc::tray
