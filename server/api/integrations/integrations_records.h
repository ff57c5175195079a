// The records of the integration admin routes: the connection list with
// the addresses the apps may reach this server at, a connection with what
// its app says now, and the bodies of create, update, test and the webhook
// set-up. Connections themselves are the service's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "integrations/service.h"

namespace vc::api {

// Describes what the integration admin routes accept and answer as plain aggregates. Each struct
// is followed by a BOOST_DESCRIBE_STRUCT line listing its members, and some carry static tables:
// api_fields for limits and docs, json_options for how a member is treated in JSON. The tables
// name members by string, so adding or renaming a member means changing the struct, its describe
// list and any table entry together. Inputs keep a path id beside a nested body, which the routes
// read as in.id and in.body.
struct IntegrationList {
  std::vector<integrations::Connection> items;
  std::vector<std::string> server_addresses;
  static constexpr FieldRule api_fields[] = {
      {.member = "server_addresses",
       .doc = "Addresses this server could be reached at, offered for the webhook address."}};
};
BOOST_DESCRIBE_STRUCT(IntegrationList, (), (items, server_addresses))

// A connection with its app's root folders, quality profiles and suggested
// mappings, read now.
struct IntegrationDetail {
  int64_t id = 0;
  std::string kind;
  std::string name;
  std::string url;
  std::string api_key_hint;
  apps::PathMap path_map;
  std::vector<integrations::Target> targets;
  integrations::ConnectionStatus status;
  // The get route sets either this or details_error, depending on whether the service could read
  // the app; the fields above are filled in both cases.
  std::optional<integrations::Details> details;
  std::string details_error;
  // Both are left out when empty, so a client sees details or details_error and not a null beside
  // the other.
  static constexpr json::FieldOption json_options[] = {{"details", json::kOmitEmpty},
                                                       {"details_error", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "details", .doc = "Read from the app now; absent when it could not be reached."},
      {.member = "details_error", .doc = "Why the app could not be read now."}};
};
BOOST_DESCRIBE_STRUCT(IntegrationDetail, (),
                      (id, kind, name, url, api_key_hint, path_map, targets, status, details,
                       details_error))

struct CreateIntegrationBody {
  std::string kind;
  // Optional here means the request may leave the field out. fields_of hands an unset optional on
  // as unset, so the service can tell "not given" from an empty string or list.
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<apps::PathMap> path_map;
  std::optional<std::vector<integrations::Target>> targets;
  // Marked secret because it holds the key itself; answers carry api_key_hint instead.
  static constexpr json::FieldOption json_options[] = {{"api_key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "kind",
       .one_of = "radarr|sonarr|seerr",
       .doc = "The app; one Seerr at most, and a Seerr takes no path mappings or targets."},
      {.member = "name", .optional = true, .min_length = 1, .max_length = 64},
      {.member = "url",
       .optional = true,
       .max_length = 512,
       .doc = "The app's address with any URL base."},
      {.member = "api_key", .optional = true, .max_length = 128},
      {.member = "path_map", .optional = true, .max_items = 32},
      {.member = "targets", .optional = true, .max_items = 64}};
};
BOOST_DESCRIBE_STRUCT(CreateIntegrationBody, (), (kind, name, url, api_key, path_map, targets))

struct CreateIntegrationInput {
  CreateIntegrationBody body;
};
BOOST_DESCRIBE_STRUCT(CreateIntegrationInput, (), (body))

struct IntegrationIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection"}};
};
BOOST_DESCRIBE_STRUCT(IntegrationIdInput, (), (id))

struct UpdateIntegrationBody {
  // A partial change: fields left out reach the service unset. There is no kind, so a connection
  // cannot be turned into another app through this body.
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<apps::PathMap> path_map;
  std::optional<std::vector<integrations::Target>> targets;
  static constexpr json::FieldOption json_options[] = {{"api_key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .optional = true, .min_length = 1, .max_length = 64},
      {.member = "url", .optional = true, .max_length = 512},
      {.member = "api_key",
       .optional = true,
       .max_length = 128,
       .doc = "Left out or empty: the saved key, which only the same address keeps."},
      {.member = "path_map", .optional = true, .max_items = 32},
      {.member = "targets", .optional = true, .max_items = 64}};
};
BOOST_DESCRIBE_STRUCT(UpdateIntegrationBody, (), (name, url, api_key, path_map, targets))

struct UpdateIntegrationInput {
  int64_t id = 0;
  UpdateIntegrationBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection"}};
};
BOOST_DESCRIBE_STRUCT(UpdateIntegrationInput, (), (id, body))

struct TestIntegrationBody {
  std::string kind;
  // Required here, unlike in the create body, because even a check with a saved key is made
  // against the address in the request.
  std::string url;
  // Left out and empty mean the same to the test route, which reads it with value_or("").
  std::optional<std::string> api_key;
  // Counts only when the key is empty and the id is above 0. With a key in the request, the id no
  // longer chooses what is checked.
  std::optional<int64_t> id;
  static constexpr json::FieldOption json_options[] = {{"api_key", json::kSecret}};
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "radarr|sonarr|seerr"},
      {.member = "url", .min_length = 1, .max_length = 512},
      {.member = "api_key", .optional = true, .max_length = 128},
      {.member = "id",
       .optional = true,
       .doc = "A saved connection whose key to use when apiKey is left out; only for its own "
              "address."}};
};
BOOST_DESCRIBE_STRUCT(TestIntegrationBody, (), (kind, url, api_key, id))

struct TestIntegrationInput {
  TestIntegrationBody body;
};
BOOST_DESCRIBE_STRUCT(TestIntegrationInput, (), (body))

struct TestResult {
  // A failed check is still a normal answer with ok false; only a missing connection or a key not
  // meant for this address becomes an error status.
  bool ok = false;
  std::string message;  // the app's name and version, or why the check failed
};
BOOST_DESCRIBE_STRUCT(TestResult, (), (ok, message))

struct WebhookConnectBody {
  // Must not be empty. The server_addresses of IntegrationList are the candidates a client can
  // offer for it.
  std::string address;
  static constexpr FieldRule api_fields[] = {
      {.member = "address",
       .min_length = 1,
       .max_length = 512,
       .doc = "This server's address as the app reaches it, such as a LAN address with this "
              "server's port."}};
};
BOOST_DESCRIBE_STRUCT(WebhookConnectBody, (), (address))

struct WebhookConnectInput {
  int64_t id = 0;
  WebhookConnectBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection"}};
};
BOOST_DESCRIBE_STRUCT(WebhookConnectInput, (), (id, body))

struct SeerrUserList {
  // Wrapped in an object rather than answered as a bare array, in the same items shape as
  // IntegrationList.
  std::vector<integrations::SeerrUser> items;
};
BOOST_DESCRIBE_STRUCT(SeerrUserList, (), (items))

}  // namespace vc::api
