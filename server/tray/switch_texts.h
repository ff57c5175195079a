// The words of the tray's side of a move into the service and back: the
// stages its progress dialog lists, the confirmation and success texts,
// the progress dialog's content and bar from the progress file, and the
// failure dialog's texts.
#pragma once

#include <string>
#include <vector>

#include "service/handover.h"

namespace vc::tray {

struct SwitchStage {
  std::string id;  // a progress stage name
  std::string words;
  friend bool operator==(const SwitchStage&, const SwitchStage&) = default;
};

// "1 library folder", "0 library folders".
std::string count(int64_t n, const std::string& one, const std::string& many);

std::vector<SwitchStage> to_service_stages(const service::Prep& p);
std::vector<SwitchStage> back_stages();

// The confirmation of a move into the service; watching holds the play's
// user names as the child's status lists them.
std::string to_service_confirmation(const service::Prep& p,
                                    const std::vector<std::string>& watching,
                                    const std::string& service_dir);
// The success text of a move into the service on port.
std::string to_service_success(const service::Prep& p, int port, const std::string& service_dir);
// The confirmation of a move back for user.
std::string back_confirmation(const std::string& user, const std::string& service_dir,
                              const std::string& target);

inline constexpr std::string_view kSwitchWaitText =
    "The server is stopped until this finishes. You can close this window; it carries on.";

// The progress dialog's content and bar position (0..1000) for progress.
struct SwitchView {
  std::string content;
  int bar = 0;
};
SwitchView switch_view(const std::vector<SwitchStage>& stages, const service::Progress& p);

// The failure dialog: instruction, content and footer.
struct FailureView {
  std::string instruction;
  std::string content;
  std::string footer;
};
FailureView failure_view(const std::string& title, const std::string& how_things_stand,
                         const service::Progress& p);

}  // namespace vc::tray
