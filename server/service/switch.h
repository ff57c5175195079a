// The moves of a user's server into the service and back. Each runs alone
// in an elevated tray process, in stages that the tray follows through the
// progress file, and undoes its work when a stage fails; until a move has
// succeeded, the side it moves from is only read.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "service/control.h"
#include "service/handover.h"

namespace vc::service {

// "5 Mar 2025, 4:07 PM", in t's own offset.
std::string reference_time(Time t);
// Records the end of a move in p and in the progress file (Finished, OK,
// the failure's stage and message, the reference with the time, whether it
// was rolled back) and gives result back unchanged.
Status finish(const std::string& progress_file, Status result, bool rolled_back, Progress& p,
              Time now);

// True when dir holds a server's database.
bool has_server(const std::string& dir);

// Starts the service and waits at most 2 minutes until it answers
// /api/server on its port, or waits by itself for a port another program
// holds.
Status start_and_answer(Service& s);

// The -service switch action: the Prep (-prep, else the desktop user's) moved
// into the service's data folder (-data-dir), the folders given to the
// service, the service made and started.
Status switch_to(const Options& o, Service& s);
// The -service switch-back action: the service's data copied into -to, the
// folders' access taken back, the service removed and its folder emptied
// but for its Logs.
Status switch_back(const Options& o, Service& s);

}  // namespace vc::service
