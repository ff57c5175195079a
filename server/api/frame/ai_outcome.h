// How AI features answer: who asks (the signed-in person, admin only where
// admin work is allowed), and an AI failure as either the 403 problem of a
// feature the person cannot use or a failure record inside a 200 answer.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "ai/gateway.h"
#include "api/frame/ai_status_records.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::api {

// Why an AI call made nothing, for pages to show.
using AiFailure = ai::Failure;

template <>
struct ApiFieldsOf<ai::Failure> {
  static constexpr FieldRule api_fields[] = {
      {.member = "reason",
       .doc = "Why: limit (the month's AI use is spent), key (the key was refused), provider (the "
              "provider failed or declined) or another word."},
      {.member = "until", .doc = "When it may work again, when known."},
      {.member = "detail", .doc = "A sentence for people."}};
};

struct AiAsker {
  int64_t user_id = 0;
  bool admin = false;  // an admin, and admin work is allowed from here
};

// The signed-in person; the sign-in error when there is none.
Result<AiAsker> ai_person(const Context& ctx);

// The 403 problem "ai-unavailable" with the reason's words.
Error ai_unavailable(const ai::Error& e);

// An AI failure as the answer's failure record; a reason that makes the
// feature unavailable fails with ai_unavailable, and an error that is no AI
// failure is returned unchanged.
Result<AiFailure> ai_outcome(const Error& err);

}  // namespace vc::api
