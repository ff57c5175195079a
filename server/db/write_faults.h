// Test support: a database whose disk fills up on demand. While a
// WriteFaults lives, every connection opened from then on goes through a
// pass-through file layer, and while it is armed every write to the
// database, its log or its journal fails as a full disk does (SQLITE_FULL),
// so a test meets the failure where a real full disk gives it: at the commit
// of a write that seemed to run.
//
//   db::testing::WriteFaults faults;   // before the pool opens
//   auto pool = db::open_busy(path, 5s);
//   faults.arm(true);                  // the disk is full
#pragma once

#include <atomic>

namespace vc::db::testing {

class WriteFaults {
 public:
  WriteFaults();   // the layer becomes SQLite's default, disarmed
  ~WriteFaults();  // disarmed; connections opened later use the system's own
  WriteFaults(const WriteFaults&) = delete;
  WriteFaults& operator=(const WriteFaults&) = delete;

  void arm(bool full);
  // How many writes failed since the layer was made.
  int failed() const;
};

}  // namespace vc::db::testing
