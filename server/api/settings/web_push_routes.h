// The Web Push routes: the server's public key, and the browsers in which
// the signed-in person has new-episode notifications on.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::webpush {
// A declaration is enough for the reference below; code that calls it includes webpush/notices.h.
class Subscriptions;
}

namespace vc::api {

// Copying this copies only the reference. The handlers keep such copies, so the subscriptions must
// live as long as the routes do.
struct WebPushDeps {
  // The server's notices, or WebPushOff, whose every call answers 503.
  webpush::Subscriptions& push;
};

struct WebPushKey {
  std::string public_key;
  static constexpr FieldRule api_fields[] = {
      {.member = "public_key",
       .doc = "The server's VAPID public key, base64url: what a browser passes to "
              "PushManager.subscribe as its applicationServerKey."}};
};
BOOST_DESCRIBE_STRUCT(WebPushKey, (), (public_key))

struct WebPushKeys {
  // An uncompressed P-256 key is 65 bytes, 87 characters of unpadded base64url, which fits in 120;
  // a 16-byte auth secret takes 22 of its 40. The rules bound only the length: add() has
  // webpush::parse_key check the content.
  std::string p256dh;
  std::string auth;
  static constexpr FieldRule api_fields[] = {{.member = "p256dh", .max_length = 120},
                                             {.member = "auth", .max_length = 40}};
};
BOOST_DESCRIBE_STRUCT(WebPushKeys, (), (p256dh, auth))

struct NewWebPushSubscription {
  // Only the length is checked here. The form of the address and where it leads are checked in
  // add().
  std::string endpoint;
  // Declared because a browser's own JSON of a subscription carries it, so a client can send that
  // on as it is.
  std::optional<int64_t> expiration_time;
  WebPushKeys keys;
  // Missing, empty and all-blank labels come to the same: the device name is used.
  std::optional<std::string> label;
  static constexpr FieldRule api_fields[] = {
      {.member = "endpoint", .max_length = 2048, .doc = "The push service's address."},
      {.member = "expiration_time", .doc = "As the browser gives it; not used."},
      {.member = "keys", .doc = "The subscription's keys, as the browser gives them."},
      {.member = "label",
       .max_length = 60,
       .doc = "The browser's name; without one it is named from its User-Agent."}};
};
BOOST_DESCRIBE_STRUCT(NewWebPushSubscription, (), (endpoint, expiration_time, keys, label))

struct AddWebPushInput {
  // Read only when the label leaves nothing to show.
  std::string user_agent;
  NewWebPushSubscription body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"}};
};
BOOST_DESCRIBE_STRUCT(AddWebPushInput, (), (user_agent, body))

struct WebPushSubscription {
  // The row's public_id, which is also what the DELETE route takes.
  std::string id;
  std::string label;
  // Only the host is told; the full endpoint isn't given back.
  std::string push_service;
  // Worked out for each request from the session hashes, so the same row can be true for one
  // browser and false for another.
  bool current = false;
  Time created_at;
  std::optional<Time> last_used_at;
  static constexpr json::FieldOption json_options[] = {{"last_used_at", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "push_service", .doc = "The host name of the browser's push service."},
      {.member = "current", .doc = "True for the browser that asked."},
      {.member = "last_used_at", .doc = "The last notice its push service took."}};
};
BOOST_DESCRIBE_STRUCT(WebPushSubscription, (),
                      (id, label, push_service, current, created_at, last_used_at))

struct WebPushSubscriptionList {
  // The route keeps the order in which the rows come and doesn't sort them itself.
  std::vector<WebPushSubscription> subscriptions;
  static constexpr FieldRule api_fields[] = {{.member = "subscriptions", .doc = "Newest first."}};
};
BOOST_DESCRIBE_STRUCT(WebPushSubscriptionList, (), (subscriptions))

struct RemoveWebPushInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 40, .doc = "The subscription's id."}};
};
BOOST_DESCRIBE_STRUCT(RemoveWebPushInput, (), (id))

}  // namespace vc::api
