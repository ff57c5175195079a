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

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/problem.h"
#include "api/router.h"
#include "api/schema.h"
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
  bool secret = false;      // takes secrets: validation errors never echo values
  int status = 0;           // success status; 0: 200, or 204 for NoBody
  std::vector<int> errors;  // problem statuses worth documenting
  uint64_t max_body = 1u << 20;
  bool hidden = false;  // routed but left out of the document
  std::vector<Check> checks;

  // The facts the router hands the chain.
  RouteFacts facts() const {
    return {.access = access,
            .media = media,
            .cast = cast,
            .offline = offline,
            .streamed = streamed,
            .etag = etag,
            .cross_site = cross_site};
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

// The parts of the document an operation contributes.
struct OperationDoc {
  Operation op;
  json::array parameters;
  std::optional<json::value> request_body;
  json::object responses;
};

struct ApiConfig {
  std::string title = "VellumCast API";
  std::string version;
};

namespace detail {

// Reads a parameter text into a field, reporting failures under loc.
template <class F>
bool param_from_text(std::string_view text, const std::string& loc, bool secret, Issues& issues,
                     F& out) {
  using U = std::remove_cvref_t<F>;
  json::value shown(text);
  if constexpr (json::detail::IsOptional<U>::value) {
    typename U::value_type inner{};
    if (!param_from_text(text, loc, secret, issues, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<U, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (text == "true" || text == "1")
      out = true;
    else if (text == "false" || text == "0")
      out = false;
    else {
      issues.add("expected boolean", loc, &shown, secret);
      return false;
    }
    return true;
  } else if constexpr (std::is_integral_v<U>) {
    auto n = parse_int(text);
    if (!n || !std::in_range<U>(*n)) {
      issues.add("expected integer", loc, &shown, secret);
      return false;
    }
    out = static_cast<U>(*n);
    return true;
  } else if constexpr (std::is_floating_point_v<U>) {
    auto d = parse_double(text);
    if (!d) {
      issues.add("expected number", loc, &shown, secret);
      return false;
    }
    out = static_cast<U>(*d);
    return true;
  } else {
    return decode_checked(shown, loc, secret, issues, out);
  }
}

template <class F>
json::value param_check_value(const F& v) {
  return json::to_value(v);
}

template <class T>
In source_of(std::string_view member) {
  const FieldRule* r = find_rule<T>(member);
  if (r && r->in != In::Default) return r->in;
  return member == "body" ? In::Body : In::Query;
}

template <class T>
std::string wire_name(std::string_view member) {
  const FieldRule* r = find_rule<T>(member);
  if (r && !r->name.empty()) return std::string(r->name);
  return std::string(json_key<T>(member));
}

std::string_view location_prefix(In in);
json::object problem_response_doc(SchemaRegistry& reg, std::string_view description);

// Fills in from the request; false when a problem was written instead.
template <class T>
bool decode_input(Call& call, ResponseWriter& w, T& in) {
  Request& req = call.request();
  Issues issues;
  bool secret_op = call.operation().secret;
  bool body_failed = false;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        if (body_failed) return;
        using F = std::remove_cvref_t<decltype(in.*d.pointer)>;
        In src = source_of<T>(d.name);
        const FieldRule* r = find_rule<T>(d.name);
        bool secret = secret_op || (json_flags<T>(d.name) & json::kSecret);
        std::string name = wire_name<T>(d.name);
        if (src == In::Body) {
          if (req.body_limit() > call.operation().max_body)
            req.set_body_limit(call.operation().max_body);
          auto body = req.body();
          if (!body) {
            Problem p = body.error().is(ErrorKind::TooLarge)
                            ? make_problem(call.ctx(), 413, "request body is too large", {})
                            : make_problem(call.ctx(), 400, "could not read the request body",
                                           {{body.error().message(), "body", {}}});
            write_problem(w, p);
            body_failed = true;
            return;
          }
          if (trim(*body).empty()) {
            if (!json::detail::IsOptional<F>::value && !(r && r->optional))
              issues.add("request body is required", "body", nullptr, true);
            return;
          }
          auto parsed = json::parse(*body);
          if (!parsed) {
            issues.add(parsed.error().message(), "body", nullptr, true);
            return;
          }
          if (!decode_checked(*parsed, "body", secret, issues, in.*d.pointer)) return;
          if (r) check_rule_value(*r, *parsed, "body", secret, issues);
          return;
        }
        std::string loc = std::string(location_prefix(src)) + "." + name;
        std::vector<std::string_view> texts;
        if (src == In::Path) {
          auto v = path_param(req, name);
          if (!v.empty()) texts.push_back(v);
        } else if (src == In::Query) {
          texts = req.query().get_all(name);
        } else {
          texts = req.headers().get_all(name);
        }
        if (texts.empty()) {
          if (src == In::Path || (r && r->required))
            issues.add("required " +
                           std::string(src == In::Path    ? "path"
                                       : src == In::Query ? "query"
                                                          : "header") +
                           " parameter is missing",
                       loc, nullptr, true);
          return;
        }
        bool good;
        if constexpr (json::detail::IsVector<F>::value) {
          good = true;
          (in.*d.pointer).clear();
          for (auto t : texts) {
            for (auto item_text : split(t, ',')) {
              typename F::value_type item{};
              good = param_from_text(item_text, loc, secret, issues, item) && good;
              (in.*d.pointer).push_back(std::move(item));
            }
          }
        } else {
          good = param_from_text(texts.front(), loc, secret, issues, in.*d.pointer);
        }
        if (good && r) check_rule_value(*r, param_check_value(in.*d.pointer), loc, secret, issues);
      });
  if (body_failed) return false;
  if (!issues.items.empty()) {
    write_problem(w, make_problem(call.ctx(), 422, "validation failed", std::move(issues.items)));
    return false;
  }
  return true;
}

template <class T>
void document_input(SchemaRegistry& reg, OperationDoc& doc) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        In src = source_of<T>(d.name);
        const FieldRule* r = find_rule<T>(d.name);
        if (src == In::Body) {
          json::object body;
          body.emplace("required", !json::detail::IsOptional<F>::value && !(r && r->optional));
          json::object content;
          json::object media;
          if constexpr (json::detail::IsOptional<F>::value)
            media.emplace("schema", schema_of<typename F::value_type>(reg));
          else
            media.emplace("schema", schema_of<F>(reg));
          content.emplace("application/json", std::move(media));
          body.emplace("content", std::move(content));
          doc.request_body = json::value(std::move(body));
          return;
        }
        json::object p;
        p.emplace("name", wire_name<T>(d.name));
        p.emplace("in", location_prefix(src));
        json::value s;
        if constexpr (json::detail::IsOptional<F>::value)
          s = schema_of<typename F::value_type>(reg);
        else
          s = schema_of<F>(reg);
        if (r && s.is_object()) apply_rule_to_schema(s.get_object(), *r);
        if (r && !r->doc.empty()) p.emplace("description", r->doc);
        p.emplace("required", src == In::Path || (r && r->required));
        if constexpr (json::detail::IsVector<F>::value) p.emplace("explode", false);
        p.emplace("schema", std::move(s));
        doc.parameters.push_back(std::move(p));
      });
}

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
  template <class In, class Out>
  void op(Operation op, std::function<Result<Out>(Call&, const In&)> fn) {
    if (op.status == 0) op.status = std::is_same_v<Out, NoBody> ? 204 : 200;
    OperationDoc doc{op, {}, std::nullopt, {}};
    detail::document_input<In>(schemas_, doc);
    json::object ok;
    ok.emplace("description", std::string(http::status_text(op.status)));
    if constexpr (!std::is_same_v<Out, NoBody>) {
      json::object content;
      json::object media;
      media.emplace("schema", schema_of<Out>(schemas_));
      content.emplace("application/json", std::move(media));
      ok.emplace("content", std::move(content));
    }
    doc.responses.emplace(std::to_string(op.status), std::move(ok));
    add_error_docs(doc);
    auto shared_op = std::make_shared<const Operation>(op);
    declare(std::move(doc), *shared_op,
            [shared_op, fn = std::move(fn)](Request& req, ResponseWriter& w) {
              enter(req, *shared_op);
              Call call(*shared_op, req);
              if (!run_checks(call, w)) return;
              In in{};
              if (!detail::decode_input(call, w, in)) return;
              Result<Out> out = fn(call, in);
              if (!out) {
                write_error(call, w, out.error());
                return;
              }
              for (const auto& f : call.response_headers()) w.headers().add(f.name, f.value);
              int status = call.status() ? call.status() : shared_op->status;
              if constexpr (std::is_same_v<Out, NoBody>) {
                w.write_header(status);
              } else {
                write_json(w, status, encode_output(*out));
              }
            });
  }

  // Declares an operation that writes its own answer (an event stream, a
  // text document). `response` documents the success response.
  template <class In>
  void raw(Operation op, json::object response,
           std::function<Status(Call&, const In&, ResponseWriter&)> fn) {
    if (op.status == 0) op.status = 200;
    OperationDoc doc{op, {}, std::nullopt, {}};
    detail::document_input<In>(schemas_, doc);
    doc.responses.emplace(std::to_string(op.status), std::move(response));
    add_error_docs(doc);
    auto shared_op = std::make_shared<const Operation>(op);
    declare(std::move(doc), *shared_op,
            [shared_op, fn = std::move(fn)](Request& req, ResponseWriter& w) {
              enter(req, *shared_op);
              Call call(*shared_op, req);
              if (!run_checks(call, w)) return;
              In in{};
              if (!detail::decode_input(call, w, in)) return;
              Status st = fn(call, in, w);
              if (!st && !w.header_written()) write_error(call, w, st.error());
            });
  }

  SchemaRegistry& schemas() { return schemas_; }
  const std::vector<OperationDoc>& operations() const { return docs_; }

  // The OpenAPI 3.1 document.
  json::value openapi() const;
  // The framework's 3.0 form of it (nullable instead of type lists, …).
  json::value openapi30_form() const;

  // Binds the document routes (/api/openapi…, /api/docs, /api/schemas/…)
  // on the router; the ones apps read before signing in are public.
  void bind_documents();

 private:
  // Routes h for op (which the handler keeps alive) and records its document.
  void declare(OperationDoc doc, const Operation& op, Handler h);
  void add_error_docs(OperationDoc& doc);
  static bool run_checks(Call& call, ResponseWriter& w);
  // Records the operation in the request context (for the problem hook).
  static void enter(Request& req, const Operation& op);
  static void write_error(Call& call, ResponseWriter& w, const Error& err);

  Router& router_;
  ApiConfig config_;
  SchemaRegistry schemas_;
  std::vector<OperationDoc> docs_;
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

// `OpenAPI30`: the 3.0 document as the command prints it (no "const",
// members sorted, indented by two spaces).
Result<std::string> open_ap_i30(const Api& api);
// The 3.1 document as the command prints it (indented by two spaces).
std::string open_ap_i31(const Api& api);

}  // namespace vc::api
