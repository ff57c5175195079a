#include "service/system.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "service/unit.h"

namespace vc::service {

System System::real() {
  return System();
}

System System::fake(std::string fake_program, std::string root) {
  System s;
  s.fake_ = std::move(fake_program);
  s.root_ = std::move(root);
  return s;
}

Result<System> System::from_env() {
  const char* root = std::getenv("VELLUMCAST_SYSTEM_ROOT");
  // A variable set to nothing counts as unset.
  if (root == nullptr || *root == '\0') return real();
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "find the running program"));
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "find VELLUMCAST_SYSTEM_ROOT"));
  // The root is made absolute so that a later change of working folder cannot move it, and
  // "/tmp/a/../b" is tidied to "/tmp/b" by its text alone.
  return fake(path::join(self.parent_path().string(), "vellumcast-fake-systemd"),
              abs.lexically_normal().string());
}

std::string System::unit_path() const {
  return root_ + "/etc/systemd/system/" + std::string(kUnitName);
}

std::string System::write_folders_path() const {
  // systemd reads drop-ins from a folder named after the unit plus ".d", here
  // vellumcast.service.d.
  return unit_path() + ".d/" + std::string(kWriteFoldersName);
}

std::string System::dev_dir() const {
  return root_ + "/dev";
}

std::string System::polkit_path() const {
  return root_ + "/etc/polkit-1/rules.d/" + std::string(kPolkitRuleName);
}

std::string System::default_data_dir() const {
  return root_ + "/var/lib/vellumcast";
}

Result<std::string> System::run(const std::string& tool,
                                const std::vector<std::string>& args) const {
  std::string bin = tool;
  std::vector<std::string> all;
  if (is_fake()) {
    bin = fake_;
    // One program plays every tool, so the tool's name becomes an argument: systemctl with
    // {"start"} runs as fake_ --root <root_> systemctl start.
    all = {"--root", root_, tool};
  }
  all.insert(all.end(), args.begin(), args.end());
  auto cmd = ffexec::command(Context{}, bin, all);
  ffexec::Captured got = cmd->output();
  if (!got.status) {
    // An ExitError means the tool ran and failed, so its own error output becomes the message, or
    // the exit's text when it printed none. The text is copied before the move because exit points
    // into the error that got.status holds.
    if (const auto* exit = got.status.error().as<ffexec::ExitError>()) {
      std::string text = exit->tail.empty() ? exit->err.text() : exit->tail;
      return fail(std::move(got.status).error().with_message(tool + ": " + text));
    }
    return fail(std::move(got.status).error().wrap("run " + tool));
  }
  return std::move(got.out);
}

Result<uid_t> System::account_uid() const {
  if (!is_fake()) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    const std::string name(kAccount);
    // A missing account normally returns 0 and leaves found null; a non-zero return is a failed
    // lookup, such as ERANGE when the entry does not fit in buf.
    int e = ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found);
    if (e != 0) return fail(Error::from_errno(e, "look up " + name));
    if (found == nullptr) return fail(Error::not_found("no account " + name));
    return pw.pw_uid;
  }
  auto out = run("id", {"-u", std::string(kAccount)});
  if (!out) return fail(std::move(out).error().with_kind(ErrorKind::NotFound));
  auto v = parse_int(trim(*out));
  // Negative numbers are refused before the cast, since uid_t is unsigned on Linux and -1 would
  // turn into its largest value.
  if (!v || *v < 0) return fail(Error::internal("id: unreadable uid " + quote(trim(*out))));
  return static_cast<uid_t>(*v);
}

Result<std::vector<std::string>> System::group_members(const std::string& name) const {
  if (!is_fake()) {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    int e = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (e != 0) return fail(Error::from_errno(e, "look up group " + name));
    if (found == nullptr) return fail(Error::not_found("no group " + name));
    std::vector<std::string> members;
    // gr_mem is a null-terminated list pointing into buf, so the names are copied before buf goes.
    // It does not list users who have the group only as their primary group.
    for (char** m = gr.gr_mem; *m != nullptr; ++m) members.emplace_back(*m);
    return members;
  }
  auto line = run("getent", {"group", name});
  if (!line) {
    // getent's exit code 2 is its "no such key".
    const auto* exit = line.error().as<ffexec::ExitError>();
    if (exit != nullptr && exit->err.code == 2) return fail(Error::not_found("no group " + name));
    return fail(std::move(line).error());
  }
  // name:x:gid:member,member
  auto fields = split(trim(*line), ':');
  std::vector<std::string> members;
  // "render:x:105:a,b" gives a and b, while "render:x:105:" has an empty fourth field and gives no
  // members.
  if (fields.size() >= 4 && !fields[3].empty()) members = split(fields[3], ',');
  return members;
}

Result<std::optional<bool>> System::in_render_group() const {
  auto members = group_members(std::string(kRenderGroup));
  if (!members) {
    // A missing group is a successful answer without a value, which lets ensure_account() tell "no
    // group to join" from "not a member" and from a failed lookup.
    if (members.error().kind() == ErrorKind::NotFound) return std::optional<bool>{};
    return fail(std::move(members).error());
  }
  return std::optional<bool>{std::find(members->begin(), members->end(), kAccount) !=
                             members->end()};
}

// The group is looked up first because useradd and usermod fail on a group that does not exist. An
// account already in the group is left alone. usermod needs --append, since --groups by itself
// would replace the account's other supplementary groups.
Status System::ensure_account() const {
  const std::optional<bool> render = TRY(in_render_group());
  const std::string group(kRenderGroup);
  if (!account_uid()) {
    std::vector<std::string> args = {"--system", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin"};
    // This tests whether the group exists, not the bool inside.
    if (render) args.insert(args.end(), {"--groups", group});
    args.emplace_back(kAccount);
    TRY(run("useradd", args));
    return ok();
  }
  // An account made before the machine had a GPU, or by an older install.
  if (render && !*render)
    TRY(run("usermod", {"--append", "--groups", group, std::string(kAccount)}));
  return ok();
}

namespace {

// Rewrites the whole record around one change: a null access erases the path, anything else sets
// it. A missing file, or one that is not a JSON object, counts as an empty record. The path is the
// key exactly as given, so a revoke must spell it as the grant did.
void update_grants(const std::string& root, const std::string& path, const char* access) {
  const std::string file = root + "/grants.json";
  json::object grants;
  if (auto text = io::read_file(file))
    if (auto v = json::parse(*text); v && v->is_object()) grants = v->as_object();
  if (access != nullptr) {
    grants[path] = access;
  } else {
    grants.erase(path);
  }
  (void)io::write_file_atomic(file, json::serialize(json::value(grants)));
}

}  // namespace

void System::note_grant(const std::string& path, bool write) const {
  if (is_fake()) update_grants(root_, path, write ? "rwX" : "rX");
}

void System::note_revoke(const std::string& path) const {
  if (is_fake()) update_grants(root_, path, nullptr);
}

}  // namespace vc::service
