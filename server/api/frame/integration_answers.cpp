#include "api/frame/integration_answers.h"

#include <fmt/format.h>

#include "api/frame/problem.h"
#include "apps/app_client.h"
#include "db/errors.h"
#include "integrations/deleter.h"
#include "integrations/service.h"

namespace vc::api {

Error integration_error(const Error& err) {
  if (as_problem(err)) return err;
  if (err.is(integrations::kOff)) return unavailable(err.message());
  using Source = integrations::AppFailure::Source;
  const auto* failure = err.as<integrations::AppFailure>();
  auto said = [](const std::string& text, int status) {
    return text.empty() ? fmt::format("answered {}", status) : text;
  };
  // What an app answered of its own is its doing, not this server's: a
  // server error status among those is a refusal, logged as a warning with
  // the app's words.
  auto answered = [](int status, std::string text) {
    return status >= 500 ? refusal(status, std::move(text)) : problem(status, std::move(text));
  };
  if (integrations::is_refused(err)) {
    const int status =
        failure && failure->status >= 400 && failure->status <= 599 ? failure->status : 403;
    return answered(status, failure && !failure->said.empty() ? failure->said : err.message());
  }
  // An answer that is not the app's API is the app's (or what stands in
  // front of it), never the caller's input.
  if (const std::string app = apps::foreign_app(err); !app.empty())
    return refusal(502, app + " gave an answer that is not its API");
  if (err.is(ErrorKind::Invalid)) return problem(422, err.message());
  if (err.is(integrations::kNotFound) || err.is(db::kNoRows))
    return problem(404, "integration not found");
  if (const auto* reply = err.as<apps::AppError>()) {
    const std::string text = said(reply->message, reply->status);
    return answered(502, reply->app == "Seerr" ? "Seerr said: " + text : "the app said: " + text);
  }
  if (failure) {
    switch (failure->source) {
      case Source::SeerrRefusal:
      case Source::Seerr:
        return answered(502, "Seerr said: " + said(failure->said, failure->status));
      case Source::App:
        return answered(502, "the app said: " + said(failure->said, failure->status));
      case Source::Unreachable:
        return refusal(502, "could not reach the app: " + err.message());
    }
  }
  // An app that is down or slow is its own state, not this server's fault:
  // a warning.
  if (err.is(ErrorKind::Unavailable) || err.is(ErrorKind::Timeout))
    return refusal(502, "could not reach the app: " + err.message());
  return err;
}

}  // namespace vc::api
