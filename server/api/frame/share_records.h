// The records of the share sign-in routes and of a share folder's state in
// the folder check and the library folder views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/frame/library_records.h"
#include "api/frame/schema.h"

namespace vc::api {

// One kept sign-in.
struct ShareSignIn {
  std::string host;
  std::string user;
  std::vector<LibraryRef> libraries;
  // The kept password has no member here, so a reply built from this record can't carry it. host,
  // user and libraries are written even when empty; problem and message are left out when there is
  // nothing to report.
  std::string problem;
  std::string message;
  static constexpr json::FieldOption json_options[] = {{"problem", json::kOmitEmpty},
                                                       {"message", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "host", .doc = "The computer or NAS, as typed in its \\\\computer\\share paths."},
      {.member = "user",
       .doc = "The user the server signs in as. The password is never sent back."},
      {.member = "libraries", .doc = "The libraries with a folder on this computer."},
      {.member = "problem",
       .doc = "Why one of its shares couldn't be read the last time it was tried, as "
              "ShareState.problem."},
      {.member = "message", .doc = "The problem in words."}};
};
// Only the members named here are described for the codec. A new field has to be added to this
// list as well, and a renamed one also in the name strings of json_options and api_fields.
BOOST_DESCRIBE_STRUCT(ShareSignIn, (), (host, user, libraries, problem, message))

struct ShareSignIns {
  // Written even when false, so a client can tell a server that isn't running as a service from
  // one that merely has an empty sign_ins list.
  bool service = false;
  std::string account;
  std::vector<ShareSignIn> sign_ins;
  static constexpr json::FieldOption json_options[] = {{"account", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "service",
       .doc = "The server runs as a Windows service, the only time it keeps sign-ins for network "
              "shares."},
      {.member = "account",
       .doc = "The Windows account the service runs as (NT SERVICE\\VellumCast)."}};
};
BOOST_DESCRIBE_STRUCT(ShareSignIns, (), (service, account, sign_ins))

struct ShareSignInResult {
  bool ok = false;
  // Optional because a refused sign-in has no record to show. ok and message aren't in
  // json_options, so a failed try still answers with false and a sentence.
  std::optional<ShareSignIn> sign_in;
  std::string problem;
  std::string message;
  static constexpr json::FieldOption json_options[] = {{"sign_in", json::kOmitEmpty},
                                                       {"problem", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "ok",
       .doc = "The computer took the sign-in, and the server keeps it for every share on that "
              "computer."},
      {.member = "sign_in", .doc = "The kept sign-in; present when ok."},
      {.member = "problem",
       .doc = "Why it wasn't taken, as ShareState.problem: refused, offline, no-share, conflict "
              "or other."},
      {.member = "message", .doc = "What happened, in words."}};
};
BOOST_DESCRIBE_STRUCT(ShareSignInResult, (), (ok, sign_in, problem, message))

struct SaveShareSignInBody {
  std::string path;
  std::string user;
  std::string password;
  // The secret mark belongs to this one member. A further credential added to the body needs its
  // own entry here.
  static constexpr json::FieldOption json_options[] = {{"password", json::kSecret}};
  // The lengths are only a coarse check: \\a has the 3 characters asked of path yet names no
  // share, so the path's form has to be judged by whoever uses it. Designated initialisers must
  // keep FieldRule's declaration order, or this won't compile.
  static constexpr FieldRule api_fields[] = {
      {.member = "path",
       .min_length = 3,
       .doc = "A \\\\computer\\share path on the computer to sign in to: the server tries the "
              "sign-in on it."},
      {.member = "user", .min_length = 1, .max_length = 256, .doc = "A user that computer knows."},
      {.member = "password",
       .min_length = 1,
       .max_length = 256,
       .doc = "Kept encrypted for the server's Windows account; never sent back or logged."}};
};
BOOST_DESCRIBE_STRUCT(SaveShareSignInBody, (), (path, user, password))

struct SaveShareSignInInput {
  // Carries no rules of its own; the limits on the three values are those of SaveShareSignInBody.
  SaveShareSignInBody body;
};
BOOST_DESCRIBE_STRUCT(SaveShareSignInInput, (), (body))

struct ShareHostInput {
  std::string host;
  static constexpr FieldRule api_fields[] = {
      {.member = "host", .in = In::Path, .doc = "The computer, as its sign-in names it."}};
};
BOOST_DESCRIBE_STRUCT(ShareHostInput, (), (host))

// A folder the service account can't read, in the local status reply.
struct LocalFolder {
  std::string path;
  bool write = false;
  // write appears in the reply only when true, so a reader must take a missing key as false.
  static constexpr json::FieldOption json_options[] = {{"write", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LocalFolder, (), (path, write))

}  // namespace vc::api
