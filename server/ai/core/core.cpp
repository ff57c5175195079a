/*
 * Decides per person and feature which stored key an AI call may use, makes the call and counts
 * what it cost. Each operation reads the settings row, loads a View of the person's access,
 * switches and keys, and passes it to resolve for a key or a refusal. On the server's key, ask
 * reserves tokens under meter_mu_ before calling the provider, records the call in count, and
 * gives the reservation back only afterwards. The held tokens and each person's last-read sums are
 * the state that concurrent calls share. A separate loop clears stray key files and old call
 * records.
 */
#include "ai/core/core.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "ai/schema_check.h"
#include "base/json.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::ai {
namespace {

constexpr Duration kCallTimeout = std::chrono::seconds(120);
constexpr Duration kCheckTimeout = std::chrono::seconds(20);
constexpr Duration kSweepEvery = std::chrono::hours(24);
constexpr Duration kStrayAge = std::chrono::hours(1);
constexpr int64_t kDefaultMaxTokens = 2000;
constexpr int64_t kMaxTokens = 16000;

constexpr std::string_view kLimitWords =
    "This server's AI key has reached its limit for the month.";
constexpr std::string_view kShareWords =
    "You have used your share of this server's AI key for the month.";
constexpr std::string_view kKeyGoneWords =
    "The key is no longer stored on this server. Add it again.";

// Gates the language a request may add to the system instructions: "pt-BR" matches, while "en_US"
// or anything with spaces or line breaks does not. The expression is compiled once, on first use.
const RE2& language_tag() {
  static const RE2 re("^[A-Za-z0-9]{2,8}(-[A-Za-z0-9]{1,8}){0,4}$");
  return re;
}

// Room added on top of the answer length a request asks for, by effort. Anything but "low" or
// "high" gets the middle amount, which agrees with effort_of turning unknown values into "medium".
int64_t extra_tokens(std::string_view effort) {
  if (effort == "low") return 2000;
  if (effort == "high") return 8000;
  return 4000;
}

std::string effort_of(std::string_view effort) {
  if (effort == "low" || effort == "high" || effort == "medium") return std::string(effort);
  return "medium";
}

// The DST flag must be left for mktime to work out: the fields come from another day of the year,
// whose flag could shift midnight by an hour. The struct is taken by value because mktime rewrites
// it.
Time from_local(std::tm tm) {
  tm.tm_isdst = -1;
  return Time::from_unix(static_cast<int64_t>(std::mktime(&tm)));
}

template <class T>
Result<std::optional<T>> optional_row(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  // Only a missing row becomes an empty optional. Any other database error stays an error, so a
  // failed read is never mistaken for a person without a key.
  if (r.error().is(db::kNoRows)) return std::optional<T>();
  return fail(std::move(r).error());
}

vc::Error limit_error(std::string_view words, const Key& key, Time until) {
  return failure(kReasonLimit, words, {}, key, until);
}

// What a question's input may come to in tokens: about four bytes of text
// a token, and a picture as the providers count a large one.
int64_t input_estimate(const Question& q) {
  constexpr int64_t kBytesPerToken = 4;
  constexpr int64_t kPictureTokens = 1600;
  // Sizes are bytes, not characters. 8000 bytes of text with a picture come to 8000 / 4 + 1600 =
  // 3600 tokens.
  const auto text =
      static_cast<int64_t>(q.system.size() + q.shared.size() + q.input.size() + q.schema.size());
  return text / kBytesPerToken + (q.picture.empty() ? 0 : kPictureTokens);
}

// The refusal of a budget, or nothing.
std::optional<vc::Error> limited(const Budget& b, const Key& key, bool share_exempt) {
  // The whole server's limit is tested first, so someone past both hears about the limit. The
  // exemption covers the person's share only, never the limit.
  if (b.spent()) return limit_error(kLimitWords, key, b.until);
  if (!share_exempt && b.share_spent()) return limit_error(kShareWords, key, b.until);
  return std::nullopt;
}

}  // namespace

int64_t Budget::share_percent() const {
  // A budget without a limit keeps share at 0, which would otherwise be divided by. With a share
  // of 3000, 1000 used gives 33, and 4500 used is capped from 150 to 100.
  if (share <= 0) return 0;
  return std::min<int64_t>(100, mine * 100 / share);
}

// The second value is the first instant of the next month, so it also serves as the month's
// identity when budget_after compares budgets. For 15 December it is 1 January, 00:00 local time.
std::pair<Time, Time> month_of(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  std::tm next = tm;
  next.tm_mon += 1;  // mktime carries a 13th month into the next year
  return {from_local(tm), from_local(next)};
}

int64_t share_of(int64_t limit, int64_t percent) {
  // The floor of 1 matters because share_spent tests mine >= share: a limit of 50 at 1 percent
  // rounds down to 0, and a share of 0 would count as spent before the first call.
  return std::max<int64_t>(1, limit * percent / 100);
}

std::string access_of(std::string_view stored, bool admin, bool limited) {
  // A stored value wins over the account's role, so an admin stored as "none" has no access.
  if (!stored.empty()) return std::string(stored);
  if (admin) return "server";
  if (limited) return "none";
  return "own";
}

std::string View::access() const {
  return access_of(person.access, person.is_admin == 1, person.limited == 1);
}

bool View::own_usable() const {
  // A saved key stays in the view when the server stops allowing own keys; it is merely passed
  // over until they are allowed again.
  return settings.own_keys == 1 && own.has_value();
}

bool View::switch_on(std::string_view feature) const {
  for (const auto& s : switches)
    if (s.feature == feature) return s.enabled == 1;
  // Without a row of the person's own a feature is on, except kFeatureTonight, which needs an
  // explicit row turning it on.
  return feature != kFeatureTonight;
}

Key key_of(const db::AiKey& r) {
  return {.whose = r.whose,
          .provider = r.provider,
          .model = r.model,
          .model_name = r.model_name,
          .pictures = r.pictures == 1,
          .forms = r.forms == 1,
          .price = price_of(r.provider, r.model)};
}

std::string refused_words(std::string_view provider, std::string_view refusal) {
  const std::string name = provider_name(provider);
  // Every refusal other than kKindNoCredit gets the general sentence, in line with refuse, which
  // stores one of just two kinds.
  if (refusal == kKindNoCredit)
    return sentence(name + " won't answer with this key until its account has credit.");
  return sentence(name + " refused the key.");
}

// The order of the checks decides which reason a person is told when several apply: the server's
// switches come first, then the person's access and own switches, then the key. Budgets are not
// looked at here; ready and ask check them for the server's key.
Result<db::AiKey> resolve(const View& v, bool admin, std::string_view feature) {
  if (v.settings.enabled != 1) return fail(failure(kReasonOff));
  if (!valid(feature) || std::ranges::find(v.off, feature) != v.off.end())
    return fail(failure(kReasonFeatureOff));
  if (admin_only(feature) && !admin) return fail(failure(kReasonAdminOnly));
  const std::string access = v.access();
  if (access == "none") return fail(failure(kReasonNoAccess));
  // Features for admins only ignore the person's own switches.
  if (!admin_only(feature) && !v.switch_on(feature)) return fail(failure(kReasonTurnedOff));
  const db::AiKey* chosen = nullptr;
  // A usable own key comes before the server's, even for someone with "server" access, so their
  // calls stay out of the server's budget.
  if (v.own_usable())
    chosen = &*v.own;
  else if (access == "server" && v.server)
    chosen = &*v.server;
  if (!chosen) {
    // Someone limited to own keys while those are disallowed gets this reason even if a key of
    // theirs is saved, since adding another would not help.
    if (access == "own" && v.settings.own_keys != 1) return fail(failure(kReasonOwnKeysOff));
    return fail(failure(kReasonNoKey));
  }
  // A refused key ends the search. A person whose own key was refused is not moved over to the
  // server's key, whose tokens others share.
  if (!chosen->refused_at.empty())
    return fail(failure(kReasonKeyRefused, refused_words(chosen->provider, chosen->refusal), {},
                        key_of(*chosen)));
  // Every feature answers with a form.
  if (chosen->forms != 1) return fail(failure(kReasonUnsupported, {}, {}, key_of(*chosen)));
  return *chosen;
}

std::optional<std::string> form_of(std::string_view text) {
  std::string t(trim(text));
  // "```json", a line break, the object and a closing "```" yield just the object. Whatever
  // follows the opening fence on its line is dropped, and the closing fence may be absent. Without
  // a line break the text keeps its fence and is turned away below for not starting with a brace.
  if (t.starts_with("```")) {
    const size_t nl = t.find('\n');
    if (nl != std::string::npos) {
      std::string rest(trim(std::string_view(t).substr(nl + 1)));
      if (rest.ends_with("```")) rest.resize(rest.size() - 3);
      t = std::string(trim(rest));
    }
  }
  if (t.empty() || t.front() != '{') return std::nullopt;
  // Parsing only proves that the text is one object. The caller gets the text itself, not a
  // rewritten form of it.
  auto v = json::parse(t);
  if (!v || !v->is_object()) return std::nullopt;
  return t;
}

Core::Core(CoreOptions options) : o_(std::move(options)), clock_(o_.clock) {
  if (!clock_) clock_ = &system_clock();
  // An empty std::function throws when called, so a callback that does nothing lets the rest of
  // the class announce changes without testing for one.
  if (!o_.changed) o_.changed = [](int64_t) {};
  if (o_.timeout <= Duration::zero()) o_.timeout = kCallTimeout;
  if (o_.check_timeout <= Duration::zero()) o_.check_timeout = kCheckTimeout;
}

// Gathers all that resolve needs, so that status can resolve every feature from one set of reads.
// A person without either key is a normal result, but a missing account is an error.
Result<View> Core::load(const Context& ctx, int64_t user_id, const db::AiSetting& settings) const {
  const CoreStatements& q = *o_.queries;
  View v{.settings = settings};
  for (const auto& s : TRY(q.get<db::AiQueries>().list_ai_feature_switches(ctx)))
    if (s.enabled == 0) v.off.push_back(s.feature);
  auto person = q.get<db::AiQueries>().get_ai_person(ctx, user_id);
  if (!person) return fail(person.error().wrap(fmt::format("ai: account {}", user_id)));
  v.person = std::move(*person);
  v.switches = TRY(q.get<db::AiQueries>().list_ai_user_switches(ctx, user_id));
  v.own = TRY(optional_row(q.get<db::AiQueries>().get_ai_user_key(ctx, user_id)));
  v.server = TRY(optional_row(q.get<db::AiQueries>().get_ai_server_key(ctx)));
  return v;
}

Result<Budget> Core::budget(const Context& ctx, int64_t user_id,
                            const db::AiSetting& settings) const {
  const auto [start, until] = month_of(now());
  Budget b{.limit = settings.monthly_tokens, .until = until};
  // A limit of zero or less means unlimited. The sums are not read then, and with limit at 0
  // neither spent() nor share_spent() can be true.
  if (b.limit <= 0) {
    b.limit = 0;
    return b;
  }
  b.share = share_of(b.limit, settings.share_percent);
  const db::AiTokenSums sums = TRY(o_.queries->get<db::AiQueries>().sum_ai_budget_tokens(
      ctx, user_id, db::format_time(start), db::format_time(until)));
  b.used = sums.server;
  b.mine = sums.share;
  // The newest id included in these sums is where budget_after resumes.
  b.last_call = sums.last_id;
  return b;
}

Result<Budget> Core::budget_after(const Context& ctx, int64_t user_id,
                                  const db::AiSetting& settings,
                                  const std::optional<Budget>& before) const {
  const auto [start, until] = month_of(now());
  // Comparing month ends detects a new month, whose sums must start over instead of carrying on
  // from the old ones.
  if (!before || before->limit <= 0 || before->until != until)
    return budget(ctx, user_id, settings);
  // Call ids only grow, so the month's calls are those summed before and
  // those after its newest id: a short read by the primary key.
  const db::AiTokenSums added = TRY(o_.queries->get<db::AiQueries>().sum_ai_budget_tokens_after(
      ctx, user_id, before->last_call, db::format_time(start), db::format_time(until)));
  // Limit and share are carried over unchanged, so a caller must pass a budget read under the same
  // settings. current_budget checks this before it reuses one.
  Budget b = *before;
  b.used += added.server;
  b.mine += added.share;
  // Taking the larger id keeps the resume point from moving back, which would add the same calls
  // twice.
  b.last_call = std::max(b.last_call, added.last_id);
  return b;
}

Result<Budget> Core::current_budget(const Context& ctx, int64_t user_id,
                                    const db::AiSetting& settings) const {
  std::optional<Budget> before;
  // A remembered budget is reused only if both limit and share still match. After the limit goes
  // from 100000 to 200000 the entry is ignored and the sums are read whole.
  if (auto it = read_.find(user_id);
      it != read_.end() && it->second.limit == settings.monthly_tokens &&
      it->second.share == share_of(settings.monthly_tokens, settings.share_percent))
    before = it->second;
  const Budget b = TRY(budget_after(ctx, user_id, settings, before));
  // The stored sums hold counted calls only. Tokens held by calls in flight are added to a copy in
  // check_and_hold, since keeping them here would count them again once the calls are recorded.
  read_[user_id] = b;
  return b;
}

// Answers whether a feature could be used now, but reserves nothing and leaves out tokens held by
// calls in flight. ask can therefore still refuse for the budget just after this succeeds.
Result<Key> Core::ready(const Context& ctx, const Person& person, std::string_view feature) {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(failure(kReasonOff));
  const View v = TRY(load(ctx, person.id, settings));
  const db::AiKey record = TRY(resolve(v, person.admin, feature));
  const Key key = key_of(record);
  if (record.whose != "server") return key;
  std::unique_lock lock(meter_mu_);
  const Budget b = TRY(current_budget(ctx, person.id, settings));
  // The budget is a local copy, so the lock is needed only while read_ is read and updated.
  lock.unlock();
  if (auto refused = limited(b, key, feature == kFeatureMatch)) return fail(std::move(*refused));
  return key;
}

Result<Status> Core::status(const Context& ctx, const Person& person) {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return off_status();
  const View v = TRY(load(ctx, person.id, settings));
  Status s;
  const std::string access = v.access();
  const db::AiKey* in_use = nullptr;
  if (access == "none") {
    s.state = "noaccess";
  } else if (v.own_usable()) {
    s.state = v.own->refused_at.empty() ? "own" : "failing";
    in_use = &*v.own;
  } else if (access == "server" && v.server) {
    s.state = "server";
    in_use = &*v.server;
  } else {
    s.state = "none";
  }
  if (in_use) s.key = status_key(key_of(*in_use));
  std::optional<Budget> b;
  if (in_use && in_use->whose == "server") {
    // Reads the month's sums whole and leaves read_ alone, so showing the status needs no
    // meter_mu_.
    b = TRY(budget(ctx, person.id, settings));
    if (b->limit > 0) s.share = Share{.used_percent = b->share_percent(), .until = b->until.utc()};
  }
  for (std::string_view f : kFeatures) {
    FeatureStatus fs{.feature = std::string(f)};
    auto r = resolve(v, person.admin, f);
    if (!r) {
      fs.reason = reason_of(r.error());
    } else {
      // A spent budget leaves the feature available and sets until, so that a used-up month can be
      // told apart from a feature that is off or has no key.
      fs.available = true;
      if (r->whose == "server" && b && (b->spent() || (f != kFeatureMatch && b->share_spent())))
        fs.until = b->until.utc();
    }
    s.features.push_back(std::move(fs));
  }
  // Having no admin name is no failure; the field is just left unset.
  auto admin = o_.queries->get<db::AiQueries>().get_ai_admin_name(ctx);
  if (admin)
    s.admin = std::move(*admin);
  else if (!admin.error().is(db::kNoRows))
    return fail(std::move(admin).error());
  return s;
}

void Core::key_changed(const db::AiKey& record) const {
  o_.changed(record.whose == "server" ? 0 : record.user_id);
}

void Core::refuse(const Context& ctx, const db::AiKey& record, std::string_view kind) const {
  const std::string refusal(kind == kKindNoCredit ? kKindNoCredit : kKindRefused);
  // The detached context lets the mark be written even if the asker has gone. While refused_at is
  // set, resolve turns the key away before another call is made with it.
  auto st = o_.queries->get<db::AiQueries>().set_ai_key_refused(
      ctx.detach(), db::format_time(now()), refusal, record.id);
  // If the mark was not stored, nothing changed for anyone, so no change is announced.
  if (!st) {
    o_.log.warn("could not mark an AI key refused", {{"whose", record.whose}, {"err", st.error()}});
    return;
  }
  key_changed(record);
}

void Core::count(const Context& ctx, const db::AiSetting& settings, int64_t user_id,
                 std::string_view feature, const db::AiKey& record, std::string_view run,
                 const Call& call, const std::optional<Budget>& before) const {
  // Counted even when the asker has gone.
  const Context c = ctx.detach();
  const std::string at = db::format_time(now());
  const CoreStatements& q = *o_.queries;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(call.took).count();
  // Must come before the budget is read again below, because those sums are expected to include
  // this call. A failed insert is logged and does not take the reply from the asker.
  auto inserted =
      q.get<db::AiQueries>().insert_ai_call(c, {.at = at,
                                                .user_id = user_id,
                                                .whose = record.whose,
                                                .feature = std::string(feature),
                                                .provider = record.provider,
                                                .model = record.model,
                                                .input_tokens = call.usage.input_tokens,
                                                .output_tokens = call.usage.output_tokens,
                                                .cache_read_tokens = call.usage.cache_read_tokens,
                                                .cache_write_tokens = call.usage.cache_write_tokens,
                                                .outcome = call.outcome,
                                                .duration_ms = ms,
                                                .run = std::string(run)});
  if (!inserted) o_.log.warn("could not count an AI call", {{"err", inserted.error()}});
  if (call.outcome != kReasonKeyRefused) {
    auto touched = q.get<db::AiQueries>().touch_ai_key(c, at, record.id);
    if (!touched) o_.log.warn("could not note an AI key's use", {{"err", touched.error()}});
  }
  // Own keys have no budget, so nothing remains but a log entry, which leaves out the provider's
  // error text.
  if (record.whose != "server") {
    if (call.error)
      o_.log.warn("an AI call on a person's own key failed",
                  {{"user_id", user_id}, {"outcome", call.outcome}});
    return;
  }
  const int64_t tokens = call.usage.tokens();
  if (call.error)
    o_.log.warn("an AI call on the server's key failed", {{"feature", std::string(feature)},
                                                          {"provider", record.provider},
                                                          {"model", record.model},
                                                          {"user_id", user_id},
                                                          {"tokens", tokens},
                                                          {"outcome", call.outcome},
                                                          {"ms", ms},
                                                          {"err", *call.error}});
  else
    o_.log.debug("AI call on the server's key", {{"feature", std::string(feature)},
                                                 {"provider", record.provider},
                                                 {"model", record.model},
                                                 {"user_id", user_id},
                                                 {"tokens", tokens},
                                                 {"outcome", call.outcome},
                                                 {"ms", ms}});
  if (settings.monthly_tokens <= 0 || tokens == 0) return;
  // Decides only whom to notify. If this read fails, the call is already recorded and the next
  // check sees its tokens.
  auto b = budget_after(c, user_id, settings, before);
  if (!b) return;
  // Calls counted side by side each read sums holding the others, so none
  // of them may see itself cross: the month past its limit with nothing
  // noted for it is noted by whichever call sees it.
  if (b->limit > 0 && b->used >= b->limit && note_limit_reached(c, at, b->used - tokens < b->limit))
    return;
  // Only the call that passes the share announces it. With a share of 5000, a 400-token call
  // bringing the person to 5200 started from 4800 and does; a later one going from 5200 to 5300
  // does not. Calls inside a run are not part of the share.
  if (run.empty() && b->limit > 0 && b->mine >= b->share && b->mine - tokens < b->share)
    o_.changed(user_id);
}

// A call's hold, given back however the call ends: after it is counted,
// so that the tokens are always in the sums or in the holds.
class Core::Holding {
 public:
  Holding(Core& core, Hold hold) : core_(&core), hold_(hold) {}
  // A second copy would release the same hold twice and leave held_ too low.
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  // Takes meter_mu_, which is not recursive, so a Holding must not be destroyed by code that
  // already has that lock.
  ~Holding() { core_->release(hold_); }

 private:
  Core* core_;
  Hold hold_;
};

Result<Budget> Core::check_and_hold(const Context& ctx, const db::AiSetting& settings,
                                    const Key& key, const Hold& hold) {
  // One lock covers both the check and the added hold. If they were separate, two calls could pass
  // on the same remaining tokens.
  std::lock_guard lock(meter_mu_);
  const Budget b = TRY(current_budget(ctx, hold.user_id, settings));
  Budget with_held = b;
  with_held.used += held_.all;
  if (auto it = held_.mine.find(hold.user_id); it != held_.mine.end()) with_held.mine += it->second;
  // The call's own hold is not part of its check. With a limit of 100000, 90000 counted and 8000
  // held, a call holding 6000 passes at 98000; the next is refused at 104000 until a hold is
  // released.
  if (auto refused = limited(with_held, key, !hold.share)) return fail(std::move(*refused));
  held_.all += hold.tokens;
  if (hold.share) held_.mine[hold.user_id] += hold.tokens;
  // Returns the sums without the holds, because count carries them forward with recorded calls
  // only.
  return b;
}

void Core::release(const Hold& hold) {
  std::lock_guard lock(meter_mu_);
  held_.all -= hold.tokens;
  if (!hold.share) return;
  auto it = held_.mine.find(hold.user_id);
  if (it == held_.mine.end()) return;
  it->second -= hold.tokens;
  // Dropping entries that reach zero keeps the map to people with calls in flight.
  if (it->second <= 0) held_.mine.erase(it);
}

bool Core::note_limit_reached(const Context& ctx, std::string_view at, bool crossed) const {
  // Reading the note, judging it and writing it happen under one lock, so that two calls finishing
  // together do not both find the month unnoted.
  std::lock_guard lock(meter_mu_);
  if (!crossed) {
    // The settings are read again because the caller's copy dates from before the provider was
    // called, and another call may have noted the limit since.
    auto settings = o_.queries->get<db::AiQueries>().get_ai_settings(ctx);
    if (!settings) return false;
    const auto [start, until] = month_of(now());
    const Time reached = db::parse_time(settings->limit_reached_at);
    // A note from 20 March does not count on 3 April: it lies before the month's start, so April
    // gets its own.
    if (!reached.is_zero() && !(reached < start) && reached < until) return false;
  }
  auto st = o_.queries->get<db::AiQueries>().set_ai_limit_reached(ctx, at);
  if (!st) o_.log.warn("could not note the AI limit reached", {{"err", st.error()}});
  // The callback runs with meter_mu_ held, so it must not call ready or ask on this Core from the
  // same thread. It is called even when the note could not be written.
  o_.changed(0);
  return true;
}

Result<Reply> Core::ask(const Context& ctx, const Person& person, std::string_view feature,
                        const Request& request) {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(failure(kReasonOff));
  const View v = TRY(load(ctx, person.id, settings));
  const db::AiKey record = TRY(resolve(v, person.admin, feature));
  const Key key = key_of(record);
  if (trim(request.instructions).empty() || (request.input.empty() && request.shared.empty()))
    return fail(vc::Error::invalid("ai: a request needs instructions and input"));
  if ((!request.schema.empty() && !key.forms) || (!request.picture.empty() && !key.pictures))
    return fail(failure(kReasonUnsupported, {}, {}, key));
  // Request checks all come before the hold and the provider call, so a malformed request costs no
  // tokens.
  if (!request.schema.empty()) TRY(check_schema(request.schema));
  Question question{.model = record.model,
                    .system = request.instructions,
                    .shared = request.shared,
                    .input = request.input,
                    .picture = request.picture,
                    .schema = request.schema,
                    .effort = effort_of(request.effort),
                    .cache_key = request.cache_key};
  // A tag that does not match is ignored and the question goes out without a language.
  if (!request.language.empty() && RE2::FullMatch(request.language, language_tag()))
    question.system += "\n\nAnswer in the language with the BCP 47 tag " + request.language + ".";
  const int64_t asked = request.max_tokens < 1 ? kDefaultMaxTokens : request.max_tokens;
  // With nothing asked for and medium effort this is 2000 + 4000 = 6000. A request for 10000 at
  // high effort would be 18000 and is cut to 16000.
  question.max_tokens = std::min(kMaxTokens, asked + extra_tokens(question.effort));

  std::optional<Budget> before;
  std::optional<Holding> holding;
  if (record.whose == "server") {
    const Hold hold{.user_id = person.id,
                    .tokens = question.max_tokens + input_estimate(question),
                    .share = request.run.empty()};
    before = TRY(check_and_hold(ctx, settings, key, hold));
    // Follows the successful check directly, with no return in between. From here every way out of
    // the function gives the hold back, and the destructor runs after count.
    holding.emplace(*this, hold);
  }
  const std::string name = provider_name(record.provider);
  Secret secret;
  // An empty reference belongs to an address that takes no key, so the secret stays empty. A
  // reference whose secret cannot be read marks the record refused.
  if (!record.key_ref.empty()) {
    auto got = o_.keys->get(record.key_ref);
    if (!got) {
      refuse(ctx, record, kKindRefused);
      return fail(failure(kReasonKeyRefused, kKeyGoneWords, {}, key));
    }
    secret = std::move(*got);
  }

  const CancelSource call_ctx(ctx, o_.timeout);
  const auto started = clock_->steady_now();
  AskOutcome out =
      o_.provider->ask(call_ctx.context(), record.provider, secret, record.address, question);
  // Our own allowance ran out when the request's context had not ended.
  // The HTTP client gives up at that deadline itself, and on a busy machine
  // it may return before the context's timer has marked the context ended:
  // the deadline having passed counts as well.
  const std::optional<Context::SteadyTime> deadline = call_ctx.context().deadline();
  // If the caller's own context has ended, the call is not put down to the time allowance,
  // whatever the deadline says.
  const bool late = !ctx.done() && (call_ctx.context().done() ||
                                    (deadline && std::chrono::steady_clock::now() >= *deadline));
  const Duration took = clock_->steady_now() - started;

  Reply reply{.usage = out.answer.usage, .key = key};
  // A failure after the call still tells the feature what the call used.
  const auto failed = [&](std::string_view reason, std::string_view words, std::string_view cause,
                          std::string_view kind = {}) {
    return failure(reason, words, cause, key, {}, out.answer.usage, kind);
  };
  std::optional<vc::Error> err;
  std::string outcome = "ok";
  if (out.error) {
    const std::string kind = kind_of(*out.error);
    const std::string cause = out.error->message();
    // Declining concerns this one question, so the key is not marked, unlike in the next branch.
    if (kind == kKindDeclined) {
      err = failed(kReasonDeclined, sentence(name + " declined to answer this."), cause);
      outcome = "declined";
    } else if (kind == kKindRefused || kind == kKindNoCredit) {
      err = failed(kReasonKeyRefused, refused_words(record.provider, kind), cause);
      refuse(ctx, record, kind);
      outcome = "key-refused";
    } else {
      std::string words;
      if (kind == kKindUnreachable && late)
        words = name + " didn't answer in time.";
      else if (kind == kKindUnreachable)
        words = "The server couldn't reach " + name + ".";
      else if (kind == kKindNoQuota)
        words = name + " won't answer with " + name_of(record.provider, record.model) +
                " on this key's plan. Choose another model, or check the plan with " + name + ".";
      else if (kind == kKindBusy)
        words = name + " is busy. Try again in a moment.";
      else
        words = name + " couldn't answer.";
      err = failed(kReasonProvider, sentence(words), cause, kind);
      outcome = "provider";
    }
  } else if (request.schema.empty()) {
    reply.text = out.answer.text;
    reply.stop = out.answer.stop;
    // Plain text cut off at the token limit is still returned as a reply, with the stop reason
    // telling the feature. A cut-off form that does not parse becomes an error below.
    if (out.answer.stop == kStopLength) outcome = "length";
  } else if (auto form = form_of(out.answer.text)) {
    reply.form = std::move(*form);
    reply.stop = out.answer.stop;
  } else {
    const std::string words = out.answer.stop == kStopLength
                                  ? name + "'s answer was too long to finish."
                                  : name + " answered without filling in the form.";
    err = failed(kReasonProvider, sentence(words), {});
    outcome = "provider";
  }
  // Runs for failures too, since a failed call may have used tokens. The error pointer is set only
  // when the provider call itself failed; an unusable form shows in the outcome alone.
  count(ctx, settings, person.id, feature, record, request.run,
        {.usage = out.answer.usage,
         .outcome = outcome,
         .took = took,
         .error = out.error ? &*out.error : nullptr},
        before);
  if (err) return fail(std::move(*err));
  return reply;
}

vc::Status Core::sweep(const Context& ctx) const {
  const auto refs = TRY(o_.queries->get<db::AiQueries>().list_ai_key_refs(ctx));
  const std::set<std::string> named(refs.begin(), refs.end());
  const Time t = now();
  // The minimum age spares files that prepare_key has just written and whose record is not stored
  // yet.
  const int deleted = TRY(o_.keys->reconcile(named, kStrayAge, t));
  if (deleted > 0) o_.log.info("deleted AI key files no record refers to", {{"files", deleted}});
  const std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The month may go negative, and timegm carries it into earlier years: from March 2025, index 2
  // becomes -11, which is February 2024. A day that month lacks runs over into the next.
  tm.tm_mon -= 13;
  const Time before = Time::from_unix(static_cast<int64_t>(timegm(&tm)), t.nanosecond());
  TRY(o_.queries->get<db::AiQueries>().delete_ai_calls_before(ctx, db::format_time(before)));
  return remove_dropped_keys(ctx);
}

void Core::run(const Context& ctx) const {
  for (;;) {
    // A failed sweep is logged and tried again after the usual wait. An error caused by ctx ending
    // is not logged.
    if (auto st = sweep(ctx); !st && !ctx.done())
      o_.log.warn("the AI keys' sweep failed", {{"err", st.error()}});
    if (!clock_->sleep(ctx, kSweepEvery)) return;
  }
}

}  // namespace vc::ai
