// A counter per table that goes up once for every committed transaction
// (or lone statement) that changed the table's rows through this process's
// pool. Readers that keep something built from tables (a catalogue
// snapshot) note the counters when they start building and use what they
// built only while the counters are unchanged: exact, where waiting for a
// published event would be eventual, since not every writer publishes one.
//
// The pool's connections note the tables a change touches with SQLite's
// update hook and raise the counters when the connection comes back to the
// pool outside a transaction, that is after the commit returned; a rollback
// drops the notes. A write that SQLite reports to no hook (a DELETE of a
// whole table without triggers, which it truncates) raises every counter.
// Only this process's writes are seen: the running server is the database's
// only writer.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vc::db {

class ChangeCounters {
 public:
  // The table's counter: 0 until its first change.
  uint64_t version(std::string_view table) const;
  // Raises the counters of the tables once; the name "*" raises every
  // counter, those of tables never changed before too.
  void raise(std::span<const std::string> tables);
  // How many commits changed any table: it goes up with every raise. A
  // commit through one connection empties the page cache of every other
  // one, so this says when what is cached was read again.
  uint64_t commits() const;

 private:
  mutable std::mutex mu_;
  uint64_t commits_ = 0;                             // guarded by mu_
  uint64_t every_ = 0;                               // guarded by mu_: raises of all tables
  std::unordered_map<std::string, uint64_t> table_;  // guarded by mu_
};

}  // namespace vc::db
