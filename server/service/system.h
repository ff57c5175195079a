// Where the service's files live and how the system's tools are reached:
// systemctl, the account tools. With VELLUMCAST_SYSTEM_ROOT=<dir> every call
// goes to the stand-in manager (vellumcast-fake-systemd beside this
// program) and every system path lies under <dir>, so tests and trials
// never touch the machine's own service manager.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vc::service {

class System {
 public:
  // The machine's own manager and paths.
  static System real();
  // The stand-in at fake (its program) keeping its state under root.
  static System fake(std::string fake_program, std::string root);
  // fake() when VELLUMCAST_SYSTEM_ROOT is set (the stand-in beside the
  // running program), else real().
  static Result<System> from_env();

  bool is_fake() const { return !fake_.empty(); }
  const std::string& root() const { return root_; }
  std::string unit_path() const;
  // The unit's drop-in of the folders given to write.
  std::string write_folders_path() const;
  std::string polkit_path() const;
  // The device folder the unit's hardware allowance is read from.
  std::string dev_dir() const;
  std::string default_data_dir() const;

  // Runs the tool with args; its standard output, or an error carrying
  // errno where the program could not run and its error output otherwise.
  Result<std::string> run(const std::string& tool, const std::vector<std::string>& args) const;
  Result<std::string> systemctl(const std::vector<std::string>& args) const {
    return run("systemctl", args);
  }

  // The service account's uid; not found while it does not exist.
  Result<uid_t> account_uid() const;
  // Makes the system account when it is missing; an existing one is kept.
  // Either way the account joins the render group where the machine has
  // one: the GPU's render nodes are root:render 0660, and hardware
  // transcoding opens them.
  Status ensure_account() const;
  // The members of the system group name; not found where the machine has
  // no such group.
  Result<std::vector<std::string>> group_members(const std::string& name) const;
  // Whether the service account is in the render group; nothing where the
  // machine has no render group.
  Result<std::optional<bool>> in_render_group() const;

  // The stand-in's record of the access given to folders
  // (<root>/grants.json: path → "rX" or "rwX"); nothing for the real
  // manager, whose record is the ACLs themselves.
  void note_grant(const std::string& path, bool write) const;
  void note_revoke(const std::string& path) const;

 private:
  std::string fake_;  // the stand-in's program; empty for the real manager
  std::string root_;  // "" or the stand-in's root
};

}  // namespace vc::service
