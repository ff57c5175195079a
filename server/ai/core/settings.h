// The records of the admin's AI page and a person's own: the server's
// switches, every account's access and share, the monthly limit and its
// cost, and a month's use of a key summed by person and feature. The
// account, limit and use records are what the pages receive, with their
// JSON names here (the API rounds costs to cents and writes times in UTC).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/gateway.h"
#include "ai/keystore/secret.h"
#include "base/json.h"
#include "base/time.h"
#include "db/ai_queries.h"
#include "db/ai_use_reads.h"

namespace vc::ai {

// What may be shown of a saved key (never the key).
struct KeyInfo {
  std::string provider;
  std::string model;
  std::string model_name;
  bool pictures = false;
  bool forms = false;
  std::string last4;
  std::string address;
  Time added_at;
  std::optional<Time> last_used_at;
  std::optional<Time> refused_at;
  std::string refusal;
};
// A feature and the server's switch for it.
struct FeatureSwitch {
  std::string feature;
  bool on = false;
};

// An access to set for one account: none, own or server.
struct PersonAccess {
  int64_t user_id = 0;
  std::string access;
};

// One account as the admin sees it; access after the defaults.
struct PersonView {
  int64_t id = 0;
  std::string name;
  bool admin = false;
  bool limited = false;
  std::string access;
  bool own_key = false;
  std::optional<Share> share;
  static constexpr json::FieldOption json_options[] = {{"admin", 0, "isAdmin"},
                                                       {"share", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PersonView, (), (id, name, admin, limited, access, own_key, share))

// Calls (or, for calls of runs, runs) and tokens of one feature, or of all
// on a total (empty feature); no cost when a model used had no price.
struct UseRow {
  std::string feature;
  int64_t times = 0;
  int64_t tokens = 0;
  std::optional<double> cost;  // US dollars
  static constexpr json::FieldOption json_options[] = {{"feature", json::kOmitEmpty},
                                                       {"cost", json::kOmitEmpty, "costUsd"}};
};
BOOST_DESCRIBE_STRUCT(UseRow, (), (feature, times, tokens, cost))

// One key's use in one month.
struct Use {
  std::string month;  // YYYY-MM
  std::vector<UseRow> features;
  UseRow total;
};
BOOST_DESCRIBE_STRUCT(Use, (), (month, features, total))

// One person's use of the server's key: their runs apart from the rest,
// which counts against their share.
struct PersonUse {
  int64_t id = 0;  // 0: an account since deleted
  std::string name;
  std::optional<UseRow> runs;
  UseRow other;
  std::optional<Share> share;
  std::vector<UseRow> features;
  static constexpr json::FieldOption json_options[] = {{"runs", json::kOmitEmpty},
                                                       {"share", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PersonUse, (), (id, name, runs, other, share, features))

struct ServerUse {
  std::string month;
  std::vector<PersonUse> people;
  UseRow total;
};
BOOST_DESCRIBE_STRUCT(ServerUse, (), (month, people, total))

struct LimitView {
  int64_t monthly_tokens = 0;
  int64_t share_percent = 0;
  std::optional<double> monthly_cost_usd;
  int64_t used_tokens = 0;
  std::optional<double> used_cost_usd;
  std::optional<Time> reached_at;
  Time until;
  static constexpr json::FieldOption json_options[] = {{"monthly_cost_usd", json::kOmitEmpty},
                                                       {"used_cost_usd", json::kOmitEmpty},
                                                       {"reached_at", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LimitView, (),
                      (monthly_tokens, share_percent, monthly_cost_usd, used_tokens, used_cost_usd,
                       reached_at, until))

// The admin's AI page; the same whether AI is on or off.
struct ServerView {
  bool on = false;
  std::optional<Time> turned_on_at;
  std::optional<KeyInfo> key;
  bool own_keys_allowed = false;
  std::vector<FeatureSwitch> features;
  std::vector<PersonView> people;
  LimitView limit;
  ServerUse use;
  int64_t own_keys = 0;
};

struct LimitInput {
  int64_t monthly_tokens = 0;
  int64_t share_percent = 0;
};

// The server's key submitted with turning AI on.
struct KeyInput {
  std::string provider;
  Secret key;
  std::string address;
  std::string model;
};

struct TurnOnInput {
  std::vector<std::string> features;
  std::optional<KeyInput> key;
  bool own_keys_allowed = false;
  std::vector<PersonAccess> people;
  std::optional<LimitInput> limit;
};

// One of a person's own feature switches.
struct Switch {
  std::string feature;
  bool on = false;
};

// A person's own AI page.
struct PersonPage {
  Status status;
  bool own_keys_allowed = false;
  bool server_key = false;
  std::optional<KeyInfo> own;
  std::vector<Switch> switches;
  std::optional<Use> use;
};

// The rows and total of a list of call groups: feature rows by tokens,
// most first, then in the order of kFeatures (others before all); a
// group of a run counts its runs, any other its calls.
std::pair<std::vector<UseRow>, UseRow> summarise(const std::vector<db::AiUseGroup>& groups);
// The limit priced as seven eighths input and one eighth output.
double monthly_cost_usd(const Price& price, int64_t monthly_tokens);
// "YYYY-MM" of t in the local time zone.
std::string month_text(Time t);
// The month named "YYYY-MM" in the local time zone, or none.
std::optional<std::pair<Time, Time>> month_named(std::string_view text);

}  // namespace vc::ai
