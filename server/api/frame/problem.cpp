#include "api/frame/problem.h"

#include "db/queries.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/log.h"
#include "base/text.h"
#include "db/damage.h"
#include "db/errors.h"
#include "db/queries.h"
#include "http/http.h"

namespace vc::api {
namespace {

std::shared_mutex secret_mu;
// The operations that take secrets; later areas add theirs when they
// register. Guarded by secret_mu.
std::set<std::string, std::less<>>& secret_ops() {
  static std::set<std::string, std::less<>> ops{
      "checkMyAIKey",    "saveMyAIKey", "checkServerAIKey",
      "saveServerAIKey", "turnOnAI",    "saveShareSignIn",
  };
  return ops;
}

}  // namespace

json::value Problem::to_json() const {
  json::object o;
  if (!type.empty()) o.emplace("type", type);
  std::string_view t = title.empty() ? http::status_text(status) : std::string_view(title);
  if (!t.empty()) o.emplace("title", t);
  if (status != 0) o.emplace("status", status);
  if (!detail.empty()) o.emplace("detail", detail);
  if (!errors.empty()) {
    json::array a;
    for (const auto& e : errors) {
      json::object item;
      if (!e.message.empty()) item.emplace("message", e.message);
      if (!e.location.empty()) item.emplace("location", e.location);
      if (e.value) item.emplace("value", *e.value);
      a.push_back(std::move(item));
    }
    o.emplace("errors", std::move(a));
  }
  for (const auto& kv : extra) o.insert_or_assign(kv.key(), kv.value());
  return o;
}

std::string problem_type(std::string_view slug) {
  // Appended in place: g++ 12 warns falsely (-Warray-bounds) on the chain of
  // operator+ here once the frame's header is precompiled.
  std::string type(kProblemBase);
  type += "/problems/";
  type += slug;
  return type;
}

Error problem(int status, std::string detail, std::vector<ProblemItem> errors) {
  auto p = std::make_shared<Problem>();
  p->status = status;
  p->detail = detail;
  p->errors = std::move(errors);
  ErrorKind kind = status == 404                   ? ErrorKind::NotFound
                   : status == 409                 ? ErrorKind::Conflict
                   : status == 401                 ? ErrorKind::Unauthenticated
                   : status == 403                 ? ErrorKind::PermissionDenied
                   : status == 429                 ? ErrorKind::Throttled
                   : status == 503                 ? ErrorKind::Unavailable
                   : status >= 400 && status < 500 ? ErrorKind::Invalid
                                                   : ErrorKind::Internal;
  return Error(kind, std::move(detail)).with_detail(std::move(p));
}

Error typed_problem(std::string_view slug, int status, std::string detail) {
  Error e = problem(status, std::move(detail));
  auto p = std::make_shared<Problem>(*as_problem(e));
  p->type = problem_type(slug);
  return std::move(e).with_detail(std::move(p));
}

Error unavailable(std::string_view message) {
  return refusal(503, std::string(message));
}

Error refusal(int status, std::string detail) {
  Error e = problem(status, std::move(detail));
  auto p = std::make_shared<Problem>(*as_problem(e));
  p->refusal = true;
  return std::move(e).with_detail(std::move(p));
}

const Problem* as_problem(const Error& err) {
  return err.as<Problem>();
}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid:
      return 422;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Conflict:
    case ErrorKind::UniqueViolation:
      return 409;
    case ErrorKind::Busy:
      return 503;
    case ErrorKind::Throttled:
      return 429;
    case ErrorKind::Unauthenticated:
      return 401;
    case ErrorKind::PermissionDenied:
      return 403;
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::DiskFull:
      return 507;
    default:
      return 500;
  }
}

void FailureNote::cause(std::string text) const {
  std::lock_guard lock(mu_);
  if (cause_.empty()) cause_ = std::move(text);
}

void FailureNote::logged() const {
  std::lock_guard lock(mu_);
  logged_ = true;
}

void FailureNote::refused() const {
  std::lock_guard lock(mu_);
  refused_ = true;
}

FailureNote::Seen FailureNote::seen() const {
  std::lock_guard lock(mu_);
  return {cause_, logged_, refused_};
}

void note_failure(const Context& ctx, std::string cause) {
  if (const FailureNote* note = ctx.value(kFailureNote)) note->cause(std::move(cause));
}

void note_refusal(const Context& ctx) {
  if (const FailureNote* note = ctx.value(kFailureNote)) note->refused();
}

Problem make_problem(const Context& ctx, int status, std::string message,
                     std::vector<ProblemItem> errors) {
  const RequestFacts* facts = ctx.value(kRequestFacts);
  if (status >= 500 && !errors.empty()) {
    std::string joined;
    for (const auto& e : errors) {
      if (e.message.empty()) continue;
      if (!joined.empty()) joined += "; ";
      joined += e.message;
    }
    log::error("request failed", {{"path", facts ? facts->path : std::string()},
                                  {"err", joined},
                                  {"req_id", facts ? facts->req_id : std::string()}});
    if (const FailureNote* note = ctx.value(kFailureNote)) note->logged();
    errors.clear();
  }
  if (facts && is_secret_operation(facts->operation_id)) {
    for (auto& e : errors) e.value.reset();
  }
  Problem p;
  p.status = status;
  p.detail = std::move(message);
  p.errors = std::move(errors);
  return p;
}

Problem problem_from_error(const Context& ctx, const Error& err) {
  if (const Problem* p = as_problem(err)) return *p;
  if (ctx.done()) {
    // The request's own context ended: its client left or the server is
    // stopping, and what failed failed for that reason. Not a fault: no
    // error line, and a 503 (which a client that left never reads).
    const RequestFacts* facts = ctx.value(kRequestFacts);
    log::debug("request ended", {{"path", facts ? facts->path : std::string()},
                                 {"err", err.message()},
                                 {"cause", ctx.err() ? ctx.err()->message() : std::string()},
                                 {"req_id", facts ? facts->req_id : std::string()}});
    Problem p;
    p.status = 503;
    p.detail = "the request ended before it was answered";
    return p;
  }
  // A full disk keeps its meaning through any wrapping (the SQLite code
  // stays): the person can act on it, where a 500 tells them nothing.
  // Nor is it the server's fault: the request's log line is a warning that
  // carries the write's own error, not an error line.
  if (err.is(ErrorKind::DiskFull) || db::is_disk_full(err)) {
    note_failure(ctx, err.message());
    Problem p = make_problem(ctx, 507, std::string(kDiskFullDetail), {});
    p.refusal = true;
    return p;
  }
  // A damaged database file fails whatever reads its damaged pages, and
  // only a backup mends it: the answer says so, where "unexpected error"
  // told the person nothing. Still a fault, logged as one with the file's
  // name and SQLite's words, which the answer leaves out.
  if (db::is_damaged(err)) {
    return make_problem(ctx, 500, std::string(db::kDamagedSentence), {{err.message(), "", {}}});
  }
  int status = status_for(err.kind());
  // A write still locked out after the pool's busy wait and its one retry
  // is refused as busy however it was wrapped: the client comes back. The
  // lock is held by another program (nothing else of the server's holds a
  // write that long): a warning with the lock's error, not an error line.
  if (db::is_busy(err) || err.is(ErrorKind::Busy)) {
    note_failure(ctx, err.message());
    Problem p = make_problem(ctx, 503, "the server is busy; try again in a moment", {});
    p.refusal = true;
    return p;
  }
  if (status == 503) {
    return make_problem(ctx, 503, "the server is busy; try again in a moment",
                        {{err.message(), "", {}}});
  }
  if (status >= 500) {
    return make_problem(ctx, 500, "unexpected error occurred", {{err.message(), "", {}}});
  }
  Problem p = make_problem(ctx, status, err.message(), {});
  if (auto ra = err.retry_after()) {
    p.extra.emplace("retryAfter", std::chrono::duration_cast<std::chrono::seconds>(*ra).count());
  }
  return p;
}

void mark_secret_operation(std::string_view operation_id) {
  std::unique_lock lock(secret_mu);
  secret_ops().emplace(operation_id);
}

bool is_secret_operation(std::string_view operation_id) {
  if (operation_id.empty()) return false;
  std::shared_lock lock(secret_mu);
  return secret_ops().contains(operation_id);
}

Error not_found(const Error& err, std::string message) {
  if (err.is(db::kNoRows)) return problem(404, std::move(message));
  return err;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
char32_t next_rune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return r;
}

bool unicode_space_or_bom(char32_t r) {
  return r == 0xFEFF || is_unicode_space(r);
}

bool risky_cell(std::string_view cell) {
  if (cell.find_first_of("\t\r\n") != std::string_view::npos) return true;
  size_t i = 0;
  while (i < cell.size()) {
    size_t at = i;
    char32_t r = next_rune(cell, i);
    if (unicode_space_or_bom(r)) continue;
    char c = cell[at];
    return c == '=' || c == '+' || c == '-' || c == '@';
  }
  return false;
}

}  // namespace

std::vector<std::string>& csv_cells(std::vector<std::string>& cells) {
  for (auto& c : cells)
    if (risky_cell(c)) c.insert(c.begin(), '\'');
  return cells;
}

}  // namespace vc::api
