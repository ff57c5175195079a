// A fake model server on 127.0.0.1 that speaks the providers' wire formats,
// for the tests of every AI feature and for trying the server by hand
// (build/bin/vellumcast-fake-ai). Anthropic is served at <base>/anthropic/
// (v1/models: the six catalogue models with their capabilities, one model
// this server does not know and one deprecated one; v1/messages), OpenAI at
// <base>/openai/v1/ (models: the catalogue's, a dated snapshot and models
// that answer nothing; chat/completions) and a household's own model
// server, which takes no key, at <base>/compatible/v1/, and Google at
// <base>/google/v1beta/ (models, paged, with an embedding model and a
// versioned id; models/{id}:generateContent). It checks the
// credential header, records every request, and answers from a script:
//
//   GET /_fake/requests     the recorded requests as a JSON array
//   DELETE /_fake/requests  forgets them
//   PUT /_fake/script       replaces the script (JSON, FakeScript)
//
// An answer whose `when` text is in the request's body is used (first match
// wins); without one, a form made from the request's schema (the first enum
// value, 0, "", false, [], one level of objects) or the text "ok". Test
// support only (target vc_ai_fake).
#pragma once

#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gateway.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/fake_server.h"

namespace vc::ai {

struct FakeUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(FakeUsage, (),
                      (input_tokens, output_tokens, cache_read_tokens, cache_write_tokens))

struct FakeAnswer {
  std::string when;                 // text the request's body holds; empty matches every request
  std::optional<json::value> form;  // answered as the text's JSON
  std::optional<std::string> text;
  int64_t status = 0;               // with body: this status and body as they are
  std::optional<std::string> body;  // raw reply body
  std::string stop;                 // the provider's stop reason; empty: a finished answer
  int64_t delay_ms = 0;
  std::optional<FakeUsage> usage;  // default: 10 in, 5 out
  // A redirect (307) to this address; the request that follows it (it
  // carries "hop=" in its query) gets the answer itself.
  std::string redirect;
  // Kept unanswered until release_held() (or stop): a test acts while the
  // call is certainly in flight.
  bool hold = false;
  // With body: the reply's Retry-After (a throttled provider's "come back
  // then"); empty: none.
  std::string retry_after;
};
BOOST_DESCRIBE_STRUCT(FakeAnswer, (),
                      (when, form, text, status, body, stop, delay_ms, usage, redirect, hold,
                       retry_after))

struct FakeScript {
  std::vector<std::string> refused;    // keys answered 401 (the key echoed in the message)
  std::vector<std::string> no_credit;  // keys answered with a billing error
  std::vector<FakeAnswer> answers;
};
BOOST_DESCRIBE_STRUCT(FakeScript, (), (refused, no_credit, answers))

// One request the fake saw.
struct FakeSeen {
  std::string provider;              // a provider, or "" for another path
  std::string path;                  // as sent, with its query
  std::vector<std::string> headers;  // the header names, as sent
  std::string body;
};
BOOST_DESCRIBE_STRUCT(FakeSeen, (), (provider, path, headers, body))

class FakeModels {
 public:
  // On a port the system chooses; a failure to listen aborts the test.
  FakeModels();
  // On 127.0.0.1:port (0: the system chooses); a port in use is an error.
  static Result<std::unique_ptr<FakeModels>> listen(uint16_t port);
  ~FakeModels();

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // The provider's base address as the provider client takes it.
  std::string anthropic_url() const { return base_url() + "/anthropic/"; }
  std::string openai_url() const { return base_url() + "/openai/v1/"; }
  std::string compatible_url() const { return base_url() + "/compatible/v1"; }
  std::string google_url() const { return base_url() + "/google/v1beta/"; }

  void set_script(FakeScript script);
  vc::Status set_script_json(std::string_view text);
  std::vector<FakeSeen> requests() const;
  // The raw requests as the server saw them (headers with their values).
  std::vector<httpx::FakeRequest> raw_requests() const;
  void clear_requests();
  // Requests waiting on a held answer, and letting them (and any later
  // ones) go on.
  int held() const;
  void release_held();
  void stop();

 private:
  explicit FakeModels(std::unique_ptr<httpx::FakeServer> server);
  void install();
  httpx::FakeReply answer(const httpx::FakeRequest& req);
  httpx::FakeReply anthropic(const httpx::FakeRequest& req, const std::string& path);
  httpx::FakeReply openai(const httpx::FakeRequest& req, std::string_view provider,
                          const std::string& path);
  httpx::FakeReply google(const httpx::FakeRequest& req, const std::string& path);
  FakeScript script() const;

  std::unique_ptr<httpx::FakeServer> server_;
  mutable std::mutex mu_;
  FakeScript script_;           // guarded by mu_
  std::vector<FakeSeen> seen_;  // guarded by mu_
  size_t cleared_ = 0;          // raw requests forgotten; guarded by mu_
  std::condition_variable released_cv_;
  int held_ = 0;           // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The form a schema asks for, filled with plain values.
json::value fill_form(const json::value& schema, int depth = 0);

}  // namespace vc::ai
