// Typed API operations: each is declared once (method, path, id, summary,
// tags, who may call it and its route facts, input record, output record)
// and that declaration drives routing, the middleware chain's decisions,
// decoding and validation, the answer and the OpenAPI document.
//
//   struct GetItemInput {
//     int64_t id = 0;
//     std::optional<int64_t> limit;
//     static constexpr vc::api::FieldRule api_fields[] = {
//         {.member = "id", .in = vc::api::In::Path, .minimum = 1},
//         {.member = "limit", .maximum = 500},
//     };
//   };
//   BOOST_DESCRIBE_STRUCT(GetItemInput, (), (id, limit))
//
//   api.op<GetItemInput, Item>(
//       {.method = "GET", .path = "/api/items/{id}", .id = "getItem",
//        .summary = "One item", .tags = {"items"}, .errors = {404}},
//       [deps](vc::api::Call& call, const GetItemInput& in) -> vc::Result<Item> { … });
//
// An operation answers its output as JSON with the declared status, or an
// error: a Problem is sent as it is, anything else through the problem hook.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/problem.h"
#include "api/frame/router.h"
#include "api/frame/schema.h"
#include "base/json.h"
#include "http/http.h"

namespace vc::api {

// The output of an operation that answers without a body (204 by default).
struct NoBody {};
BOOST_DESCRIBE_STRUCT(NoBody, (), ())
// The input of an operation that takes nothing.
struct NoInput {};
BOOST_DESCRIBE_STRUCT(NoInput, (), ())

class Call;
// A check run before the handler (sign-in, admin rights); an error answers
// the request instead.
using Check = std::function<Status(Call& call)>;

struct Operation {
  std::string method;
  std::string path;
  std::string id;  // lower camel case, unique
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  // Who may call it (RouteFacts): signed-in unless declared otherwise.
  Access access = Access::SignedIn;
  bool media = false;
  bool cast = false;
  bool offline = false;
  bool streamed = false;
  bool etag = false;
  bool cross_site = false;
  bool on_io_thread = false;     // answered at once from memory (RouteFacts)
  bool outlives_client = false;  // carried out although its client leaves (RouteFacts)
  // With on_io_thread: whether the answer to this request is in memory now;
  // when it is not, a worker answers it. Empty: always.
  std::function<bool(const Request&)> io_ready;
  bool secret = false;      // takes secrets: validation errors never echo values
  int status = 0;           // success status; 0: 200, or 204 for NoBody
  std::vector<int> errors;  // problem statuses worth documenting
  uint64_t max_body = 1u << 20;
  bool hidden = false;  // routed but left out of the document
  std::vector<Check> checks;
  // Error responses the operation documents itself (a problem with more
  // members); each replaces the frame's response of the same status.
  json::object (*own_responses)(SchemaRegistry& reg) = nullptr;

  // The facts the router hands the chain.
  RouteFacts facts() const {
    return {.access = access,
            .media = media,
            .cast = cast,
            .offline = offline,
            .streamed = streamed,
            .etag = etag,
            .cross_site = cross_site,
            .on_io_thread = on_io_thread,
            .outlives_client = outlives_client};
  }
};

// What a running operation can reach besides its input.
class Call {
 public:
  Call(const Operation& op, Request& req) : op_(op), req_(req) {}
  const Operation& operation() const { return op_; }
  Request& request() { return req_; }
  const Context& ctx() const { return req_.context(); }
  // Headers added to the answer (success or problem).
  http::Headers& response_headers() { return headers_; }
  // Overrides the declared success status for this answer.
  void set_status(int status) { status_ = status; }
  int status() const { return status_; }

 private:
  const Operation& op_;
  Request& req_;
  http::Headers headers_;
  int status_ = 0;
};

// Writes a problem document with its status.
void write_problem(ResponseWriter& w, const Problem& p, const http::Headers* extra = nullptr);
// Writes a JSON body with the given media type.
void write_json(ResponseWriter& w, int status, const json::value& body,
                std::string_view content_type = "application/json");

// The parts of the document an operation contributes, as they are made.
struct OperationDoc {
  Operation op;
  json::array parameters;
  std::optional<json::value> request_body;
  json::object responses;
};

// An operation as the API keeps it for the document: the operation its
// route runs, and its parts of the document as JSON text, since the
// document is asked for rarely and whole while the server keeps every
// operation's parts for its whole run (as trees they took several times
// the memory of their text).
struct DocumentedOperation {
  std::shared_ptr<const Operation> operation;
  std::string parameters;    // a JSON array; empty when there are none
  std::string request_body;  // empty when there is none
  std::string responses;     // a JSON object
  const Operation& op() const { return *operation; }
};

struct ApiConfig {
  std::string title = "VellumCast API";
  std::string version;
};

namespace detail {

std::string_view location_prefix(In in);
json::object problem_response_doc(SchemaRegistry& reg, std::string_view description);

// Fills in from the request; false when a problem was written instead.
// Defined in api/frame/codec.h, built once per input record (VC_API_INPUT).
template <class T>
bool decode_input(Call& call, ResponseWriter& w, T& in);
// Adds the parameters and the body of an input record to the document.
template <class T>
void document_input(SchemaRegistry& reg, OperationDoc& doc);

}  // namespace detail

// The API framework object: declares operations on the router and holds the
// OpenAPI document.
class Api {
 public:
  Api(Router& router, ApiConfig config);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  Router& router() { return router_; }
  const ApiConfig& config() const { return config_; }

  // Declares a JSON operation.
  // fn: Result<Out>(Call&, const In&).
  template <class In, class Out, class Fn>
  void op(Operation op, Fn fn) {
    static_assert(std::is_invocable_r_v<Result<Out>, Fn&, Call&, const In&>,
                  "an operation's handler takes (Call&, const In&) and returns Result<Out>");
    static_assert(detail::rules_name_members<In>() && detail::rules_name_members<Out>(),
                  "an api_fields rule names a member its record does not describe");
    static_assert(
        json::detail::options_name_members<In>() && json::detail::options_name_members<Out>(),
        "a json_options entry names a member its record does not describe");
    SchemaFn out_schema = nullptr;
    if constexpr (!std::is_same_v<Out, NoBody>) out_schema = &schema_of<Out>;
    declare_operation(std::move(op), std::is_same_v<Out, NoBody> ? 204 : 200,
                      &detail::document_input<In>, out_schema, std::nullopt,
                      [fn = std::move(fn)](Call& call, ResponseWriter& w) {
                        In in{};
                        if (!detail::decode_input(call, w, in)) return;
                        Result<Out> out = fn(call, in);
                        if (!out) {
                          write_error(call, w, out.error());
                          return;
                        }
                        if constexpr (std::is_same_v<Out, NoBody>) {
                          write_output(call, w, nullptr);
                        } else {
                          // Room for about the last answer, so a large
                          // listing is written without growing its text.
                          static std::atomic<size_t> last_size{0};
                          std::string body;
                          body.reserve(last_size.load(std::memory_order_relaxed) * 9 / 8);
                          encode_output_to(body, *out);
                          last_size.store(body.size(), std::memory_order_relaxed);
                          write_output(call, w, &body);
                        }
                      });
  }

  // Declares an operation that writes its own answer (an event stream, a
  // text document). `response` documents the success response.
  // fn: Status(Call&, const In&, ResponseWriter&).
  template <class In, class Fn>
  void raw(Operation op, json::object response, Fn fn) {
    static_assert(std::is_invocable_r_v<Status, Fn&, Call&, const In&, ResponseWriter&>,
                  "a raw operation's handler takes (Call&, const In&, ResponseWriter&) and returns "
                  "Status");
    static_assert(detail::rules_name_members<In>(),
                  "an api_fields rule names a member its record does not describe");
    static_assert(json::detail::options_name_members<In>(),
                  "a json_options entry names a member its record does not describe");
    declare_operation(std::move(op), 200, &detail::document_input<In>, nullptr, std::move(response),
                      [fn = std::move(fn)](Call& call, ResponseWriter& w) {
                        In in{};
                        if (!detail::decode_input(call, w, in)) return;
                        Status st = fn(call, in, w);
                        if (!st && !w.header_written()) write_error(call, w, st.error());
                      });
  }

  SchemaRegistry& schemas() { return schemas_; }
  const std::vector<DocumentedOperation>& operations() const { return docs_; }

  // The OpenAPI 3.1 document.
  json::value openapi() const;
  // The framework's 3.0 form of it (nullable instead of type lists, …).
  json::value openapi30_form() const;

  // Binds the document routes (/api/openapi…, /api/docs, /api/schemas/…)
  // on the router; the ones apps read before signing in are public.
  void bind_documents();

 private:
  using DocumentFn = void (*)(SchemaRegistry&, OperationDoc&);
  using SchemaFn = json::value (*)(SchemaRegistry&);
  using RunFn = std::function<void(Call&, ResponseWriter&)>;
  // The part of op<> and raw<> that does not depend on the records, compiled
  // once: documents the operation (the success response from out_schema, or
  // `response` as given) and routes it to the checks, then to run.
  void declare_operation(Operation op, int default_status, DocumentFn document_input,
                         SchemaFn out_schema, std::optional<json::object> response, RunFn run);
  // Answers a typed operation's success: its headers, status and JSON text
  // (no body when null).
  static void write_output(Call& call, ResponseWriter& w, const std::string* body);
  // Routes h for op (which the handler keeps alive too) and records its
  // document.
  void declare(const OperationDoc& doc, std::shared_ptr<const Operation> op, Handler h);
  void add_error_docs(OperationDoc& doc);
  static bool run_checks(Call& call, ResponseWriter& w);
  // Records the operation in the request context (for the problem hook).
  static void enter(Request& req, const Operation& op);
  static void write_error(Call& call, ResponseWriter& w, const Error& err);

  Router& router_;
  ApiConfig config_;
  SchemaRegistry schemas_;
  std::vector<DocumentedOperation> docs_;
  std::vector<std::string> ids_;
  mutable std::mutex doc_mu_;
  mutable std::optional<std::string> json31_;  // guarded by doc_mu_
};

// Converts a 3.1 document to the 3.0 form: type lists with "null" become
// "nullable", anyOf-with-null collapses, numeric exclusive bounds become
// the boolean form, "examples" becomes "example".
json::value downgrade_to_30(const json::value& doc31);
// Every member "const" becomes a one-element "enum", everywhere.
void const_to_enum(json::value& v);
// Object members sorted by key, recursively (as a generic JSON writer does).
json::value sorted_keys(const json::value& v);
// A JSON document in YAML.
std::string to_yaml(const json::value& v);

// `openapi30`: the 3.0 document as the command prints it (no "const",
// members sorted, indented by two spaces).
Result<std::string> openapi30(const Api& api);
// The 3.1 document as /api/openapi.json serves it and the command prints it.
std::string openapi31(const Api& api);

}  // namespace vc::api
