// Steps run as the person at the desktop: an elevated tray (pkexec, the
// package's scripts) finds logind's active graphical session on seat0 and
// runs a step of the tray program as that session's user, or runs it
// itself when it already is that user or nobody is signed in.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/process.h"
#include "service/handover.h"
#include "service/system.h"

namespace vc::service {

struct DesktopSession {
  std::string id;
  std::string user;
  uid_t uid = 0;
  pid_t leader = 0;
};

// One `loginctl show-session` reading: the session when it is the desktop
// (seat0, active, local, graphical, a user's), else nothing.
std::optional<DesktopSession> parse_session(std::string_view id, std::string_view show);
// The desktop session of this machine, nothing when there is none.
std::optional<DesktopSession> desktop_session(const System& sys);

// What a step as the desktop user carries from the session leader's
// environment (NUL-separated): its runtime folder, session bus, home and
// display; PATH is this system's standard one.
std::vector<std::string> session_environment(std::string_view environ);
// The command that runs program with args as the session's user.
std::vector<std::string> desktop_command(const DesktopSession& s, const std::string& program,
                                         const std::vector<std::string>& args);

// Starts program with args as the session's user (runuser, from root) with
// the session's environment; detached, it outlives this process.
Result<platform::Process> start_as(const DesktopSession& s, const std::string& program,
                                   const std::vector<std::string>& args, bool detached);
// Waits for proc at most limit; one that outlives it is ended and nothing
// comes back.
std::optional<platform::ExitStatus> wait_within(platform::Process& proc, Duration limit);

// Runs the tray program beside server with args as the desktop user (or
// directly: no session, or the same user), waiting at most 2 minutes for
// another user's step.
Status run_as_desktop_user(const System& sys, const std::string& server,
                           const std::vector<std::string>& args);
// The Prep of the desktop user's server: their own tray's -service prep
// into a private folder of ours, or prepare of own_data_dir when this
// process is that user or nobody is signed in.
Status prepare_as_desktop_user(const System& sys, const std::string& server,
                               const std::string& own_data_dir, Prep* out);

}  // namespace vc::service
