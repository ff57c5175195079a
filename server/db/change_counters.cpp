/*
 * Counts changes per table under one mutex; raises of all tables are added on reading.
 */
#include "db/change_counters.h"

namespace vc::db {

uint64_t ChangeCounters::version(std::string_view table) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(std::string(table));
  // With every_ at 2, a table raised 3 times reads 5, an unknown one 2.
  return every_ + (it == table_.end() ? 0 : it->second);
}

void ChangeCounters::raise(std::span<const std::string> tables) {
  std::lock_guard lock(mu_);
  // Several names still make one commit, an empty list none.
  if (!tables.empty()) ++commits_;
  for (const std::string& t : tables) {
    if (t == "*") {
      ++every_;
    } else {
      ++table_[t];
    }
  }
}

uint64_t ChangeCounters::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

}  // namespace vc::db
