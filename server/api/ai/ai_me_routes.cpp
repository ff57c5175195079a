// A person's own AI page: their status, their own key as they may see it,
// their own switches with what each feature sends, and this month's use of
// their own key; checking, saving, rechecking and removing that key.
#include <fmt/format.h>

#include <cmath>

#include "api/ai/ai_routes.h"
#include "api/ai/ai_settings_routes.h"
#include "api/ai/ai_tonight.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/problem.h"

namespace vc::api {

// Rounds to the nearest cent, with half a cent going up: 0.125 becomes floor(12.5 + 0.5) / 100 =
// 0.13, and 0.004 becomes floor(0.9) / 100 = 0.
double cents(double usd) {
  return std::floor(usd * 100 + 0.5) / 100;
}

// The key's info as the API shows it: without info there is no key, and the state follows from
// refused_at alone. Times are turned to UTC, and the refusal text is cleared while the key isn't
// refused, so that a reason never stands beside "working".
std::optional<AIKey> ai_key(const std::optional<ai::KeyInfo>& info) {
  if (!info) return std::nullopt;
  AIKey k{*info};
  k.provider_name = ai::provider_name(k.provider);
  k.state = k.refused_at ? "refused" : "working";
  k.added_at = k.added_at.utc();
  if (k.last_used_at) k.last_used_at = k.last_used_at->utc();
  if (k.refused_at)
    k.refused_at = k.refused_at->utc();
  else
    k.refusal.clear();
  return k;
}

std::vector<AIModel> ai_models(const std::vector<ai::Model>& models) {
  std::vector<AIModel> out;
  out.reserve(models.size());
  for (const auto& m : models) out.push_back(AIModel{m});
  return out;
}

AIKeyCheck ai_key_check(const ai::KeyCheck& c) {
  return {.ok = c.ok,
          .provider = c.provider,
          .provider_name = ai::provider_name(c.provider),
          .problem = c.problem,
          .detail = c.detail,
          .models = ai_models(c.models)};
}

// A row without a cost keeps none; it isn't turned into 0, which would say that the use was free.
ai::UseRow ai_use_row(ai::UseRow r) {
  if (r.cost) r.cost = cents(*r.cost);
  return r;
}

std::vector<ai::UseRow> ai_use_rows(std::vector<ai::UseRow> rows) {
  for (auto& r : rows) r = ai_use_row(std::move(r));
  return rows;
}

// The total is rounded by itself and not added up from the rounded rows, so the two can differ:
// rows of 0.004 and 0.004 both show 0, while their total of 0.008 shows 0.01.
ai::Use ai_use(ai::Use u) {
  u.features = ai_use_rows(std::move(u.features));
  u.total = ai_use_row(std::move(u.total));
  return u;
}

// Turns the settings' errors into the answers of the key routes. The first test that matches
// decides, with the AI reasons ahead of the rest, and an error that matches none goes back as it
// came.
Error ai_core_error(Error err) {
  if (const ai::Error* e = ai::error_of(err); e && ai::unavailable(e->reason))
    return ai_unavailable(*e);
  if (err.is(ErrorKind::Invalid)) return problem(422, err.message());
  if (ai::is_unasked(err)) return problem(502, err.message());
  if (err.is(ai::kErrNoSavedKey)) return problem(404, "there is no saved key");
  if (err.is(ai::kErrNoSuchAccount)) return problem(404, "user not found");
  if (err.is(ai::kErrAIOff))
    return problem(409, "AI features are off on this server: turn them on first");
  return err;
}

namespace {

// Starts with a space because me_op puts it straight after the description.
constexpr std::string_view kLevel = " From API level 44.";

// What each feature sends, in the person's words; "tonight" is made from
// the numbers of titles Tonight sends.
struct Words {
  std::string_view feature;
  std::string_view sends;
  std::string_view not_sent;
};
// One row for each feature. The empty sends of "tonight" is filled in by my_switch, and a feature
// without a row here gets empty texts for both.
constexpr Words kMySends[] = {
    {"ask", "your question, and this server's genres and ratings", "titles or what you watched"},
    {"recap",
     "that show's description and cast, its episode summaries up to your place and the subtitles "
     "of the last episode you finished",
     "anything about you"},
    {"scene",
     "one frame of the picture, the title and its description, the subtitles up to that moment, "
     "the cast with who plays them, earlier episodes' summaries and your question",
     ""},
    {"tonight", "", "your name"},
};
// The "scene" text above without its frame of the picture. The rest is the same wording, so a
// change to one belongs in the other.
constexpr std::string_view kSceneWithoutPictures =
    "the title and its description, the subtitles up to that moment, the cast with who plays "
    "them, earlier episodes' summaries and your question";

// Built on the first call and kept until the program ends, so the reference stays good.
const std::string& my_tonight_sends() {
  static const std::string words = fmt::format(
      "about {} titles you could watch, the last {} you watched with how long ago, and which of "
      "your last picks you didn't start",
      150, 30);
  return words;
}

// Takes the texts from the table first and then overwrites sends in two cases: Tonight's is built
// elsewhere, and a scene asked on a key without pictures sends no frame.
AIMySwitch my_switch(const ai::Switch& s, bool pictures) {
  AIMySwitch out{.feature = s.feature, .on = s.on};
  for (const auto& w : kMySends)
    if (w.feature == s.feature) {
      out.sends = std::string(w.sends);
      out.not_sent = std::string(w.not_sent);
    }
  if (s.feature == ai::kFeatureTonight) out.sends = my_tonight_sends();
  if (s.feature == ai::kFeatureScene && !pictures) out.sends = std::string(kSceneWithoutPictures);
  return out;
}

// Builds the page from what the settings hold at the time of the call, so an operation that
// changed something can answer with it afterwards.
Result<MyAI> my_ai(const Context& ctx, const AiDeps& d) {
  const AiAsker who = TRY(ai_person(ctx));
  ai::PersonPage page = TRY(d.settings->mine(ctx, who.user_id, who.admin));
  MyAI out{.state = page.status.state,
           .key = page.status.key,
           .features = std::move(page.status.features),
           .share = page.status.share,
           .admin = page.status.admin,
           .own_keys_allowed = page.own_keys_allowed,
           .server_key = page.server_key,
           .own_key = ai_key(page.own)};
  // Without a key in the status the wording with the picture is used. This reads page.status.key
  // after out was built, which is why key is copied there while features is moved.
  const bool pictures = !page.status.key || page.status.key->pictures;
  for (const auto& s : page.switches) out.switches.push_back(my_switch(s, pictures));
  if (page.use) out.use = ai_use(std::move(*page.use));
  return out;
}

// Fills in what the operations on this page share: the "ai" tag and the API level at the end of
// the description. secret is set for the two operations whose body carries a key.
Operation me_op(std::string_view method, std::string_view path, std::string_view id,
                std::string_view summary, std::string_view description, std::vector<int> errors,
                bool secret = false) {
  return {.method = std::string(method),
          .path = std::string(path),
          .id = std::string(id),
          .summary = std::string(summary),
          .description = fmt::format("{}{}", description, kLevel),
          .tags = {"ai"},
          .secret = secret,
          .errors = std::move(errors)};
}

// The common step of the key operations: the person, the operation on the
// settings, then the page.
template <class Fn>
Result<MyAI> change(Call& call, const AiDeps& d, Fn&& fn) {
  // fn runs during this call, so the handlers may pass lambdas that capture by reference. It gets
  // the settings and the person's id and returns a Status. A failure is turned by ai_core_error
  // and ends here; after a success the page is read anew, so the reply already shows the change.
  const AiAsker who = TRY(ai_person(call.ctx()));
  if (auto st = fn(*d.settings, who.user_id); !st)
    return fail(ai_core_error(std::move(st).error()));
  return my_ai(call.ctx(), d);
}

}  // namespace

// Operations that change something go through change() and answer with the whole page. Checking a
// key and listing models leave the settings' page out of it and have replies of their own.
void register_ai_keys(Api& api, const AiDeps& d) {
  api.op<NoInput, MyAI>(
      me_op("GET", "/api/me/ai", "getMyAI", "The signed-in person's AI page",
            "What getAI says, with their own key as they may see it (never the key), their own "
            "switch for each feature with what it sends, and this month's use of their own key.",
            {401}),
      [d](Call& call, const NoInput&) { return my_ai(call.ctx(), d); });
  api.op<UpdateMyAIInput, MyAI>(
      me_op("PUT", "/api/me/ai", "updateMyAI", "Turn AI features on or off for yourself",
            "A switch applies at once on every device the person is signed in on, and sends "
            "ai.changed to them. Turning Tonight on is setTonight's work too; either does it.",
            {401, 403, 422}),
      [d](Call& call, const UpdateMyAIInput& in) {
        return change(call, d, [&](ai::Settings& settings, int64_t user) -> Status {
          // Tonight's list and picks follow its switch when this changes it.
          const auto wanted = in.body.switches.find(std::string(ai::kFeatureTonight));
          // Stays empty when the request doesn't mention Tonight, and then Tonight is left alone.
          std::optional<bool> before;
          if (wanted != in.body.switches.end())
            before = TRY(settings.switch_on(call.ctx(), user, ai::kFeatureTonight));
          // Must come after the read of before: once the switches are saved, the old value is gone
          // and would look equal to the wanted one.
          TRY(settings.set_switches(call.ctx(), user, in.body.switches));
          // Off before and on wanted calls turn(true); on before and on wanted calls nothing, so
          // sending the same switch twice doesn't start Tonight's work again.
          if (before && *before != wanted->second) {
            // change() hands over just the id, while turn also needs to know whether the person is
            // an admin.
            const AiAsker who = TRY(ai_person(call.ctx()));
            TRY(d.tonight->turn(call.ctx(), {.id = who.user_id, .admin = who.admin},
                                wanted->second));
          }
          return ok();
        });
      });
  api.op<CheckMyAIKeyInput, AIKeyCheck>(
      me_op("POST", "/api/me/ai/key/check", "checkMyAIKey", "Check a key without saving it",
            "Asks the provider which models the key can use, which costs nothing, and saves "
            "nothing. A key the provider refuses is ok false with the problem, not an error. 403 "
            "ai-unavailable while the person may not add a key.",
            {401, 403, 422}, true),
      [d](Call& call, const CheckMyAIKeyInput& in) -> Result<AIKeyCheck> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        // Comes before check_key, so that a person who may not add a key doesn't cause a call to
        // the provider.
        if (auto st = d.settings->may_add_key(call.ctx(), who.user_id); !st)
          return fail(ai_core_error(std::move(st).error()));
        auto c =
            d.settings->check_key(call.ctx(), in.body.provider, ai::Secret(in.body.key), "", false);
        // Reached when the check itself failed. A check that ran is passed on by ai_key_check,
        // whatever its verdict.
        if (!c) return fail(ai_core_error(std::move(c).error()));
        return ai_key_check(*c);
      });
  api.op<SaveMyAIKeyInput, MyAI>(
      me_op("PUT", "/api/me/ai/key", "saveMyAIKey", "Save your own key, with the model to use",
            "Checks the key once more, then keeps it for this person's questions only, in place "
            "of the server's key, and replaces one they had. No reply carries it again. 422 when "
            "the provider refuses it or the model isn't one it can use; 403 ai-unavailable while "
            "the person may not add a key. Sends ai.changed to the person.",
            {401, 403, 422}, true),
      [d](Call& call, const SaveMyAIKeyInput& in) {
        return change(call, d, [&](ai::Settings& settings, int64_t user) {
          // The key is wrapped in ai::Secret as it leaves the request body, and the reply is the
          // page, which shows the key's info and not the key.
          return settings.save_own_key(call.ctx(), user, in.body.model, in.body.provider,
                                       ai::Secret(in.body.key), "");
        });
      });
  // Changes nothing, so it doesn't use change(); its failures go through ai_core_error by hand,
  // which gives the 404 without a saved key and the 502 when the provider can't be asked.
  api.op<NoInput, AIModelList>(
      me_op("GET", "/api/me/ai/key/models", "listMyAIKeyModels",
            "The models your saved key can use",
            "For Change model: asks the provider with the saved key. 404 without a saved key; 502 "
            "when the provider can't be asked.",
            {401, 403, 404, 502}),
      [d](Call& call, const NoInput&) -> Result<AIModelList> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        auto models = d.settings->own_key_models(call.ctx(), who.user_id);
        if (!models) return fail(ai_core_error(std::move(models).error()));
        return AIModelList{.models = ai_models(*models)};
      });
  api.op<SetAIKeyModelInput, MyAI>(
      me_op("PUT", "/api/me/ai/key/model", "setMyAIKeyModel",
            "Choose another model for your saved key",
            "Keeps the key. 404 without a saved key; 422 for a model it can't use.",
            {401, 403, 404, 422, 502}),
      [d](Call& call, const SetAIKeyModelInput& in) {
        return change(call, d, [&](ai::Settings& settings, int64_t user) {
          return settings.set_own_key_model(call.ctx(), user, in.body.model);
        });
      });
  api.op<NoInput, MyAI>(
      me_op("POST", "/api/me/ai/key/recheck", "recheckMyAIKey", "Check your saved key again",
            "After the provider refused it: asks the provider again, and the key works again "
            "when it answers. The reply's ownKey says how it went. 404 without a saved key.",
            {401, 403, 404}),
      [d](Call& call, const NoInput&) {
        // The page is read after the recheck, so its own key shows "working" or "refused" as it
        // stands now.
        return change(call, d, [&](ai::Settings& settings, int64_t user) {
          return settings.recheck_own_key(call.ctx(), user);
        });
      });
  api.op<NoInput, MyAI>(
      me_op("DELETE", "/api/me/ai/key", "removeMyAIKey", "Remove your own key",
            "Deleted from the server at once. The person goes back to the server's key if an "
            "admin lets them use it; recaps already made, their Tonight picks and the month's "
            "totals stay. The key at the provider is not touched. 404 without a saved key. Sends "
            "ai.changed to the person.",
            {401, 403, 404}),
      [d](Call& call, const NoInput&) {
        return change(call, d, [&](ai::Settings& settings, int64_t user) {
          return settings.remove_own_key(call.ctx(), user);
        });
      });
}

}  // namespace vc::api
