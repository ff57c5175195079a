// The records of the AI settings pages: a person's own (/api/me/ai) and the
// admin's (/api/settings/ai, /api/users/{id}/ai). Keys are written and
// never read back: a key member is secret, and replies carry last4 only.
// An account, the limit and a month's use are the AI core's own records
// (ai/core/settings.h), with the API's rules here.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/core/settings.h"
#include "ai/provider/catalogue.h"
#include "api/frame/ai_status_records.h"
#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::api {

// A saved key as the AI core shows it, with the provider's name and
// whether it works.
struct AIKey : ai::KeyInfo {
  std::string provider_name;
  // Says working or refused; while it is refused, refused_at and refusal tell when and why.
  std::string state;
  // Both the API's and the AI core's key rule reach a derived record; it
  // names its own.
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  // Members listed here are left out of the reply when empty, so a client must read a missing one
  // as empty. last4 isn't listed: for an address that takes no key it is still sent, as an empty
  // text.
  static constexpr json::FieldOption json_options[] = {{"address", json::kOmitEmpty},
                                                       {"last_used_at", json::kOmitEmpty},
                                                       {"refused_at", json::kOmitEmpty},
                                                       {"refusal", json::kOmitEmpty}};
  // Rules find their member by its name in a string, inherited members included, so renaming one
  // means changing it here, in the options above and in the describe list below.
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .doc = "anthropic, openai, google or compatible."},
      {.member = "last4",
       .doc = "All that is ever shown of the key again; empty for an address that takes no key."},
      {.member = "state", .one_of = "working|refused"},
      {.member = "refusal", .doc = "refused or no-credit, while refused."}};
};
// Names the members inherited from ai::KeyInfo together with the two added here. Code that walks
// the described members doesn't see one that is missing from this list.
BOOST_DESCRIBE_STRUCT(AIKey, (ai::KeyInfo),
                      (provider, provider_name, model, model_name, pictures, forms, last4, address,
                       added_at, last_used_at, state, refused_at, refusal))

struct AIMySwitch {
  std::string feature;
  bool on = false;
  std::string sends;
  std::string not_sent;
  // An empty not_sent is left out, while sends is sent even when empty.
  static constexpr json::FieldOption json_options[] = {{"not_sent", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "sends", .doc = "What the feature sends to the provider, to follow \"Sends\"."},
      {.member = "not_sent", .doc = "What it never sends, to follow \"Never\"."}};
};
BOOST_DESCRIBE_STRUCT(AIMySwitch, (), (feature, on, sends, not_sent))

template <>
struct ApiFieldsOf<ai::UseRow> {
  // The rules for a record of the AI core are given from outside, in a specialisation, so the
  // core's type needn't know the API's. It has to be declared before anything uses the rules of
  // that type, which is why it stands in this header. The same goes for the specialisations
  // further down.
  static constexpr FieldRule api_fields[] = {
      {.member = "times", .doc = "Calls made; for Find matches runs, the runs."},
      {.member = "cost",
       .doc = "US dollars, rounded to cents; absent when a model used has no listed price."}};
};

// Joins the person's AI status with what their settings page needs. key and own_key are different
// records: the first is the core's StatusKey, the second the person's saved key. own_key may be
// present while own_keys_allowed is false, because a key is kept when own keys are turned off, so
// its presence alone doesn't mean it is used.
struct MyAI {
  std::string state;
  std::optional<ai::StatusKey> key;
  std::vector<ai::FeatureStatus> features;
  std::optional<ai::Share> share;
  std::string admin;
  bool own_keys_allowed = false;
  bool server_key = false;
  std::optional<AIKey> own_key;
  std::vector<AIMySwitch> switches;
  std::optional<ai::Use> use;
  // The two flags and the two lists aren't here, so a client gets false or an empty list for them,
  // never a missing member.
  static constexpr json::FieldOption json_options[] = {{"key", json::kOmitEmpty},
                                                       {"share", json::kOmitEmpty},
                                                       {"admin", json::kOmitEmpty},
                                                       {"own_key", json::kOmitEmpty},
                                                       {"use", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .doc = "As getAI gives it."},
      {.member = "own_keys_allowed", .doc = "The person may add a key of their own."},
      {.member = "server_key",
       .doc = "An admin lets this person use the server's key, and there is one."},
      {.member = "own_key",
       .doc = "Their own key (never the key itself); stored, and unused, while own keys are off."},
      {.member = "switches",
       .doc = "Their own switch for each feature they could have; empty while AI is off for them."},
      {.member = "use", .doc = "This month's use of their own key, by feature."}};
};
BOOST_DESCRIBE_STRUCT(MyAI, (),
                      (state, key, features, share, admin, own_keys_allowed, server_key, own_key,
                       switches, use))

// A model a key can use, as the provider's catalogue lists it (without its
// price).
struct AIModel : ai::Model {
  // Named again for the same reason as in AIKey: the type derives from a record of the core.
  static constexpr json::KeyCase json_keys = json::KeyCase::LowerCamel;
  static constexpr json::FieldOption json_options[] = {{"note", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {{.member = "id", .doc = "Send it back as model."}};
};
// A member of ai::Model reaches the reply only by being named here, and that is what keeps the
// price out.
BOOST_DESCRIBE_STRUCT(AIModel, (ai::Model), (id, name, suggested, pictures, forms, note))

struct AIModelList {
  std::vector<AIModel> models;
};
BOOST_DESCRIBE_STRUCT(AIModelList, (), (models))

struct AIKeyCheck {
  // A refused key or a silent address is an ordinary reply with ok false. problem is then a fixed
  // word for the client to act on, and detail the sentence to show.
  bool ok = false;
  std::string provider;
  std::string provider_name;
  std::string problem;
  std::string detail;
  std::vector<AIModel> models;
  static constexpr json::FieldOption json_options[] = {{"problem", json::kOmitEmpty},
                                                       {"detail", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "problem", .doc = "refused, no-credit, unreachable or other, when not ok."},
      {.member = "detail", .doc = "A sentence for people; never holds the key."},
      {.member = "models", .doc = "The models the key can use; empty when not ok."}};
};
BOOST_DESCRIBE_STRUCT(AIKeyCheck, (), (ok, provider, provider_name, problem, detail, models))

struct AIKeyBody {
  std::string provider;
  std::string key;
  // Marks the member as secret for the codec. Every body that carries a key needs this option, and
  // a new one must repeat it.
  static constexpr json::FieldOption json_options[] = {{"key", json::kSecret}};
  // A person's own key can't be for a compatible address; only the admin's bodies accept that
  // provider. A key of 7 characters is refused and one of 8 accepted, up to 512.
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "anthropic|openai|google"},
      {.member = "key", .min_length = 8, .max_length = 512}};
};
BOOST_DESCRIBE_STRUCT(AIKeyBody, (), (provider, key))

struct SaveMyAIKeyBody {
  std::string provider;
  std::string key;
  // Required here but not in AIKeyBody, because the check is what tells which models the key can
  // use.
  std::string model;
  static constexpr json::FieldOption json_options[] = {{"key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "anthropic|openai|google"},
      {.member = "key", .min_length = 8, .max_length = 512},
      {.member = "model", .min_length = 1, .max_length = 128}};
};
BOOST_DESCRIBE_STRUCT(SaveMyAIKeyBody, (), (provider, key, model))

struct AIModelBody {
  std::string model;
  static constexpr FieldRule api_fields[] = {
      {.member = "model", .min_length = 1, .max_length = 128}};
};
BOOST_DESCRIBE_STRUCT(AIModelBody, (), (model))

struct UpdateMyAIBody {
  // A partial change: a map with only recap set to false turns recap off and leaves the other
  // switches alone.
  std::map<std::string, bool> switches;
  static constexpr FieldRule api_fields[] = {
      {.member = "switches",
       .doc = "From feature to on (true) or off (false); features left out stay as they are."}};
};
BOOST_DESCRIBE_STRUCT(UpdateMyAIBody, (), (switches))

// ---- the admin's page ----------------------------------------------------

struct AIFeatureSwitch {
  std::string feature;
  bool on = false;
  // Follows from the feature itself through ai::admin_only, so it is shown but can't be changed:
  // no body in this header carries it.
  bool admins = false;
  std::string sends;
  std::string not_sent;
  static constexpr FieldRule api_fields[] = {
      {.member = "admins", .doc = "For admins only: match and explain."}};
};
BOOST_DESCRIBE_STRUCT(AIFeatureSwitch, (), (feature, on, admins, sends, not_sent))

template <>
struct ApiFieldsOf<ai::PersonView> {
  // The values of access are repeated in AIAccessBody and UserAIAccessBody; a new one has to be
  // added to all three.
  static constexpr FieldRule api_fields[] = {
      {.member = "limited",
       .doc = "An admin has limited what the person can watch; such accounts start with no AI "
              "features."},
      {.member = "access", .one_of = "none|own|server"},
      {.member = "own_key",
       .doc = "The person uses a key of their own, all that an admin learns of it."}};
};

template <>
struct ApiFieldsOf<ai::LimitView> {
  // Because 0 means no limit, a client mustn't read it as a limit that is used up.
  static constexpr FieldRule api_fields[] = {
      {.member = "monthly_tokens", .doc = "0 is no limit."},
      {.member = "until", .doc = "When the month turns and the count starts again."}};
};

template <>
struct ApiFieldsOf<ai::PersonUse> {
  // The two are kept apart because only one counts: with 40,000 tokens in runs and 10,000 in
  // other, 10,000 count against the person's share.
  static constexpr FieldRule api_fields[] = {
      {.member = "runs", .doc = "Find matches runs, which don't count against a share."},
      {.member = "other", .doc = "Everything else, which counts against their share."}};
};

// What stays stored when AI is turned off. The two numbers have different sources: own_keys comes
// with the core's view, recaps from a count in the database.
struct AIKept {
  int64_t own_keys = 0;
  int64_t recaps = 0;
};
BOOST_DESCRIBE_STRUCT(AIKept, (), (own_keys, recaps))

struct ServerAI {
  bool on = false;
  std::optional<Time> turned_on_at;
  std::optional<AIKey> key;
  bool own_keys_allowed = false;
  std::vector<AIFeatureSwitch> features;
  std::vector<ai::PersonView> people;
  // limit, use and kept aren't optional, so the page gets them while AI is off too.
  ai::LimitView limit;
  ai::ServerUse use;
  AIKept kept;
  int64_t unmatched_files = 0;
  // Only the time and the key may be missing from the reply. A missing key means that the server
  // has none.
  static constexpr json::FieldOption json_options[] = {{"turned_on_at", json::kOmitEmpty},
                                                       {"key", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "on",
       .doc = "AI features are on for this server; off is how every server starts."},
      {.member = "key", .doc = "The server's key, never the key itself."},
      {.member = "unmatched_files",
       .doc = "Files waiting on the libraries' Unmatched pages, for which Find matches can propose "
              "a match."}};
};
BOOST_DESCRIBE_STRUCT(ServerAI, (),
                      (on, turned_on_at, key, own_keys_allowed, features, people, limit, use, kept,
                       unmatched_files))

struct ServerAIKeyBody {
  std::string provider;
  std::string key;
  std::string address;
  static constexpr json::FieldOption json_options[] = {{"key", json::kSecret}};
  // key is optional and has no minimum length, unlike in a person's own body, since a compatible
  // address may take no key at all.
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "anthropic|openai|google|compatible"},
      {.member = "key", .optional = true, .max_length = 512},
      {.member = "address",
       .optional = true,
       .max_length = 512,
       .doc = "For compatible only: the address of a model the admin runs, with its port."}};
};
BOOST_DESCRIBE_STRUCT(ServerAIKeyBody, (), (provider, key, address))

struct ServerAIKeyWithModel {
  std::string provider;
  std::string key;
  std::string address;
  // The one member more than in ServerAIKeyBody. The admin checks a key first, picks from the
  // models in that reply, and sends the chosen id back here. TurnOnAIBody takes the same record.
  std::string model;
  static constexpr json::FieldOption json_options[] = {{"key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "provider", .one_of = "anthropic|openai|google|compatible"},
      {.member = "key", .optional = true, .max_length = 512},
      {.member = "address", .optional = true, .max_length = 512},
      {.member = "model", .min_length = 1, .max_length = 128}};
};
BOOST_DESCRIBE_STRUCT(ServerAIKeyWithModel, (), (provider, key, address, model))

struct AILimitBody {
  int64_t monthly_tokens = 0;
  int64_t share_percent = 0;
  // 0 tokens is allowed and means no limit, but a share runs from 1 to 100, so 0 and 101 are both
  // refused. Neither member is optional, so a limit is replaced as a pair.
  static constexpr FieldRule api_fields[] = {
      {.member = "monthly_tokens", .minimum = 0},
      {.member = "share_percent", .minimum = 1, .maximum = 100}};
};
BOOST_DESCRIBE_STRUCT(AILimitBody, (), (monthly_tokens, share_percent))

struct AIAccessBody {
  int64_t user_id = 0;
  std::string access;
  static constexpr FieldRule api_fields[] = {{.member = "access", .one_of = "none|own|server"}};
};
BOOST_DESCRIBE_STRUCT(AIAccessBody, (), (user_id, access))

struct TurnOnAIBody {
  // A list of names, not a map as in UpdateServerAIBody, and leaving a feature out differs too:
  // here it starts off, there it stays as it was.
  std::vector<std::string> features;
  std::optional<ServerAIKeyWithModel> key;
  // Left out, it stays false, so people can add their own keys only when the body says so.
  bool own_keys_allowed = false;
  std::optional<std::vector<AIAccessBody>> people;
  std::optional<AILimitBody> limit;
  static constexpr FieldRule api_fields[] = {
      {.member = "features", .doc = "The features to turn on; the others start off."},
      {.member = "key",
       .optional = true,
       .doc = "Checked first, saved only if everything else is; absent means no server key."},
      {.member = "own_keys_allowed", .optional = true},
      {.member = "people",
       .optional = true,
       .doc = "People left out start as low as makes sense: admins on server, accounts with "
              "limits on none, everyone else on own."},
      {.member = "limit",
       .optional = true,
       .doc = "Absent means 5,000,000 tokens a month and 20 percent a person."}};
};
BOOST_DESCRIBE_STRUCT(TurnOnAIBody, (), (features, key, own_keys_allowed, people, limit))

struct UpdateServerAIBody {
  std::optional<std::map<std::string, bool>> features;
  // Optional so that an absent value differs from false, which turns own keys off.
  std::optional<bool> own_keys_allowed;
  std::optional<AILimitBody> limit;
  static constexpr FieldRule api_fields[] = {
      {.member = "features",
       .optional = true,
       .doc = "From feature to on or off; features left out stay as they are."},
      {.member = "own_keys_allowed", .optional = true},
      {.member = "limit", .optional = true}};
};
BOOST_DESCRIBE_STRUCT(UpdateServerAIBody, (), (features, own_keys_allowed, limit))

struct ServerAIUseInput {
  std::string month;
  static constexpr FieldRule api_fields[] = {
      {.member = "month", .in = In::Query, .doc = "YYYY-MM; absent means this month."}};
};
BOOST_DESCRIBE_STRUCT(ServerAIUseInput, (), (month))

struct UserAIInput {
  int64_t id = 0;
  // The member must have the same name as the {id} placeholder in the operation's path.
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(UserAIInput, (), (id))

struct UserAIAccessBody {
  // No user id here, since the path names the account. AIAccessBody carries one because it is an
  // entry in a list of people.
  std::string access;
  static constexpr FieldRule api_fields[] = {{.member = "access", .one_of = "none|own|server"}};
};
BOOST_DESCRIBE_STRUCT(UserAIAccessBody, (), (access))

struct SetUserAIInput {
  // Filled from two places: id from the path, body from the request's body.
  int64_t id = 0;
  UserAIAccessBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(SetUserAIInput, (), (id, body))

// ---- operation inputs: each body is the member body --------------------

struct UpdateMyAIInput {
  // Here and in the inputs below, the limits on the values stand with the body's own type, so the
  // wrapper needs no rules.
  UpdateMyAIBody body;
};
BOOST_DESCRIBE_STRUCT(UpdateMyAIInput, (), (body))

struct CheckMyAIKeyInput {
  AIKeyBody body;
};
BOOST_DESCRIBE_STRUCT(CheckMyAIKeyInput, (), (body))

struct SaveMyAIKeyInput {
  SaveMyAIKeyBody body;
};
BOOST_DESCRIBE_STRUCT(SaveMyAIKeyInput, (), (body))

struct SetAIKeyModelInput {
  AIModelBody body;
};
BOOST_DESCRIBE_STRUCT(SetAIKeyModelInput, (), (body))

struct TurnOnAIInput {
  TurnOnAIBody body;
};
BOOST_DESCRIBE_STRUCT(TurnOnAIInput, (), (body))

struct UpdateServerAIInput {
  UpdateServerAIBody body;
};
BOOST_DESCRIBE_STRUCT(UpdateServerAIInput, (), (body))

struct CheckServerAIKeyInput {
  // Takes the body without a model, while saving, below, takes the one with it.
  ServerAIKeyBody body;
};
BOOST_DESCRIBE_STRUCT(CheckServerAIKeyInput, (), (body))

struct SaveServerAIKeyInput {
  ServerAIKeyWithModel body;
};
BOOST_DESCRIBE_STRUCT(SaveServerAIKeyInput, (), (body))

}  // namespace vc::api
