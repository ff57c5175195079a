// The admin's AI settings: the page, turning AI on and off, the switches,
// own keys and the limit, the server's key, a month's use of it, and one
// person's access. Turning on and saving or removing the server's key need
// a fresh password confirmation away from the admin networks.
#include <fmt/format.h>

#include "ai/core/core.h"
#include "api/ai/ai_routes.h"
#include "api/ai/ai_settings_routes.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "db/ai_use_reads.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// Registers the admin's AI operations on the Api and shapes what the AI core reports into the
// records the page reads. Handlers that change the server-wide settings go through change, which
// ends in server_ai, so their reply is the whole page as it stands after the change. Reads, the
// key check and one person's access call the core directly and pass its failures through
// ai_core_error. The text below opens with a space because server_op appends it straight to a
// description.
constexpr std::string_view kLevel = " From API level 44.";
// Used when the turn-on body has no limit. The doc text of TurnOnAIBody's limit states the same
// 5,000,000 and 20, so the two places have to change together.
constexpr int64_t kDefaultMonthlyTokens = 5'000'000;
constexpr int64_t kDefaultSharePercent = 20;

// The members are views, so rows must point at text that outlives them, as string literals do.
struct Words {
  std::string_view feature;
  std::string_view sends;
  std::string_view not_sent;
};
// What the admin reads about each feature, looked up by name in feature_switch, so the order of
// rows doesn't matter. A feature without a row gets empty texts rather than an error. When a
// feature starts to send something else, its row has to change with it. The sends text of tonight
// comes from admin_tonight_sends.
constexpr Words kAdminSends[] = {
    {"match", "file and folder names, file dates and lengths, TMDB's candidates and episode lists",
     "watch history, people's names, addresses"},
    {"explain", "one play's record and log lines, the file's name and format, the device's model",
     "addresses, tokens, folder paths, the person's name"},
    {"ask", "the question, and this server's genres and ratings", "titles, watch history"},
    {"recap",
     "one show's description and cast, its episode summaries up to the person's place and the "
     "subtitles of the last episode they finished",
     "anything about the person"},
    {"scene",
     "one frame of the picture, the title and its description, the subtitles up to that moment, "
     "the cast with who plays them, earlier summaries and the question",
     "anything about the person"},
    {"tonight", "", "the person's name, the rest of the library"},
};

// The text is formatted at run time, so it can't be a constexpr row of the table. The static local
// is built once, on the first call, and lives until the program ends, which keeps the returned
// reference valid. The numbers fill the placeholders in order: about 150 titles, and the last 30
// watched.
const std::string& admin_tonight_sends() {
  static const std::string words = fmt::format(
      "about {} titles with a line each, the last {} titles the person watched with how long "
      "ago, and which of their last picks they didn't start",
      150, 30);
  return words;
}

// Joins three sources: the core's switch gives the name and state, ai::admin_only decides whether
// it is for admins alone, and the table gives the words.
AIFeatureSwitch feature_switch(const ai::FeatureSwitch& f) {
  AIFeatureSwitch out{.feature = f.feature, .on = f.on, .admins = ai::admin_only(f.feature)};
  for (const auto& w : kAdminSends)
    if (w.feature == f.feature) {
      out.sends = std::string(w.sends);
      out.not_sent = std::string(w.not_sent);
    }
  // Has to follow the loop, which would otherwise overwrite this text with the table's. The
  // not_sent text still comes from the row.
  if (f.feature == ai::kFeatureTonight) out.sends = admin_tonight_sends();
  return out;
}

// Puts the total and each person's rows through the same row helpers. The page and the month's
// operation both use it, so the same use reads the same in both. It takes its argument by value
// and moves the parts through, so callers hand over a record they no longer need.
ai::ServerUse ai_server_use(ai::ServerUse u) {
  u.total = ai_use_row(std::move(u.total));
  for (auto& p : u.people) {
    p.other = ai_use_row(std::move(p.other));
    p.features = ai_use_rows(std::move(p.features));
    // A person without runs keeps the member absent; it isn't turned into a row of zeros.
    if (p.runs) p.runs = ai_use_row(std::move(*p.runs));
  }
  return u;
}

// The limit as the page shows it: costs rounded to cents, times in UTC.
ai::LimitView ai_limit(ai::LimitView l) {
  // Both costs are optional, and an absent one stays absent, which is not the same as a cost of 0.
  if (l.monthly_cost_usd) l.monthly_cost_usd = cents(*l.monthly_cost_usd);
  if (l.used_cost_usd) l.used_cost_usd = cents(*l.used_cost_usd);
  if (l.reached_at) l.reached_at = l.reached_at->utc();
  l.until = l.until.utc();
  return l;
}

// Present files, not extras and not ignored, whose match is pending,
// unmatched or failed, in every library.
Result<int64_t> unmatched_files(const Context& ctx, const db::MatchQueries& q) {
  // Adds up the counts of the rows: 5, 3 and 1 give 9, and no rows give 0. A failed query leaves
  // through TRY with its error, never with a partial sum.
  int64_t n = 0;
  for (const auto& row : TRY(q.count_media_files_by_match(ctx))) n += row.count;
  return n;
}

// Builds the page from one view of the core and two counts from the database. If one of the three
// reads fails, the caller gets that error and no half-filled page.
Result<ServerAI> server_ai(const Context& ctx, const AiDeps& d) {
  ai::ServerView v = TRY(d.settings->server(ctx));
  // Designated initializers must follow the order in which ServerAI declares its members. Those
  // skipped here (turned_on_at, features, unmatched_files, and recaps within kept) hold their
  // defaults until the lines below fill them.
  ServerAI out{.on = v.on,
               .key = ai_key(v.key),
               .own_keys_allowed = v.own_keys_allowed,
               .people = std::move(v.people),
               .limit = ai_limit(std::move(v.limit)),
               .use = ai_server_use(std::move(v.use)),
               .kept = {.own_keys = v.own_keys}};
  // Stays absent when the core has no such time.
  if (v.turned_on_at) out.turned_on_at = v.turned_on_at->utc();
  for (const auto& f : v.features) out.features.push_back(feature_switch(f));
  out.kept.recaps = TRY(db::count_recaps(d.queries, ctx));
  out.unmatched_files = TRY(unmatched_files(ctx, d.queries));
  return out;
}

// Adds what the operations here share: the admin mark in the summary, the API level at the end of
// the description and the ai tag. Pass secret as true for an operation whose body carries a key,
// as turning on, checking and saving do.
Operation server_op(std::string_view method, std::string_view path, std::string_view id,
                    std::string_view summary, std::string_view description, std::vector<int> errors,
                    bool secret = false) {
  return admin_op({.method = std::string(method),
                   .path = std::string(path),
                   .id = std::string(id),
                   .summary = fmt::format("{} (admin)", summary),
                   .description = fmt::format("{}{}", description, kLevel),
                   .tags = {"ai"},
                   .secret = secret,
                   .errors = std::move(errors)});
}

// The common change step: the confirmation where one is needed, the core,
// the operation, then the page.
template <class Fn>
Result<ServerAI> change(Call& call, const AiDeps& d, bool confirmed, Fn&& fn) {
  // Comes before the core is touched, so a missing confirmation changes nothing. Its error is
  // returned as it is, without ai_core_error.
  if (confirmed) TRY(require_confirmed(call, "", *d.sign_in));
  // fn runs here, before change returns, which is why the handlers' lambdas may capture the call
  // and the body by reference.
  if (auto st = fn(*d.settings); !st) return fail(ai_core_error(std::move(st).error()));
  // Read again after the change, so the reply shows what was stored, not what was asked for. An
  // error from this read comes after the change was made.
  return server_ai(call.ctx(), d);
}

// Keeps an absent limit absent, because the callers treat it differently: turning on replaces it
// with the defaults, while an update hands the absence to the core.
std::optional<ai::LimitInput> limit_of(const std::optional<AILimitBody>& l) {
  if (!l) return std::nullopt;
  return ai::LimitInput{.monthly_tokens = l->monthly_tokens, .share_percent = l->share_percent};
}

}  // namespace

// Each lambda captures d by value, so the AiDeps passed in needn't outlive this call, but the
// settings, queries and sign-in it refers to must live as long as the operations are served.
void register_server_ai(Api& api, const AiDeps& d) {
  api.op<NoInput, ServerAI>(
      server_op("GET", "/api/settings/ai", "getServerAI", "AI on this server",
                "The master switch, the server's key (never the key itself), each feature's "
                "switch with what it sends, every account's access, whether people may add their "
                "own keys, the monthly limit and this month's use of the server's key. While AI "
                "is off, features and people are as turning it on would start them, for the "
                "steps that turn it on.",
                {503}),
      [d](Call& call, const NoInput&) { return server_ai(call.ctx(), d); });
  api.op<TurnOnAIInput, ServerAI>(
      server_op("POST", "/api/settings/ai/on", "turnOnAI", "Turn AI features on for this server",
                "The last of the steps that turn AI on: the features, the server's key or none, "
                "who can use them and the limit, saved together or not at all. Nothing is sent "
                "to a provider by turning on but the check of the key. Away from trusted networks "
                "requires HTTPS and password confirmation (403 confirm-password). 422 when the "
                "provider refuses the key. Sends ai.changed to everyone.",
                {403, 422, 503}, true),
      [d](Call& call, const TurnOnAIInput& input) {
        const TurnOnAIBody& in = input.body;
        return change(call, d, true, [&](const ai::ServerSettings& core) {
          // Built inside the lambda, so nothing is assembled from the body until the confirmation
          // has passed.
          ai::TurnOnInput t{.features = in.features,
                            .own_keys_allowed = in.own_keys_allowed,
                            .limit = limit_of(in.limit).value_or(
                                ai::LimitInput{kDefaultMonthlyTokens, kDefaultSharePercent})};
          // Without a key in the body t.key stays unset, which turns AI on with no server key. A
          // given key is wrapped in ai::Secret as it is handed to the core.
          if (in.key)
            t.key = ai::KeyInput{.provider = in.key->provider,
                                 .key = ai::Secret(in.key->key),
                                 .address = in.key->address,
                                 .model = in.key->model};
          // An absent list and an empty one both leave t.people empty, so the core gives everyone
          // their starting access.
          if (in.people)
            for (const auto& p : *in.people) t.people.push_back({p.user_id, p.access});
          return core.turn_on(call.ctx(), t);
        });
      });
  api.op<NoInput, ServerAI>(
      server_op("POST", "/api/settings/ai/off", "turnOffAI", "Turn AI features off for this server",
                "Nothing more is sent from the server to any AI service, starting now, and the "
                "features leave every app. Nothing is deleted: the server's key and people's own "
                "stay stored and unused, and recaps and applied matches stay, so turning on again "
                "needs no setup. Sends ai.changed to everyone.",
                {503}),
      [d](Call& call, const NoInput&) {
        return change(call, d, false,
                      [&](const ai::ServerSettings& core) { return core.turn_off(call.ctx()); });
      });
  api.op<UpdateServerAIInput, ServerAI>(
      server_op("PUT", "/api/settings/ai", "updateServerAI",
                "Change feature switches, own keys and the limit",
                "A switch saves at once. Turning own keys off stops people's keys being used and "
                "removes none. 409 while AI is off: turn it on first. Sends ai.changed to "
                "everyone.",
                {409, 422, 503}),
      [d](Call& call, const UpdateServerAIInput& input) {
        const UpdateServerAIBody& in = input.body;
        return change(call, d, false, [&](const ai::ServerSettings& core) {
          // An absent features map becomes an empty one, which names no switch to change. The
          // other two stay optional, so the core can tell "not sent" from false or from a limit of
          // 0. A body with only recap set to false passes a map of one entry and two absent
          // values.
          return core.update(call.ctx(), in.features.value_or(std::map<std::string, bool>{}),
                             in.own_keys_allowed, limit_of(in.limit));
        });
      });
  api.op<CheckServerAIKeyInput, AIKeyCheck>(
      server_op("POST", "/api/settings/ai/key/check", "checkServerAIKey",
                "Check a key for the server without saving it",
                "Asks the provider, or the address, which models the key can use, which costs "
                "nothing, and saves nothing. A key that is refused, or an address where nothing "
                "answers, is ok false with the problem, not an error.",
                {422, 503}, true),
      [d](Call& call, const CheckServerAIKeyInput& input) -> Result<AIKeyCheck> {
        const ServerAIKeyBody& in = input.body;
        // Doesn't go through change, since nothing is saved and the reply is the result of the
        // check, not the page.
        auto c =
            d.settings->check_key(call.ctx(), in.provider, ai::Secret(in.key), in.address, true);
        // For a check that couldn't be carried out. A key the provider refuses arrives as a value
        // instead, with ok false.
        if (!c) return fail(ai_core_error(std::move(c).error()));
        return ai_key_check(*c);
      });
  api.op<SaveServerAIKeyInput, ServerAI>(
      server_op("PUT", "/api/settings/ai/key", "saveServerAIKey",
                "Save or replace the server's key",
                "Checks the key once more, then keeps it; no reply carries it again. Away from "
                "trusted networks requires HTTPS and password confirmation (403 "
                "confirm-password). 422 when it is refused or the model isn't one it can use; 409 "
                "while AI is off, where turnOnAI saves the key. Sends ai.changed to everyone.",
                {403, 409, 422, 503}, true),
      [d](Call& call, const SaveServerAIKeyInput& input) {
        const ServerAIKeyWithModel& in = input.body;
        return change(call, d, true, [&](const ai::ServerSettings& core) {
          // Key, address and model go to the core in one call, so a saved key comes with the model
          // chosen for it.
          return core.save_server_key(call.ctx(), in.provider, ai::Secret(in.key), in.address,
                                      in.model);
        });
      });
  api.op<NoInput, AIModelList>(
      server_op("GET", "/api/settings/ai/key/models", "listServerAIKeyModels",
                "The models the server's key can use",
                "For Change model: asks the provider with the saved key. 404 without a server "
                "key; 502 when the provider can't be asked.",
                {404, 502, 503}),
      [d](Call& call, const NoInput&) -> Result<AIModelList> {
        // std::nullopt selects the server's key here, and likewise in set_key_model, recheck_key
        // and remove_key below.
        auto models = d.settings->key_models(call.ctx(), std::nullopt);
        if (!models) return fail(ai_core_error(std::move(models).error()));
        return AIModelList{.models = ai_models(*models)};
      });
  api.op<SetAIKeyModelInput, ServerAI>(
      server_op("PUT", "/api/settings/ai/key/model", "setServerAIKeyModel",
                "Choose another model for the server's key",
                "Keeps the key. 404 without a server key; 422 for a model it can't use. Sends "
                "ai.changed to everyone, since what the model can do may differ.",
                {404, 422, 502, 503}),
      [d](Call& call, const SetAIKeyModelInput& input) {
        const AIModelBody& in = input.body;
        return change(call, d, false, [&](const ai::ServerSettings& core) {
          return core.set_key_model(call.ctx(), std::nullopt, in.model);
        });
      });
  api.op<NoInput, ServerAI>(
      server_op("POST", "/api/settings/ai/key/recheck", "recheckServerAIKey",
                "Check the server's saved key again",
                "After the provider refused it: asks the provider again, and the key works again "
                "when it answers. The reply's key says how it went. 404 without a server key.",
                {404, 503}),
      [d](Call& call, const NoInput&) {
        return change(call, d, false, [&](const ai::ServerSettings& core) {
          // How the recheck went is read from the page that change returns: its key's state is
          // working or refused.
          return core.recheck_key(call.ctx(), std::nullopt);
        });
      });
  api.op<NoInput, ServerAI>(
      server_op("DELETE", "/api/settings/ai/key", "removeServerAIKey", "Remove the server's key",
                "Deleted at once. People with their own keys carry on; everyone else loses the "
                "features. Away from trusted networks requires HTTPS and password confirmation "
                "(403 confirm-password). 404 without a server key. Sends ai.changed to everyone.",
                {403, 404, 503}),
      [d](Call& call, const NoInput&) {
        return change(call, d, true, [&](const ai::ServerSettings& core) {
          return core.remove_key(call.ctx(), std::nullopt);
        });
      });
  api.op<ServerAIUseInput, ai::ServerUse>(
      server_op("GET", "/api/settings/ai/use", "getServerAIUse", "The server key's use in a month",
                "By person and feature. People who use their own key aren't listed.", {422, 503}),
      [d](Call& call, const ServerAIUseInput& in) -> Result<ai::ServerUse> {
        // The month is passed on as text; one that the core won't take comes back as its error.
        auto use = d.settings->server_use_in(call.ctx(), in.month);
        if (!use) return fail(ai_core_error(std::move(use).error()));
        return ai_server_use(std::move(*use));
      });
  api.op<UserAIInput, ai::PersonView>(
      server_op("GET", "/api/users/{id}/ai", "getUserAI", "One person's AI access",
                "Their access, whether they use a key of their own (all an admin learns of it), "
                "and their share of the server's key. 404 for no such account.",
                {404, 503}),
      [d](Call& call, const UserAIInput& in) -> Result<ai::PersonView> {
        auto p = d.settings->person_view(call.ctx(), in.id);
        if (!p) return fail(ai_core_error(std::move(p).error()));
        return p;
      });
  api.op<SetUserAIInput, ai::PersonView>(
      server_op("PUT", "/api/users/{id}/ai", "setUserAI", "Set one person's AI access",
                "none, own or server. Their own key, when they have one, is never removed by "
                "this: on none it stops being used. 404 for no such account. Sends ai.changed to "
                "the person.",
                {404, 422, 503}),
      [d](Call& call, const SetUserAIInput& in) -> Result<ai::PersonView> {
        // A failure ends the handler here, so no view is returned for an access that wasn't set.
        if (auto st = d.settings->set_access(call.ctx(), in.id, in.body.access); !st)
          return fail(ai_core_error(std::move(st).error()));
        // Read afresh because the reply holds more than the access just set, such as the person's
        // own key and share. It is one person's view, which is why this handler doesn't use
        // change.
        auto p = d.settings->person_view(call.ctx(), in.id);
        if (!p) return fail(ai_core_error(std::move(p).error()));
        return p;
      });
}

}  // namespace vc::api
