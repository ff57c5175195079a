/*
 * Holds the SQL for the AI settings, switches, key records and call counts, one statement per
 * method. The settings are the single row with id 1, which the setters update but never create,
 * while switches and access values are inserted on first use and overwritten later. insert_ai_call
 * adds the calls that the sum methods total over a time range. For a running budget,
 * sum_ai_budget_tokens reads the whole range once, and its last_id then goes to
 * sum_ai_budget_tokens_after, which reads newer calls only.
 */
#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Both key reads share this list, and its order is that of AiKey's described members, so change
// the two together. user_id is NULL on the server's key; coalesce turns it into the 0 that AiKey
// uses.
constexpr std::string_view kKeyColumns =
    "id, whose, coalesce(user_id, 0), key_ref, provider, model, model_name, pictures, forms, "
    "last4, address, added_at, last_used_at, refused_at, refusal";

}  // namespace

Result<AiSetting> AiQueries::get_ai_settings(const Context& ctx) const {
  return self(this).query_one<AiSetting>(
      ctx,
      "SELECT id, enabled, turned_on_at, own_keys, monthly_tokens, share_percent, "
      "limit_reached_at FROM ai_settings WHERE id = 1");
}

Result<std::vector<AiSwitch>> AiQueries::list_ai_feature_switches(const Context& ctx) const {
  return self(this).query_all<AiSwitch>(
      ctx, "SELECT feature, enabled FROM ai_feature_switches ORDER BY feature");
}

// The side tables are read in subqueries, not joins, so an account with no limits, access row or
// key still gives one row, with 0, empty text and 0. list_ai_people repeats this column list; keep
// both in AiPerson's order.
Result<AiPerson> AiQueries::get_ai_person(const Context& ctx, int64_t user_id) const {
  return self(this).query_one<AiPerson>(
      ctx,
      "SELECT u.id, u.name, u.is_admin, "
      "EXISTS (SELECT 1 FROM user_limits l WHERE l.user_id = u.id), "
      "coalesce((SELECT a.access FROM ai_access a WHERE a.user_id = u.id), ''), "
      "EXISTS (SELECT 1 FROM ai_keys k WHERE k.user_id = u.id) "
      "FROM users u WHERE u.id = ?",
      user_id);
}

Result<std::vector<AiSwitch>> AiQueries::list_ai_user_switches(const Context& ctx,
                                                               int64_t user_id) const {
  return self(this).query_all<AiSwitch>(
      ctx, "SELECT feature, enabled FROM ai_user_switches WHERE user_id = ? ORDER BY feature",
      user_id);
}

// insert_ai_key stores the server's key with a NULL user_id, and NULL equals nothing in SQL, so
// passing 0 here finds no row, not the server's key.
Result<AiKey> AiQueries::get_ai_user_key(const Context& ctx, int64_t user_id) const {
  // Only the constant column list is formatted into the text; the id stays a bound parameter.
  return self(this).query_one<AiKey>(
      ctx, fmt::format("SELECT {} FROM ai_keys WHERE user_id = ?", kKeyColumns), user_id);
}

Result<AiKey> AiQueries::get_ai_server_key(const Context& ctx) const {
  return self(this).query_one<AiKey>(
      ctx, fmt::format("SELECT {} FROM ai_keys WHERE whose = 'server'", kKeyColumns));
}

Result<std::string> AiQueries::get_ai_admin_name(const Context& ctx) const {
  return self(this).query_one<std::string>(
      ctx, "SELECT name FROM users WHERE is_admin = 1 ORDER BY id LIMIT 1");
}

// Times compare as text, so start and end must have the same format as the stored at. Because end
// is excluded, one month's end can be the next one's start without counting a call twice. A call
// with 100 input, 20 output, 5 cache read and 3 cache write tokens adds 128; with no calls, sum
// gives NULL and coalesce makes it 0.
Result<int64_t> AiQueries::sum_ai_server_tokens(const Context& ctx, std::string_view start,
                                                std::string_view end) const {
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0) FROM ai_calls WHERE whose = 'server' AND at >= ? AND at < ?",
      start, end);
}

// Calls stored without an account have a NULL user_id and so match no person here. The filter must
// stay equal to the share parts of the two budget reads, or the same person's share would differ
// between them.
Result<int64_t> AiQueries::sum_ai_share_tokens(const Context& ctx, int64_t user_id,
                                               std::string_view start, std::string_view end) const {
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0) FROM ai_calls "
      "WHERE user_id = ? AND at >= ? AND at < ? AND whose = 'server' AND run = ''",
      user_id, start, end);
}

// One statement matters here: with separate reads, a call inserted in between could be missed by
// the sums yet lie at or below last_id, and never be added later. max(id) is taken over all calls,
// whatever their key or time, so last_id marks everything this read has seen. The range is bound
// twice, once for each sum.
Result<AiTokenSums> AiQueries::sum_ai_budget_tokens(const Context& ctx, int64_t user_id,
                                                    std::string_view start,
                                                    std::string_view end) const {
  return self(this).query_one<AiTokenSums>(
      ctx,
      "SELECT (SELECT coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0) FROM ai_calls WHERE whose = 'server' AND at >= ? AND at < ?), "
      "(SELECT coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0) FROM ai_calls "
      "WHERE user_id = ? AND at >= ? AND at < ? AND whose = 'server' AND run = ''), "
      "(SELECT coalesce(max(id), 0) FROM ai_calls)",
      start, end, user_id, start, end);
}

// Add the result to the earlier sums and keep the new last_id for the next read. Say the first
// read gave server 900, share 300, last_id 50. Call 51 is this person's, outside a run, with 40
// tokens; call 52 is someone else's with 60, both on the server key. This returns 100, 40 and 52,
// making 1000 and 340. With no newer calls both sums are 0. user_id is bound first because its
// placeholder, in the CASE, comes before those of the WHERE.
Result<AiTokenSums> AiQueries::sum_ai_budget_tokens_after(const Context& ctx, int64_t user_id,
                                                          int64_t after_id, std::string_view start,
                                                          std::string_view end) const {
  // The unary + keeps the planner on the primary key: the calls after a
  // recent id are few, the month's calls on the server key many.
  return self(this).query_one<AiTokenSums>(
      ctx,
      "SELECT coalesce(sum(input_tokens + output_tokens + cache_read_tokens + "
      "cache_write_tokens), 0), "
      "coalesce(sum(CASE WHEN user_id = ? AND run = '' THEN input_tokens + output_tokens + "
      "cache_read_tokens + cache_write_tokens ELSE 0 END), 0), "
      "(SELECT coalesce(max(id), 0) FROM ai_calls) "
      "FROM ai_calls WHERE id > ? AND +whose = 'server' AND +at >= ? AND +at < ?",
      user_id, after_id, start, end);
}

Status AiQueries::insert_ai_call(const Context& ctx, const InsertAICallParams& p) const {
  // Zero or a negative id becomes NULL: a server key call then still counts in the server total
  // but in nobody's share.
  const std::optional<int64_t> user =
      p.user_id > 0 ? std::optional<int64_t>(p.user_id) : std::nullopt;
  // Columns and arguments are matched by position, and the four token counts have the same type,
  // so the compiler would not notice two of them swapped.
  return self(this).exec(
      ctx,
      "INSERT INTO ai_calls (at, user_id, whose, feature, provider, model, input_tokens, "
      "output_tokens, cache_read_tokens, cache_write_tokens, outcome, duration_ms, run) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.at, user, p.whose, p.feature, p.provider, p.model, p.input_tokens, p.output_tokens,
      p.cache_read_tokens, p.cache_write_tokens, p.outcome, p.duration_ms, p.run);
}

// Any refusal mark stays; clearing it takes a call to set_ai_key_refused.
Status AiQueries::touch_ai_key(const Context& ctx, std::string_view at, int64_t key_id) const {
  return self(this).exec(ctx, "UPDATE ai_keys SET last_used_at = ? WHERE id = ?", at, key_id);
}

// Time and reason change in one statement, so a reader never sees one without the other's update.
Status AiQueries::set_ai_key_refused(const Context& ctx, std::string_view at,
                                     std::string_view refusal, int64_t key_id) const {
  return self(this).exec(ctx, "UPDATE ai_keys SET refused_at = ?, refusal = ? WHERE id = ?", at,
                         refusal, key_id);
}

// set_ai_limit and turn_ai_on leave this time in place, so a value from an earlier month can still
// be there when the settings are read.
Status AiQueries::set_ai_limit_reached(const Context& ctx, std::string_view at) const {
  return self(this).exec(ctx, "UPDATE ai_settings SET limit_reached_at = ? WHERE id = 1", at);
}

// Covers the server's key as well as people's own keys.
Result<std::vector<std::string>> AiQueries::list_ai_key_refs(const Context& ctx) const {
  return self(this).query_all<std::string>(ctx, "SELECT key_ref FROM ai_keys ORDER BY key_ref");
}

// A call at exactly the given time is kept, in line with the half-open ranges. Deleted calls drop
// out of every sum, so a time inside a month still being counted lowers that month's totals. Gives
// the number of rows deleted.
Result<int64_t> AiQueries::delete_ai_calls_before(const Context& ctx,
                                                  std::string_view before) const {
  return self(this).exec_rows(ctx, "DELETE FROM ai_calls WHERE at < ?", before);
}

Status AiQueries::turn_ai_on(const Context& ctx, std::string_view at) const {
  return self(this).exec(ctx, "UPDATE ai_settings SET enabled = 1, turned_on_at = ? WHERE id = 1",
                         at);
}

Status AiQueries::turn_ai_off(const Context& ctx) const {
  return self(this).exec(ctx, "UPDATE ai_settings SET enabled = 0 WHERE id = 1");
}

Status AiQueries::set_ai_own_keys(const Context& ctx, int64_t own_keys) const {
  return self(this).exec(ctx, "UPDATE ai_settings SET own_keys = ? WHERE id = 1", own_keys);
}

Status AiQueries::set_ai_limit(const Context& ctx, int64_t monthly_tokens,
                               int64_t share_percent) const {
  return self(this).exec(
      ctx, "UPDATE ai_settings SET monthly_tokens = ?, share_percent = ? WHERE id = 1",
      monthly_tokens, share_percent);
}

// The conflict clause needs a unique key on feature. A feature never set has no row, so
// list_ai_feature_switches leaves it out and its reader has to supply the default.
Status AiQueries::set_ai_feature_switch(const Context& ctx, std::string_view feature,
                                        int64_t enabled) const {
  return self(this).exec(ctx,
                         "INSERT INTO ai_feature_switches (feature, enabled) VALUES (?, ?) "
                         "ON CONFLICT (feature) DO UPDATE SET enabled = excluded.enabled",
                         feature, enabled);
}

// The conflict is on the pair, so setting one feature for a person leaves their other features,
// and other people's switches, alone.
Status AiQueries::set_ai_user_switch(const Context& ctx, int64_t user_id, std::string_view feature,
                                     int64_t enabled) const {
  return self(this).exec(
      ctx,
      "INSERT INTO ai_user_switches (user_id, feature, enabled) VALUES (?, ?, ?) "
      "ON CONFLICT (user_id, feature) DO UPDATE SET enabled = excluded.enabled",
      user_id, feature, enabled);
}

// The id breaks ties between names that differ only in case, which keeps the order the same from
// read to read.
Result<std::vector<AiPerson>> AiQueries::list_ai_people(const Context& ctx) const {
  return self(this).query_all<AiPerson>(
      ctx,
      "SELECT u.id, u.name, u.is_admin, "
      "EXISTS (SELECT 1 FROM user_limits l WHERE l.user_id = u.id), "
      "coalesce((SELECT a.access FROM ai_access a WHERE a.user_id = u.id), ''), "
      "EXISTS (SELECT 1 FROM ai_keys k WHERE k.user_id = u.id) "
      "FROM users u ORDER BY u.name COLLATE NOCASE, u.id");
}

// get_ai_person reads a stored empty text and a missing row alike.
Status AiQueries::set_ai_access(const Context& ctx, int64_t user_id,
                                std::string_view access) const {
  return self(this).exec(ctx,
                         "INSERT INTO ai_access (user_id, access) VALUES (?, ?) "
                         "ON CONFLICT (user_id) DO UPDATE SET access = excluded.access",
                         user_id, access);
}

Result<int64_t> AiQueries::count_ai_own_keys(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM ai_keys WHERE whose = 'own'");
}

// whose and user_id are written as given, with no check that they agree. They have to, since
// get_ai_server_key finds a record by whose and get_ai_user_key by user_id: 'server' goes with 0,
// 'own' with the account's id. RETURNING makes the insert give a row, hence query_one.
Result<int64_t> AiQueries::insert_ai_key(const Context& ctx, const InsertAIKeyParams& p) const {
  const std::optional<int64_t> user =
      p.user_id > 0 ? std::optional<int64_t>(p.user_id) : std::nullopt;
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO ai_keys (whose, user_id, key_ref, provider, model, model_name, pictures, "
      "forms, last4, address, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      p.whose, user, p.key_ref, p.provider, p.model, p.model_name, p.pictures, p.forms, p.last4,
      p.address, p.added_at);
}

// The statement removes the record only, not the key store file that its key_ref names.
Status AiQueries::delete_ai_server_key(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM ai_keys WHERE whose = 'server'");
}

Status AiQueries::delete_ai_user_key(const Context& ctx, int64_t user_id) const {
  return self(this).exec(ctx, "DELETE FROM ai_keys WHERE user_id = ?", user_id);
}

// No method of this class updates provider, key_ref or address; changing those means deleting the
// record and inserting another.
Status AiQueries::set_ai_key_model(const Context& ctx, std::string_view model,
                                   std::string_view model_name, int64_t pictures, int64_t forms,
                                   int64_t key_id) const {
  return self(this).exec(
      ctx, "UPDATE ai_keys SET model = ?, model_name = ?, pictures = ?, forms = ? WHERE id = ?",
      model, model_name, pictures, forms, key_id);
}

}  // namespace vc::db
