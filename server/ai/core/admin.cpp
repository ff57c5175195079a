// The admin's half of the AI core: the page behind the AI settings, turning
// AI on and off, the switches, the limit, one person's access, and the
// summing of call records into use rows that a person's own page shares.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "ai/core/core.h"
#include "ai/provider/catalogue.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"

namespace vc::ai {
namespace {

// Returned by check_limit for both numbers, so the ranges in this sentence must change together
// with the checks there.
constexpr std::string_view kLimitWords =
    "The limit is 0 or more tokens a month, and a share of 1 to 100 percent.";
constexpr std::string_view kAccessWords = "Access is none, own or server.";
constexpr std::string_view kDeletedName = "An account since deleted";

// Running sum for one row of use. summarise keeps one for the total and one per feature, and feeds
// each group to both.
struct Tally {
  int64_t times = 0;
  int64_t tokens = 0;
  double cost = 0;
  // Set once a group with tokens has no known price. It stays set, because a sum that leaves out
  // part of the use would read as a full cost.
  bool unpriced = false;

  void add(const db::AiUseGroup& g) {
    // A group made inside runs counts its runs, not the calls they made. A run group with 2 runs
    // and 9 calls adds 2, and a group outside runs with 5 calls adds 5, giving 7 times.
    times += g.in_run == 1 ? g.runs : g.calls;
    const Usage u{.input_tokens = g.input_tokens,
                  .output_tokens = g.output_tokens,
                  .cache_read_tokens = g.cache_read_tokens,
                  .cache_write_tokens = g.cache_write_tokens};
    tokens += u.tokens();
    // A group with no tokens and no price costs nothing, so it leaves the cost of the row intact.
    if (auto price = price_of(g.provider, g.model))
      cost += price->cost(u);
    else if (u.tokens() > 0)
      unpriced = true;
  }
  UseRow row(std::string_view feature) const {
    UseRow r{.feature = std::string(feature), .times = times, .tokens = tokens};
    // With an unpriced group in the sum the cost stays unset, which differs from a cost of 0.
    if (!unpriced) r.cost = cost;
    return r;
  }
};

// Breaks ties in summarise. The first entry of kFeatures gives 1, the second 2, and an unlisted
// name gives 0.
size_t feature_place(std::string_view feature) {
  const auto it = std::ranges::find(kFeatures, feature);
  // A feature outside the list comes before every listed one.
  return it == kFeatures.end() ? 0 : static_cast<size_t>(it - kFeatures.begin()) + 1;
}

template <class T>
Result<std::optional<T>> optional_row(Result<T> r) {
  // Turns a missing row into an empty optional, so that having no server key is an ordinary
  // answer. Other errors pass through to the caller.
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().is(db::kNoRows)) return std::optional<T>();
  return fail(std::move(r).error());
}

// Run before any write by both turn_on and update, so a bad limit leaves the settings as they
// were. A limit of 0 tokens passes: elsewhere in this file it means that no limit applies.
vc::Status check_limit(const LimitInput& l) {
  if (l.monthly_tokens < 0 || l.share_percent < 1 || l.share_percent > 100)
    return fail(vc::Error::invalid(std::string(kLimitWords)));
  return ok();
}

bool valid_access(std::string_view a) {
  return a == "none" || a == "own" || a == "server";
}

// Whole percent, rounded down and capped at 100: 30 used of a share of 200 gives 15, and 250 of
// 200 gives 100. A share of 0 or less gives 0, which also avoids dividing by zero.
int64_t used_percent(int64_t used, int64_t share) {
  if (share <= 0) return 0;
  return std::min<int64_t>(100, used * 100 / share);
}

// Builds the view of one person for both the list and the single page, so the two agree. The
// tokens map comes from shares, and until is the end of the month.
PersonView person_of(const db::AiPerson& p, const std::optional<db::AiKey>& server,
                     const db::AiSetting& settings, const std::map<int64_t, int64_t>& tokens,
                     Time until) {
  PersonView v{.id = p.id,
               .name = p.name,
               .admin = p.is_admin == 1,
               .limited = p.limited == 1,
               .access = access_of(p.access, p.is_admin == 1, p.limited == 1),
               .own_key = p.own_key == 1};
  // A person's own key counts as in use while the server-wide setting allows own keys. If that is
  // switched off, the key still shows as own_key but the share appears again.
  const bool own_in_use = v.own_key && settings.own_keys == 1;
  // The share is shown to people who draw on the server key under a limit. Without a server key,
  // or with a limit of 0, there is nothing to measure against.
  if (v.access == "server" && !own_in_use && server && settings.monthly_tokens > 0) {
    const auto it = tokens.find(p.id);
    // A person with no entry in the map has used nothing this month.
    const int64_t used = it == tokens.end() ? 0 : it->second;
    v.share = Share{.used_percent = used_percent(
                        used, share_of(settings.monthly_tokens, settings.share_percent)),
                    .until = until.utc()};
  }
  return v;
}

}  // namespace

// Returns the rows by feature, largest first, and the total. The total is summed from the groups
// themselves, so one unpriced group clears its cost even when other rows keep theirs.
std::pair<std::vector<UseRow>, UseRow> summarise(const std::vector<db::AiUseGroup>& groups) {
  Tally total;
  std::map<std::string, Tally> by_feature;
  for (const auto& g : groups) {
    total.add(g);
    by_feature[g.feature].add(g);
  }
  std::vector<UseRow> rows;
  for (const auto& [feature, t] : by_feature) rows.push_back(t.row(feature));
  // Equal token counts fall back to the order of kFeatures. Unlisted features share place 0, and
  // the stable sort then keeps them in the map's alphabetical order.
  std::ranges::stable_sort(rows, [](const UseRow& a, const UseRow& b) {
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return feature_place(a.feature) < feature_place(b.feature);
  });
  return {std::move(rows), total.row("")};
}

// An estimate that takes seven input tokens for each output token, hence the factor of one eighth.
// With prices of 3 and 15 per million and 1,000,000 tokens: (21 + 15) * 0.125 = 4.5.
double monthly_cost_usd(const Price& price, int64_t monthly_tokens) {
  return (7 * price.input_per_million + price.output_per_million) *
         static_cast<double>(monthly_tokens) * 0.125 / 1'000'000;
}

// Uses the server's local zone, so a moment near midnight on the last day may name a different
// month than UTC would. The result has the form that month_named reads.
std::string month_text(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

// Reads text such as 2026-12 and returns the start and end of that month, or nothing if the form
// or the month number is wrong.
std::optional<std::pair<Time, Time>> month_named(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  // Checking every character first means std::stoi below can't throw or accept a sign or a space.
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  if (month < 1 || month > 12) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 15;  // the middle of the month, whatever its zone's offset
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return month_of(Time::from_unix(static_cast<int64_t>(std::mktime(&tm))));
}

// The transaction is opened inside the retried lambda, so another attempt runs fn again from its
// start. Keep effects of fn inside the transaction it is given.
vc::Status Core::in_tx(const Context& ctx,
                       const std::function<vc::Status(const db::Queries&)>& fn) const {
  // A budget that is unset or not positive becomes ten seconds.
  const Duration budget = o_.busy_budget > Duration{0} ? o_.busy_budget : std::chrono::seconds(10);
  return db::retry_busy(ctx, budget, [&] { return o_.queries->transaction(ctx, fn); });
}

// Tokens counted towards each person's share this month, by user id. With no limit the map is
// empty and the query is skipped, as person_of then shows no share.
Result<std::map<int64_t, int64_t>> Core::shares(const Context& ctx,
                                                const db::AiSetting& settings) const {
  std::map<int64_t, int64_t> out;
  if (settings.monthly_tokens <= 0) return out;
  const auto [start, end] = month_of(now());
  // Rows without a user belong to nobody's share and are left out.
  for (const auto& row : TRY(db::list_ai_share_tokens(*o_.queries, ctx, db::format_time(start),
                                                      db::format_time(end))))
    if (row.user_id) out[*row.user_id] = row.tokens;
  return out;
}

Result<std::vector<PersonView>> Core::people(const Context& ctx,
                                             const std::optional<db::AiKey>& server,
                                             const db::AiSetting& settings) const {
  const auto rows = TRY(o_.queries->get<db::AiQueries>().list_ai_people(ctx));
  // Loaded once for the whole list, not once per person.
  const auto tokens = TRY(shares(ctx, settings));
  const Time until = month_of(now()).second;
  std::vector<PersonView> out;
  out.reserve(rows.size());
  for (const auto& p : rows) out.push_back(person_of(p, server, settings, tokens, until));
  return out;
}

// Use of the server key between start and end, in total and by person. The settings are the
// present ones, so for a past month the share is measured against today's limit.
Result<ServerUse> Core::server_use(const Context& ctx, Time start, Time end,
                                   const db::AiSetting& settings) const {
  const auto rows =
      TRY(db::list_ai_server_use(*o_.queries, ctx, db::format_time(start), db::format_time(end)));
  std::map<int64_t, std::string> names;
  if (!rows.empty())
    for (const auto& p : TRY(o_.queries->get<db::AiQueries>().list_ai_people(ctx)))
      names[p.id] = p.name;
  std::map<int64_t, std::vector<db::AiUseGroup>> by_user;
  // Rows with no user are gathered under id 0, which the loop below shows as a deleted account and
  // gives no share.
  for (const auto& r : rows) by_user[r.user_id.value_or(0)].push_back(r);
  ServerUse use{.month = month_text(start), .total = summarise(rows).second};
  for (const auto& [id, groups] : by_user) {
    PersonUse pu{.id = id};
    if (id == 0) {
      pu.name = std::string(kDeletedName);
    } else if (auto it = names.find(id); it != names.end()) {
      // An id that is not in the list of people keeps an empty name, though its use still counts.
      pu.name = it->second;
    }
    // The features cover use inside and outside runs; the split below then gives the two sums
    // separately.
    pu.features = summarise(groups).first;
    std::vector<db::AiUseGroup> runs, other;
    for (const auto& g : groups) (g.in_run == 1 ? runs : other).push_back(g);
    if (!runs.empty()) pu.runs = summarise(runs).second;
    pu.other = summarise(other).second;
    // Use inside runs doesn't count towards a person's share. With a share of 1,000, 400 tokens
    // outside runs and 5,000 inside them show as 40 percent.
    if (settings.monthly_tokens > 0 && id != 0)
      pu.share =
          Share{.used_percent = used_percent(
                    pu.other.tokens, share_of(settings.monthly_tokens, settings.share_percent)),
                .until = end.utc()};
    use.people.push_back(std::move(pu));
  }
  const auto tokens_of = [](const PersonUse& p) {
    return p.other.tokens + (p.runs ? p.runs->tokens : 0);
  };
  // Largest use first, with runs included. Name and then id settle ties, so the order is the same
  // on each load.
  std::ranges::sort(use.people, [&](const PersonUse& a, const PersonUse& b) {
    if (tokens_of(a) != tokens_of(b)) return tokens_of(a) > tokens_of(b);
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return use;
}

// Gathers the whole settings page. It reads the settings first, because the people, the use and
// the limit are all worked out from them.
Result<ServerView> Core::server(const Context& ctx) const {
  const CoreStatements& q = *o_.queries;
  const db::AiSetting settings = TRY(q.get<db::AiQueries>().get_ai_settings(ctx));
  ServerView v{.on = settings.enabled == 1, .own_keys_allowed = settings.own_keys == 1};
  // A stored time that parses to zero leaves the field unset.
  if (const Time t = db::parse_time(settings.turned_on_at); !t.is_zero()) v.turned_on_at = t;
  const std::optional<db::AiKey> server =
      TRY(optional_row(q.get<db::AiQueries>().get_ai_server_key(ctx)));
  if (server) v.key = key_info(*server);
  // Holds the features stored as off, so a feature with no stored switch shows as on. The
  // transparent comparison lets contains take a string_view.
  std::set<std::string, std::less<>> off;
  for (const auto& s : TRY(q.get<db::AiQueries>().list_ai_feature_switches(ctx)))
    if (s.enabled == 0) off.insert(s.feature);
  for (std::string_view f : kFeatures)
    v.features.push_back({.feature = std::string(f), .on = !off.contains(f)});
  v.people = TRY(people(ctx, server, settings));
  const auto [start, end] = month_of(now());
  v.use = TRY(server_use(ctx, start, end, settings));
  // The limit is compared with the total use of the server key, runs included, unlike a person's
  // share.
  v.limit = {.monthly_tokens = settings.monthly_tokens,
             .share_percent = settings.share_percent,
             .used_tokens = v.use.total.tokens,
             .until = end.utc()};
  // The cost may still be unset here, when some of the use has no known price.
  if (v.limit.used_tokens > 0) v.limit.used_cost_usd = v.use.total.cost;
  // The estimate needs a server key whose model has a known price; otherwise it is left out.
  if (server && settings.monthly_tokens > 0)
    if (auto price = price_of(server->provider, server->model))
      v.limit.monthly_cost_usd = monthly_cost_usd(*price, settings.monthly_tokens);
  // The stored time is shown while use is at or over the limit and if it falls within this month.
  // A time left from an earlier month, or from before the limit was raised above the use, stays
  // hidden.
  if (settings.monthly_tokens > 0 && v.limit.used_tokens >= settings.monthly_tokens) {
    const Time reached = db::parse_time(settings.limit_reached_at);
    if (!reached.is_zero() && !(reached < start) && reached < end) v.limit.reached_at = reached;
  }
  v.own_keys = TRY(q.get<db::AiQueries>().count_ai_own_keys(ctx));
  return v;
}

Result<PersonView> Core::person_view(const Context& ctx, int64_t user_id) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  const db::AiPerson p = TRY(person(ctx, user_id));
  const std::optional<db::AiKey> server =
      TRY(optional_row(o_.queries->get<db::AiQueries>().get_ai_server_key(ctx)));
  const auto tokens = TRY(shares(ctx, settings));
  return person_of(p, server, settings, tokens, month_of(now()).second);
}

vc::Status Core::set_access(const Context& ctx, int64_t user_id, std::string_view access) const {
  if (!valid_access(access)) return fail(vc::Error::invalid(std::string(kAccessWords)));
  // Called for its failure alone: the person must be found before the access is written.
  TRY(person(ctx, user_id));
  TRY(o_.queries->get<db::AiQueries>().set_ai_access(ctx, user_id, access));
  o_.changed(user_id);
  return ok();
}

// Without a month this shows the current one, and a malformed month is refused before the use is
// read.
Result<ServerUse> Core::server_use_in(const Context& ctx, std::string_view month) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  auto window = month_of(now());
  if (!month.empty()) {
    auto named = month_named(month);
    if (!named) return fail(vc::Error::invalid("Give the month as YYYY-MM, such as 2026-12."));
    window = *named;
  }
  return server_use(ctx, window.first, window.second, settings);
}

// Checks features, limit, accounts and access words before the first write, so a refused form
// changes nothing.
vc::Status Core::turn_on(const Context& ctx, const TurnOnInput& in) const {
  for (const auto& f : in.features)
    if (!valid(f)) return fail(vc::Error::invalid("There is no feature " + f + "."));
  if (in.limit) TRY(check_limit(*in.limit));
  std::set<int64_t> accounts;
  for (const auto& p : TRY(o_.queries->get<db::AiQueries>().list_ai_people(ctx)))
    accounts.insert(p.id);
  for (const auto& a : in.people) {
    if (!valid_access(a.access)) return fail(vc::Error::invalid(std::string(kAccessWords)));
    if (!accounts.contains(a.user_id))
      return fail(vc::Error::invalid("One of the accounts no longer exists."));
  }
  // Taken once outside the step, so a repeated attempt stores the same time.
  const std::string at = db::format_time(now());
  // The settings are written as one step, which runs in the transaction of in_tx or is handed to
  // store_key along with a new key.
  const FollowUp settings_step = [&](const db::Queries& tx) -> vc::Status {
    TRY(tx.turn_ai_on(ctx, at));
    TRY(tx.set_ai_own_keys(ctx, in.own_keys_allowed ? 1 : 0));
    for (std::string_view f : kFeatures) {
      // The list is the full choice: a feature that is not in it is switched off. update, by
      // contrast, leaves unnamed features alone.
      const bool listed = std::ranges::find(in.features, f) != in.features.end();
      TRY(tx.set_ai_feature_switch(ctx, f, listed ? 1 : 0));
    }
    for (const auto& a : in.people) TRY(tx.set_ai_access(ctx, a.user_id, a.access));
    if (in.limit) TRY(tx.set_ai_limit(ctx, in.limit->monthly_tokens, in.limit->share_percent));
    return ok();
  };
  if (in.key) {
    const Credential c = TRY(credential(in.key->provider, in.key->key, in.key->address, true));
    // The key is prepared before anything is stored, so a failure here returns with AI settings
    // untouched.
    const PreparedKey p = TRY(prepare_key(ctx, c, in.key->model, std::nullopt));
    TRY(store_key(ctx, settings_step, p));
  } else {
    TRY(in_tx(ctx, settings_step));
  }
  // Reached after the writes have succeeded. Server-wide changes pass 0 where set_access passes
  // the id of one person.
  o_.changed(0);
  return ok();
}

vc::Status Core::turn_off(const Context& ctx) const {
  TRY(o_.queries->get<db::AiQueries>().turn_ai_off(ctx));
  o_.changed(0);
  return ok();
}

// Changes just what it is given: a feature missing from the map, or an empty optional, keeps its
// stored value. It refuses to run while AI is off.
vc::Status Core::update(const Context& ctx, const std::map<std::string, bool>& switches,
                        std::optional<bool> own_keys_allowed,
                        const std::optional<LimitInput>& limit) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(vc::Error(kErrAIOff));
  for (const auto& [f, on] : switches)
    if (!valid(f)) return fail(vc::Error::invalid("There is no feature " + f + "."));
  if (limit) TRY(check_limit(*limit));
  // One transaction, so a failure part way through leaves neither switches nor limit half changed.
  TRY(in_tx(ctx, [&](const db::Queries& tx) -> vc::Status {
    for (std::string_view f : kFeatures)
      if (auto it = switches.find(std::string(f)); it != switches.end())
        TRY(tx.set_ai_feature_switch(ctx, f, it->second ? 1 : 0));
    if (own_keys_allowed) TRY(tx.set_ai_own_keys(ctx, *own_keys_allowed ? 1 : 0));
    if (limit) TRY(tx.set_ai_limit(ctx, limit->monthly_tokens, limit->share_percent));
    return ok();
  }));
  o_.changed(0);
  return ok();
}

}  // namespace vc::ai
