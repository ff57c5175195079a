// One batch of the send worker: the leased rows of one person on one
// connection, decided one after another against the person's own Plex
// Media Server. The person's connection is opened once, on the first row
// still wanted, and serves every later row of the batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plexsync/send_marks.h"
#include "plexsync/service.h"

namespace vc::plexsync {

class SendBatch {
 public:
  SendBatch(Service& s, int64_t user_id, std::vector<db::PlexSendQueue> rows)
      : s_(s), user_id_(user_id), rows_(std::move(rows)) {}

  // Decides every row in order; a database error or the end of ctx stops
  // it and leaves the rest leased.
  Status run(const Context& ctx, int64_t connection_id);

  int64_t sent() const { return sent_; }
  int64_t held() const { return held_; }

 private:
  // What one row came to: an outcome with its keys, or a hold.
  struct Decided {
    std::string outcome;
    std::vector<std::string> keys;
    std::optional<SendHold> hold;
  };
  struct Marked {
    ItemResult result = ItemResult::Gone;
    std::optional<SendHold> hold;
  };

  std::optional<SendHold> open(const Context& ctx);
  std::optional<SendHold> load_indexed(const Context& ctx);
  Result<Decided> send(const Context& ctx, db::PlexSendQueue& row);
  // Whether the sections were read again, and whether one had to wait for
  // its ten-minute budget.
  std::pair<bool, bool> read_again(const Context& ctx, const std::set<int64_t>& sections);
  Result<Marked> mark_one(const Context& ctx, db::PlexSendQueue& row,
                          const watchstate::Target& target,
                          const db::ListPlexIndexForItemRow& index);
  Result<Marked> failed(const Context& ctx, const vc::Error& err);
  Status finish(const Context& ctx, std::string_view outcome, const std::vector<std::string>& keys,
                const db::PlexSendQueue& row);
  Status hold(const Context& ctx, const SendHold& h, const db::PlexSendQueue& row);

  Service& s_;
  const int64_t user_id_;
  std::vector<db::PlexSendQueue> rows_;
  db::PlexConnection conn_;
  bool opened_ = false;
  std::optional<Owner> owner_;
  std::unique_ptr<Matcher> matcher_;
  std::unique_ptr<plex::Client> person_;
  std::set<int64_t> visible_;
  std::vector<db::ListPlexLibraryLinksRow> links_;
  std::set<int64_t> usable_;
  std::set<std::string> read_again_;
  int64_t sent_ = 0;
  int64_t held_ = 0;
};

}  // namespace vc::plexsync
