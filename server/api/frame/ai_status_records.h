// The published descriptions of the person's AI status (getAI, and user.ai
// of getMe and getAuthStatus). The records belong to package ai, which
// knows nothing of the API's rules, so their rules are given here; every
// file that encodes a record holding an ai::Status or ai::StatusKey
// includes this header.
#pragma once

#include "ai/gateway.h"
#include "api/frame/schema.h"

namespace vc::api {

// A file must see this specialization before it first uses ApiFieldsOf<ai::Status>, because C++
// forbids declaring one after the implicit instantiation it would replace. The same holds for the
// three below. Their static constexpr arrays are implicitly inline, so many files can include this
// header without duplicate definitions.
template <>
struct ApiFieldsOf<ai::Status> {
  // The state off is described here, yet ai_status_for returns nothing for it, so a reply filled
  // from that function leaves the status out instead of carrying off.
  static constexpr FieldRule api_fields[] = {
      {.member = "state",
       .doc = "own (their own key, working), failing (their own key, refused by the provider: the "
              "features are off for them until it works), server (the server's key), none (AI is "
              "on and they have no key they may use: offer Add your key), off (AI features are "
              "off on this server), noaccess (an admin turned them off for this person). A plain "
              "string: treat one you don't know as off."},
      {.member = "key",
       .doc = "The key in use for the person, in states own, failing and server. Absent "
              "otherwise."},
      {.member = "features",
       .doc = "Every feature, whether the person has it and why not. Leave out the entry point of "
              "a feature that isn't available, and of one you don't know."},
      {.member = "share",
       .doc = "While the person uses the server's key: how much of their monthly share is used. "
              "Absent on their own key, which has no share."},
      {.member = "admin",
       .doc = "The name of the admin who manages AI on this server, for words such as that name "
              "followed by \"hasn't shared the server's key with you\". Absent when there is none "
              "to name."}};
};

template <>
struct ApiFieldsOf<ai::StatusKey> {
  // Designated initializers must keep FieldRule's declaration order, so one_of goes between member
  // and doc. whose is the one field here with a listed set of values, and a new value has to be
  // added to that list. It follows the state: own and failing go with the person's own key, server
  // with the server's.
  static constexpr FieldRule api_fields[] = {
      {.member = "whose",
       .one_of = "own|server",
       .doc = "own: the person's own key; server: the server's key."},
      {.member = "provider",
       .doc = "anthropic, openai, google or compatible (another address an admin set). A plain "
              "string."},
      {.member = "provider_name", .doc = "The provider as pages show it."},
      {.member = "model", .doc = "The provider's name for the model."},
      {.member = "model_name", .doc = "The model as pages show it."},
      {.member = "pictures",
       .doc = "The model reads pictures. Without, questions while watching are answered from the "
              "subtitles alone, and say so."}};
};

template <>
struct ApiFieldsOf<ai::FeatureStatus> {
  // available and until are separate answers. With the server's key used up, a feature has
  // available true and until set, and a question to it comes back with the failure reason limit. A
  // page that tests available alone therefore still shows the entry point, as the doc asks.
  static constexpr FieldRule api_fields[] = {
      {.member = "feature",
       .doc = "match (Fix matches, admins), explain (Why a play stuttered, admins), ask (Ask the "
              "library), recap (Recap), scene (questions while watching) or tonight (Tonight). A "
              "plain string: skip one you don't know."},
      {.member = "available", .doc = "The person has it: show its entry point."},
      {.member = "reason",
       .doc = "Why it isn't available: off (AI is off for the server), feature-off (an admin "
              "turned this feature off), no-access (an admin gave this person no AI features), "
              "admin-only, turned-off (the person turned it off; Tonight starts so, and Home "
              "offers to turn it on), no-key, own-keys-off (their own key only, and own keys are "
              "turned off), key-refused, unsupported (the model in use can't do it). A plain "
              "string."},
      {.member = "until",
       .doc = "Set while the server's key or the person's share of it is used up: available stays "
              "true, and a question answers with failure limit until this time."}};
};

template <>
struct ApiFieldsOf<ai::Share> {
  // The rule itself sets only the lower bound; the upper bound of 100 is told in the doc text
  // alone. A share at 100 means a pause and not a loss of access: the features stay available
  // until the time in until.
  static constexpr FieldRule api_fields[] = {
      {.member = "used_percent",
       .minimum = 0,
       .doc = "How much of their monthly share is used, 0 to 100. At 100 the features pause for "
              "them until until."},
      {.member = "until", .doc = "When the month turns and the share starts again."}};
};

}  // namespace vc::api
