/*
 * Registers the two admin routes over a play's log: one reads the kept lines, the other returns
 * the model's explanation of them. Both call the keeper, then copy its views field by field into
 * the API records with log_of and explanation_of. Keeper errors are sorted on the way out: no such
 * play is 404, explaining a play with no lines is 409, and what is left of a failed explain goes
 * to ai_outcome.
 */
#include "api/watch/play_log_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "db/errors.h"
#include "playlog/keeper.h"

namespace vc::api {
namespace {

constexpr std::string_view kNoLines =
    "This play has no log lines: it is from before the server kept them, or nothing was logged "
    "for it";

Operation play_log_op(std::string method, std::string path, std::string id, std::string summary,
                      std::vector<int> errors, std::string description) {
  // Going through admin_op is what keeps a route to admins; one registered another way would need
  // a guard of its own.
  return admin_op({.method = std::move(method),
                   .path = std::move(path),
                   .id = std::move(id),
                   .summary = std::move(summary),
                   .description = std::move(description),
                   .tags = {"activity"},
                   .errors = std::move(errors)});
}

// No play is one answer whichever layer noticed.
Error play_err(Error err) {
  if (err.is(db::kNoRows) || err.is(playlog::kErrNoPlay)) return problem(404, "play not found");
  // Other errors keep their own kind, so a database failure is not reported as a missing play.
  return err;
}

PlayExplanation explanation_of(const playlog::Explanation& e) {
  return {.summary = e.summary,
          .cause = e.cause,
          .to_try = e.to_try,
          .not_cause = e.not_cause,
          .lines = e.lines,
          .lines_in = e.lines_in,
          .made_at = e.made_at,
          .key = e.key};
}

PlayLog log_of(const playlog::LogView& v) {
  PlayLog out{.play_id = v.play_id, .total = v.total, .sends = v.sends, .not_sent = v.not_sent};
  for (const auto& l : v.lines)
    out.lines.push_back({.n = l.n, .at = l.at, .area = l.area, .text = l.text, .marked = l.marked});
  for (const auto& w : v.waits)
    out.waits.push_back(
        {.position_ms = w.position_ms, .waited_ms = w.waited_ms, .after_seek_ms = w.after_seek_ms});
  // Left unset when no explanation was made, which drops the key from the JSON instead of sending
  // an empty object.
  if (v.explanation) out.explanation = explanation_of(*v.explanation);
  return out;
}

}  // namespace

// The handlers capture d by value, so they do not depend on the caller's PlayLogDeps living on
// after registration.
void register_play_log(Api& api, const PlayLogDeps& d) {
  api.op<PlayLogInput, PlayLog>(
      play_log_op("GET", "/api/history/plays/{id}/log", "getPlayLog",
                  "A play's own log lines (admin)", {404},
                  "The lines the server wrote while serving the play and the end of its "
                  "converter's output, kept as long as Activity keeps the play, with the "
                  "explanation when one was made. Uses no AI. 404 for no such play. A play from "
                  "before the server kept lines has none. From API level 44."),
      [d](Call& call, const PlayLogInput& in) -> Result<PlayLog> {
        auto v = d.keeper->lines(call.ctx(), in.id, in.all);
        if (!v) return fail(play_err(std::move(v).error()));
        return log_of(*v);
      });

  api.op<ExplainPlayInput, PlayExplained>(
      play_log_op(
          "POST", "/api/history/plays/{id}/explain", "explainPlay",
          "Explain a play from its log lines (admin)", {403, 404, 409},
          "Sends the play's record, the file's format, the kind of device and the play's log "
          "lines to a model, on the acting admin's own key if they have one, else the server's; "
          "addresses become at home or away, tokens and query strings are dropped, paths are cut "
          "to file names and the person's name is left out. The answer is kept with the play, "
          "so it is made once: asking again returns the one kept. A call that fails is a "
          "failure in the reply, not an error. 403 ai-unavailable while the acting admin has no "
          "Why a play stuttered; 404 for no such play; 409 for a play with no log lines. From "
          "API level 44."),
      [d](Call& call, const ExplainPlayInput& in) -> Result<PlayExplained> {
        // Settles who is asking first: the keeper needs the user id and the admin flag for the
        // model call, and a failure here ends the request.
        const AiAsker who = TRY(ai_person(call.ctx()));
        auto e = d.keeper->explain(call.ctx(), in.id, who.user_id, who.admin);
        // A kept explanation and a new one look the same here, so the reply does not tell which it
        // was.
        if (e) return PlayExplained{.explanation = explanation_of(*e)};
        // The errors about the play itself must be picked out before ai_outcome, which is for what
        // went wrong with the AI.
        if (e.error().is(playlog::kErrNoLines)) return fail(problem(409, std::string(kNoLines)));
        if (e.error().is(playlog::kErrNoPlay)) return fail(play_err(std::move(e).error()));
        // Two ways out: a spent limit becomes an AiFailure inside a 200 reply, while AI being
        // switched off comes back as an error that TRY returns as a 403.
        return PlayExplained{.failure = TRY(ai_outcome(e.error()))};
      });
}

}  // namespace vc::api
