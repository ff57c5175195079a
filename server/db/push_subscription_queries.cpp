/*
 * Keeps push subscriptions in SQLite and finds the ones to notify. A sender reads
 * list_push_subscribers, then uses a row's id either to move its cursor with
 * advance_push_subscription or to remove it with delete_push_subscription_by_id. The methods that
 * take a user_id stay within that person's rows; the deletes by endpoint and by id don't check the
 * owner.
 */
#include "db/push_subscription_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Shared by the insert and the list, so both return a whole row. Keep it in step with the fields
// of PushSubscription, in the same order.
constexpr std::string_view kColumns =
    "id, public_id, user_id, session_hash, endpoint, p256dh, auth, label, after_arrival, "
    "created_at, last_used_at";

}  // namespace

Result<PushSubscription> PushSubscriptionQueries::insert_push_subscription(
    const Context& ctx, const InsertPushSubscriptionParams& p) const {
  // id and last_used_at aren't given, so the database fills them and RETURNING reads them back.
  static const std::string sql = fmt::format(
      "INSERT INTO push_subscriptions (public_id, user_id, session_hash, endpoint, p256dh, auth, "
      "label, after_arrival, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "RETURNING {}",
      kColumns);
  return self(this).query_one<PushSubscription>(ctx, sql, p.public_id, p.user_id, p.session_hash,
                                                p.endpoint, p.p256dh, p.auth, p.label,
                                                p.after_arrival, p.created_at);
}

Status PushSubscriptionQueries::delete_push_subscription_by_endpoint(
    const Context& ctx, std::string_view endpoint) const {
  return self(this).exec(ctx, "DELETE FROM push_subscriptions WHERE endpoint = ?", endpoint);
}

Result<int64_t> PushSubscriptionQueries::count_push_subscriptions(const Context& ctx,
                                                                  int64_t user_id) const {
  // count(*) gives one row even when nothing matches, so a person with no subscriptions gets 0,
  // not kNoRows.
  return self(this).query_one<int64_t>(
      ctx, "SELECT count(*) FROM push_subscriptions WHERE user_id = ?", user_id);
}

Result<std::vector<PushSubscription>> PushSubscriptionQueries::list_push_subscriptions(
    const Context& ctx, int64_t user_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM push_subscriptions WHERE user_id = ? ORDER BY id DESC", kColumns);
  return self(this).query_all<PushSubscription>(ctx, sql, user_id);
}

Result<int64_t> PushSubscriptionQueries::delete_push_subscription(
    const Context& ctx, int64_t user_id, std::string_view public_id) const {
  // Both conditions must hold, so another person's public_id deletes nothing and gives 0.
  return self(this).exec_rows(ctx,
                              "DELETE FROM push_subscriptions WHERE user_id = ? AND public_id = ?",
                              user_id, public_id);
}

Result<std::vector<ListPushSubscribersRow>> PushSubscriptionQueries::list_push_subscribers(
    const Context& ctx, std::string_view now) const {
  // The subscriptions drive; each one's session and account by primary key.
  return self(this).query_all<ListPushSubscribersRow>(
      ctx,
      "SELECT p.id, p.user_id, p.endpoint, p.p256dh, p.auth, p.after_arrival, u.is_admin "
      "FROM push_subscriptions p CROSS JOIN sessions s ON s.token_hash = p.session_hash "
      "CROSS JOIN users u ON u.id = p.user_id WHERE s.expires_at > ?1 "
      "ORDER BY p.user_id, p.id",
      now);
}

Status PushSubscriptionQueries::advance_push_subscription(
    const Context& ctx, int64_t after_arrival, std::optional<std::string_view> last_used_at,
    int64_t id) const {
  // after_arrival is overwritten as given, so a smaller value would move the cursor back. With 57
  // and no time, a row at 41 goes to 57 and keeps its last_used_at.
  return self(this).exec(ctx,
                         "UPDATE push_subscriptions SET after_arrival = ?1, "
                         "last_used_at = COALESCE(?2, last_used_at) WHERE id = ?3",
                         after_arrival, last_used_at, id);
}

Status PushSubscriptionQueries::delete_push_subscription_by_id(const Context& ctx,
                                                               int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM push_subscriptions WHERE id = ?", id);
}

}  // namespace vc::db
