// Problem details (RFC 9457): the one shape of every API error. An operation
// either returns a Problem (carried inside a vc::Error, sent as it is) or a
// plain error, which the frame turns into a problem through problem_from_error:
// client-side kinds keep their status and message, a full disk becomes 507
// with a sentence the person can act on, busy and unavailable 503, everything
// else 500 "unexpected error occurred"; the cause of a 5xx is logged, never
// sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::db {
class Queries;
}

namespace vc::api {

// One underlying error of a problem: what failed, where in the request
// ("body.name", "path.id", "query.limit") and the offending value.
struct ProblemItem {
  std::string message;
  std::string location;
  std::optional<json::value> value;
};

struct Problem final : ErrorDetail {
  std::string type;  // empty means "about:blank"
  int status = 500;
  std::string title;  // the reason phrase of status when empty
  std::string detail;
  std::vector<ProblemItem> errors;
  json::object extra;  // further members next to the standard ones
  // An expected refusal of a server error status (a limit reached, a
  // feature turned off): logged as a warning, not as a fault.
  bool refusal = false;
  // What the log line says of a server error when the detail is not a
  // sentence (a code a client reads); never sent.
  std::string cause;

  // The document, members left out when empty.
  json::value to_json() const;
};

// The base address of typed problem URLs; a typed problem's type is
// kProblemBase + "/problems/" + slug.
inline constexpr std::string_view kProblemBase = "https://vellumcast.app";
std::string problem_type(std::string_view slug);

// A plain problem: status and sentence, optional underlying errors.
Error problem(int status, std::string detail, std::vector<ProblemItem> errors = {});
// A server error status that is an expected refusal (a limit reached, a
// feature off), not a fault: the frame logs it as a warning.
Error refusal(int status, std::string detail);
// A typed problem with a /problems/<slug> type.
Error typed_problem(std::string_view slug, int status, std::string detail);
// The problem an error carries, or nullptr.
const Problem* as_problem(const Error& err);

// How a feature's Off form (or a stand-in) answers a server that runs
// without it: the 503 problem whose message names what is missing.
Error unavailable(std::string_view message);

// What a write refused for a full disk answers (507), wherever it was made.
inline constexpr std::string_view kDiskFullDetail =
    "the server's disk is full: free some space on the disk that holds its data folder, then "
    "try again";

// The one mapping from error kinds to HTTP statuses.
int status_for(ErrorKind kind);

// Which operation a request is running and where it came from, as the
// problem hook needs them. The frame puts one in every request's context.
struct RequestFacts {
  std::string req_id;
  std::string path;
  std::string operation_id;
};
inline const ContextKey<RequestFacts> kRequestFacts;

// The frame's account of a request that failed on the server's side, so
// that every 5xx answer makes exactly one error line with its cause: the
// request logger puts one in each request's context and writes the line
// after the answer, unless the problem hook below wrote it already.
class FailureNote {
 public:
  void cause(std::string text) const;  // the first cause noted stays
  void logged() const;
  void refused() const;  // the server error answered is an expected refusal
  struct Seen {
    std::string cause;
    bool logged = false;
    bool refused = false;
  };
  Seen seen() const;

 private:
  mutable std::mutex mu_;
  mutable std::string cause_;     // guarded by mu_
  mutable bool logged_ = false;   // guarded by mu_
  mutable bool refused_ = false;  // guarded by mu_
};
inline const ContextKey<FailureNote> kFailureNote;

// Notes why a request is answered with a server error (a route's own 5xx
// problem or plain answer); the frame logs it once. Without a note in the
// context (a router without the frame) it does nothing.
void note_failure(const Context& ctx, std::string cause);
// Notes that the server error answered is an expected refusal.
void note_refusal(const Context& ctx);

// The problem hook: every problem the frame makes on its own account passes
// here. Server errors are logged once as "request failed" and lose their
// causes; for the secret-bearing operations, values are never echoed.
Problem make_problem(const Context& ctx, int status, std::string message,
                     std::vector<ProblemItem> errors);

// What an operation's error becomes on the wire: a Problem as it is, a plain
// error of a client-facing kind with its status and message, a busy one a
// 503, anything else a 500 "unexpected error occurred" through the hook.
Problem problem_from_error(const Context& ctx, const Error& err);

// Operations whose validation errors never echo submitted values (they take
// secrets). Filled before the first request (frame start-up); read-only after.
void mark_secret_operation(std::string_view operation_id);
bool is_secret_operation(std::string_view operation_id);

// notFound: the database's "no rows" result becomes a 404 problem with the
// given sentence; any other error is returned unchanged.
Error not_found(const Error& err, std::string message);

// Guards text cells of a CSV export against formula injection: risky cells
// get a leading "'". Changes the list in place and returns it.
std::vector<std::string>& csv_cells(std::vector<std::string>& cells);

}  // namespace vc::api
