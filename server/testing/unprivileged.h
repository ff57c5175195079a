// Running part of a test as an account without rights, for the checks of
// what such an account is refused (root is refused nothing, and CI runs the
// tests as root). Linked into test programs only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vc::testing {

// The account a test becomes to see what a user without rights sees.
inline constexpr uid_t kUnprivilegedUser = 65534;

// Runs body in a child process that, when the test runs as root, first
// becomes kUnprivilegedUser (its group too, no supplementary groups): root
// opens every folder whatever its mode, so a refusal is only seen without
// it. The body's EXPECTs print from the child; true when the child ran the
// body to its end with no new failure. The child shares nothing written in
// memory with the test: what the body changes stays in the child.
[[nodiscard]] bool as_unprivileged(const std::function<void()>& body);

// Makes kUnprivilegedUser the owner of path (a test's own temporary folder)
// when running as root, so a body run by as_unprivileged can write there.
void give_to_unprivileged(const std::string& path);

// While alive, the calling thread opens files as kUnprivilegedUser when the
// test runs as root (its file-system user id changes, which also takes
// root's rights to read and search any folder off that thread alone);
// elsewhere it changes nothing. For checks whose code runs on the test's
// own thread and shares what a forked child would not (open connections,
// the test's fixtures).
class FileRightsOfUnprivileged {
 public:
  FileRightsOfUnprivileged();
  ~FileRightsOfUnprivileged();
  FileRightsOfUnprivileged(const FileRightsOfUnprivileged&) = delete;
  FileRightsOfUnprivileged& operator=(const FileRightsOfUnprivileged&) = delete;

 private:
  bool changed_ = false;
};

}  // namespace vc::testing
