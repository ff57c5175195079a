/*
 * Registers API operations with the router and describes them in an OpenAPI 3.1 document at the
 * same time. A declaration collects the input, output and error descriptions, stores them as JSON
 * text, and installs a handler that records request facts, runs the checks and then the operation;
 * failures leave as problem documents. The full document is assembled from the stored texts on
 * demand, and the 3.0 form is made by rewriting the 3.1 tree. Only the cached 3.1 text is guarded
 * by the mutex, so operations have to be declared before requests are served.
 */
#include "api/frame/operation.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "api/frame/codec.h"
#include "api/frame/docs_page.h"

// The input codec of operations that take nothing, built once for every route file.
VC_API_INPUT(vc::api::NoInput)

namespace vc::api {

// The extra headers are added first, so the problem's own Content-Type replaces any they carry.
// Content-Length is dropped because a value set earlier would describe a different body. Passing
// null for extra adds nothing.
void write_problem(ResponseWriter& w, const Problem& p, const http::Headers* extra) {
  if (extra)
    for (const auto& f : *extra) w.headers().add(f.name, f.value);
  w.headers().set("Content-Type", "application/problem+json");
  w.headers().remove("Content-Length");
  w.write_header(p.status);
  (void)w.write(json::serialize(p.to_json()));
}

void write_json(ResponseWriter& w, int status, const json::value& body,
                std::string_view content_type) {
  // Headers must be complete before write_header, which sends or fixes them.
  w.headers().set("Content-Type", content_type);
  w.write_header(status);
  (void)w.write(json::serialize(body));
}

namespace detail {

// Gives the first part of an error location, such as "path" in "path.id". Any value without a case
// of its own is reported as "query".
std::string_view location_prefix(In in) {
  switch (in) {
    case In::Path:
      return "path";
    case In::Header:
      return "header";
    case In::Body:
      return "body";
    default:
      return "query";
  }
}

}  // namespace detail

namespace {

// Written by hand, so it has to be kept in step with what Problem::to_json produces. The problem
// itself admits further members, while the entries under "errors" do not.
json::value error_model_schema() {
  // Returns an object rather than a finished value, so callers can still add a format or a default
  // before storing it.
  auto str = [](std::string_view desc) {
    json::object o;
    o.emplace("type", "string");
    o.emplace("description", desc);
    return o;
  };
  json::object item_props;
  item_props.emplace("message", str("What is wrong"));
  item_props.emplace("location", str("Where in the request, such as body.name or path.id"));
  // A schema without a type accepts any JSON value, which fits an offending value of unknown kind.
  json::object any;
  any.emplace("description", "The offending value");
  item_props.emplace("value", std::move(any));
  json::object item;
  item.emplace("type", "object");
  item.emplace("additionalProperties", false);
  item.emplace("properties", std::move(item_props));

  json::object props;
  json::object type = str("A URI naming the kind of problem");
  type.emplace("format", "uri");
  type.emplace("default", "about:blank");
  props.emplace("type", std::move(type));
  props.emplace("title", str("The reason phrase of the status"));
  json::object status;
  status.emplace("type", "integer");
  status.emplace("format", "int64");
  status.emplace("description", "The HTTP status");
  props.emplace("status", std::move(status));
  props.emplace("detail", str("A sentence about this occurrence"));
  json::object instance = str("A URI naming this occurrence");
  instance.emplace("format", "uri");
  props.emplace("instance", std::move(instance));
  json::object errors;
  errors.emplace("type", "array");
  errors.emplace("items", std::move(item));
  errors.emplace("description", "The underlying errors");
  props.emplace("errors", std::move(errors));
  json::object o;
  o.emplace("type", "object");
  o.emplace("additionalProperties", true);
  o.emplace("properties", std::move(props));
  return o;
}

}  // namespace

namespace detail {

json::object problem_response_doc(SchemaRegistry& reg, std::string_view description) {
  // The first call registers the shared schema and later ones only refer to it, so it is stored
  // once however many error responses there are.
  if (!reg.contains("ErrorModel")) {
    reg.reserve("ErrorModel", "api::ErrorModel");
    reg.set("ErrorModel", error_model_schema());
  }
  json::object schema;
  schema.emplace("$ref", schema_ref("ErrorModel"));
  json::object media;
  media.emplace("schema", std::move(schema));
  json::object content;
  content.emplace("application/problem+json", std::move(media));
  json::object r;
  r.emplace("description", description);
  r.emplace("content", std::move(content));
  return r;
}

}  // namespace detail

namespace {

constexpr std::string_view kCookieScheme = "sessionCookie";
constexpr std::string_view kBearerScheme = "bearerAuth";

// Two objects with one scheme each mean that either credential will do; one object holding both
// would demand the two together. The empty arrays say that no scopes are required.
json::value signed_in_security() {
  json::array a;
  for (std::string_view scheme : {kCookieScheme, kBearerScheme}) {
    json::object one;
    one.emplace(scheme, json::array());
    a.push_back(std::move(one));
  }
  return a;
}

json::object security_schemes() {
  json::object cookie;
  cookie.emplace("type", "apiKey");
  cookie.emplace("in", "cookie");
  cookie.emplace("name", "vellumcast_session");
  cookie.emplace("description", "The session cookie that signing in sets");
  json::object bearer;
  bearer.emplace("type", "http");
  bearer.emplace("scheme", "bearer");
  bearer.emplace("description", "A session token sent as Authorization: Bearer");
  json::object schemes;
  // These keys must equal the names used in signed_in_security, or the references there point
  // nowhere.
  schemes.emplace(kCookieScheme, std::move(cookie));
  schemes.emplace(kBearerScheme, std::move(bearer));
  return schemes;
}

}  // namespace

Api::Api(Router& router, ApiConfig config) : router_(router), config_(std::move(config)) {}

void Api::add_error_docs(OperationDoc& doc) {
  std::vector<int> statuses = doc.op.errors;
  // An operation that takes input can always fail validation, so 422 is documented without being
  // declared.
  if (!doc.parameters.empty() || doc.request_body) statuses.push_back(422);
  std::sort(statuses.begin(), statuses.end());
  // unique removes only neighbouring duplicates, hence the sort before it: errors {422, 404} plus
  // the added 422 become {404, 422}.
  statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
  for (int s : statuses)
    doc.responses.emplace(std::to_string(s),
                          detail::problem_response_doc(schemas_, http::status_text(s)));
  // emplace keeps an entry that is already there, so a success response documented under the same
  // status is not overwritten. The operation's own responses are assigned afterwards and do
  // replace what was generated.
  doc.responses.emplace("default", detail::problem_response_doc(schemas_, "Error"));
  if (doc.op.own_responses)
    for (auto& [status, response] : doc.op.own_responses(schemas_))
      doc.responses[status] = std::move(response);
}

// Settles the status, collects the documentation, and then installs the handler. document_input
// and out_schema may register schemas on the way, so they run here, at declaration, and not per
// request.
void Api::declare_operation(Operation op, int default_status, DocumentFn document_input,
                            SchemaFn out_schema, std::optional<json::object> response, RunFn run) {
  // Must come first: the status is the key of the documented success response and also what
  // write_output sends when the call sets none.
  if (op.status == 0) op.status = default_status;
  OperationDoc doc{op, {}, std::nullopt, {}};
  document_input(schemas_, doc);
  // A ready-made response is taken as it is, and out_schema is then not consulted.
  if (response) {
    doc.responses.emplace(std::to_string(op.status), std::move(*response));
  } else {
    json::object ok;
    ok.emplace("description", std::string(http::status_text(op.status)));
    // Without an output schema the response has a description but no content, as suits a 204.
    if (out_schema) {
      json::object content;
      json::object media;
      media.emplace("schema", out_schema(schemas_));
      content.emplace("application/json", std::move(media));
      ok.emplace("content", std::move(content));
    }
    doc.responses.emplace(std::to_string(op.status), std::move(ok));
  }
  add_error_docs(doc);
  // One immutable copy is shared by the handler and the stored documentation, so neither depends
  // on the caller's object.
  auto shared_op = std::make_shared<const Operation>(std::move(op));
  declare(doc, shared_op, [shared_op, run = std::move(run)](Request& req, ResponseWriter& w) {
    // The facts go into the context first, so that the checks and the operation can find them.
    // When run_checks returns false the answer has already been written, and running on would
    // write a second one.
    enter(req, *shared_op);
    Call call(*shared_op, req);
    if (!run_checks(call, w)) return;
    run(call, w);
  });
}

void Api::write_output(Call& call, ResponseWriter& w, const std::string* body) {
  for (const auto& f : call.response_headers()) w.headers().add(f.name, f.value);
  // A status of 0 on the call means that none was chosen; the declared one is used then.
  int status = call.status() ? call.status() : call.operation().status;
  // A null body sends headers and status only, whereas an empty string still counts as a body and
  // gets the JSON content type.
  if (body) {
    w.headers().set("Content-Type", "application/json");
    w.write_header(status);
    (void)w.write(*body);
  } else {
    w.write_header(status);
  }
}

void Api::declare(const OperationDoc& doc, std::shared_ptr<const Operation> shared, Handler h) {
  const Operation& op = *shared;
  // OpenAPI requires operation ids to be unique. A missing or repeated one ends the process at
  // declaration, before the route is installed.
  if (op.id.empty() || std::find(ids_.begin(), ids_.end(), op.id) != ids_.end()) {
    std::fprintf(stderr, "api: operation id %s is empty or declared twice\n", op.id.c_str());
    std::abort();
  }
  ids_.push_back(op.id);
  if (op.secret) mark_secret_operation(op.id);
  // The router receives a plain pointer to the operation. It stays valid because docs_ takes over
  // the shared pointer just below and keeps the object alive.
  router_.handle(op.method, op.path, op.facts(), std::move(h), &op);
  // Parts are kept as text, with "" standing for an absent one; openapi tests for that before
  // parsing them back.
  docs_.push_back({.operation = std::move(shared),
                   .parameters = doc.parameters.empty() ? "" : json::serialize(doc.parameters),
                   .request_body = doc.request_body ? json::serialize(*doc.request_body) : "",
                   .responses = json::serialize(doc.responses)});
  std::lock_guard lock(doc_mu_);
  // Dropped only after the new entry is in docs_, so the next reader builds a document that
  // includes it.
  json31_.reset();
}

void Api::enter(Request& req, const Operation& op) {
  // Filled through a mutable pointer and stored as a pointer to const, so later readers share one
  // fixed record.
  auto facts = std::make_shared<RequestFacts>();
  facts->req_id = std::string(http::request_id(req.context()));
  facts->path = req.path();
  facts->operation_id = op.id;
  req.set_context(
      req.context().with_value(kRequestFacts, std::shared_ptr<const RequestFacts>(facts)));
}

// Runs the checks in declared order and stops at the first failure, so a later check may rely on
// what an earlier one established.
bool Api::run_checks(Call& call, ResponseWriter& w) {
  for (const auto& check : call.operation().checks) {
    Status st = check(call);
    if (!st) {
      write_error(call, w, st.error());
      return false;
    }
  }
  return true;
}

// Turns an error into the one answer of the request. Only statuses from 500 up are noted as
// failures, with the internal cause where there is one and the public detail otherwise.
void Api::write_error(Call& call, ResponseWriter& w, const Error& err) {
  Problem p = problem_from_error(call.ctx(), err);
  if (p.status >= 500) note_failure(call.ctx(), p.cause.empty() ? p.detail : p.cause);
  if (p.status >= 500 && p.refusal) note_refusal(call.ctx());
  if (p.status == 429 || p.status == 503) {
    // Throttled and busy answers always tell when to come back.
    Duration wait = err.retry_after().value_or(std::chrono::seconds(1));
    // Retry-After is given in whole seconds and is rounded up, since rounding down would call the
    // client back too early: 1.5 s becomes 2. A wait of zero or less becomes 1.
    auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    call.response_headers().set("Retry-After", std::to_string(std::max<int64_t>(secs, 1)));
  }
  // Comes last because Retry-After was just stored among the call's headers, which are sent from
  // here.
  write_problem(w, p, &call.response_headers());
}

// Builds a new tree on each call from the stored texts. Hidden operations are left out of it but
// remain routed.
json::value Api::openapi() const {
  json::object doc;
  doc.emplace("openapi", "3.1.0");
  json::object info;
  info.emplace("title", config_.title);
  info.emplace("version", config_.version);
  doc.emplace("info", std::move(info));
  json::object paths;
  for (const auto& d : docs_) {
    const Operation& op = d.op();
    if (op.hidden) continue;
    json::object o;
    o.emplace("operationId", op.id);
    if (!op.summary.empty()) o.emplace("summary", op.summary);
    if (!op.description.empty()) o.emplace("description", op.description);
    if (!op.tags.empty()) {
      json::array tags;
      for (const auto& t : op.tags) tags.push_back(json::value(t));
      o.emplace("tags", std::move(tags));
    }
    if (!d.parameters.empty()) o.emplace("parameters", own_text(d.parameters));
    if (!d.request_body.empty()) o.emplace("requestBody", own_text(d.request_body));
    o.emplace("responses", own_text(d.responses));
    // Public operations need no credential; the rest take the session
    // cookie or a bearer token.
    o.emplace("security", op.access == Access::Public ? json::array() : signed_in_security());
    if (op.access == Access::Admin) o.emplace("x-admin", true);
    // OpenAPI spells method keys in lower case, so "GET" is stored as "get".
    std::string method = to_lower_ascii(op.method);
    // Operations on the same path share one path item; GET and PUT on one path become two members
    // of the same object.
    auto it = paths.find(op.path);
    if (it == paths.end()) it = paths.emplace(op.path, json::object()).first;
    it->value().get_object().emplace(method, std::move(o));
  }
  doc.emplace("paths", std::move(paths));
  json::object schemas;
  for (const auto& [name, text] : schemas_.texts()) schemas.emplace(name, own_text(text));
  json::object components;
  components.emplace("schemas", std::move(schemas));
  components.emplace("securitySchemes", security_schemes());
  doc.emplace("components", std::move(components));
  return doc;
}

namespace {

// Keywords whose value maps names to schemas: those keys are names, never
// keywords.
bool names_schemas(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "definitions" ||
         key == "$defs" || key == "schemas";
}

// The type of each component schema that names one, by its reference.
using SchemaTypes = std::map<std::string, json::value, std::less<>>;

// Lets downgrade look up what a reference points to: a schema ErrorModel of type object is stored
// as "#/components/schemas/ErrorModel" with "object". Schemas without a single string type are
// skipped, and a document without components gives an empty map.
SchemaTypes schema_types(const json::value& doc) {
  SchemaTypes out;
  const auto* c = doc.is_object() ? doc.get_object().if_contains("components") : nullptr;
  const auto* s = c && c->is_object() ? c->get_object().if_contains("schemas") : nullptr;
  if (!s || !s->is_object()) return out;
  for (const auto& [name, schema] : s->get_object()) {
    if (!schema.is_object()) continue;
    const auto* t = schema.get_object().if_contains("type");
    if (t && t->is_string()) out.emplace("#/components/schemas/" + std::string(name), *t);
  }
  return out;
}

// Rewrites one schema in place and then its children. When names is set, the keys of this object
// are chosen names: a property called "type" or "const" must not be taken for a keyword, so only
// the values are visited.
void downgrade(json::value& v, const SchemaTypes& types, bool names = false) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) downgrade(e, types);
    return;
  }
  if (!v.is_object()) return;
  json::object& o = v.get_object();
  if (names) {
    for (auto& kv : o) downgrade(kv.value(), types);
    return;
  }
  // const: X → enum: [X]; 3.0 has no const.
  if (auto* c = o.if_contains("const")) {
    // Copied out before the erase, because c points into the object being changed.
    json::value only = *c;
    o.erase("const");
    o.insert_or_assign("enum", json::array{std::move(only)});
  }
  // type: ["string", "null"] → type: "string", nullable: true
  if (auto* t = o.if_contains("type"); t && t->is_array()) {
    json::array rest;
    bool nullable = false;
    for (const auto& e : t->get_array()) {
      if (e.is_string() && e.get_string() == "null")
        nullable = true;
      else
        rest.push_back(e);
    }
    // One remaining type becomes a plain string. A type of ["null"] alone leaves nothing, so the
    // keyword goes and only nullable remains.
    if (rest.size() == 1)
      o.insert_or_assign("type", rest[0]);
    else if (rest.empty())
      o.erase("type");
    else
      o.insert_or_assign("type", std::move(rest));
    if (nullable) o.insert_or_assign("nullable", true);
  }
  // anyOf: [X, {type: null}] → X with nullable
  if (auto* any = o.if_contains("anyOf"); any && any->is_array()) {
    json::array rest;
    bool nullable = false;
    for (const auto& e : any->get_array()) {
      // Only a bare {"type": "null"} counts as the null branch; one with further members is kept
      // like any other.
      if (e.is_object() && e.get_object().size() == 1 && e.get_object().contains("type") &&
          e.get_object().at("type") == json::value("null"))
        nullable = true;
      else
        rest.push_back(e);
    }
    // Version 3.0 ignores keywords beside a $ref, so the remaining schema is wrapped in allOf. For
    // a reference to ErrorModel and null, the result has type "object", allOf with the reference,
    // and nullable true.
    if (nullable && rest.size() == 1) {
      o.erase("anyOf");
      // 3.0 reads nullable only beside a type: the one the schema names.
      const json::value* type = nullptr;
      if (rest[0].is_object()) {
        const json::object& x = rest[0].get_object();
        type = x.if_contains("type");
        if (const auto* ref = x.if_contains("$ref"); !type && ref && ref->is_string())
          if (auto it = types.find(std::string_view(ref->get_string())); it != types.end())
            type = &it->second;
      }
      // A type already present on the outer schema is kept. If none can be found, nullable is
      // still set below.
      if (type && type->is_string() && !o.contains("type")) o.insert_or_assign("type", *type);
      o.insert_or_assign("allOf", json::array{rest[0]});
      o.insert_or_assign("nullable", true);
    } else if (nullable) {
      o.insert_or_assign("anyOf", std::move(rest));
      o.insert_or_assign("nullable", true);
    }
  }
  // In 3.1 the exclusive bound is itself the number, in 3.0 a flag beside the plain bound:
  // exclusiveMinimum 5 becomes minimum 5 with exclusiveMinimum true. The number is copied before
  // its slot is overwritten. A bound that is already boolean is left alone.
  for (std::string_view bound : {"exclusiveMinimum", "exclusiveMaximum"}) {
    if (auto* b = o.if_contains(bound); b && b->is_number()) {
      json::value n = *b;
      o.insert_or_assign(bound, true);
      o.insert_or_assign(bound == "exclusiveMinimum" ? "minimum" : "maximum", n);
    }
  }
  // Keeps the first of a list, so ["a", "b"] becomes example "a"; an empty list just disappears.
  // An "examples" that is an object rather than an array stays as it is.
  if (auto* ex = o.if_contains("examples"); ex && ex->is_array()) {
    if (!ex->get_array().empty()) o.insert_or_assign("example", ex->get_array()[0]);
    o.erase("examples");
  }
  // The children come last, so schemas just moved under allOf or anyOf are rewritten too.
  for (auto& kv : o) downgrade(kv.value(), types, names_schemas(kv.key()));
}

void yaml_emit(YAML::Emitter& out, const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out << YAML::Null;
      break;
    case boost::json::kind::bool_:
      out << v.get_bool();
      break;
    case boost::json::kind::int64:
      out << v.get_int64();
      break;
    case boost::json::kind::uint64:
      out << v.get_uint64();
      break;
    case boost::json::kind::double_:
      out << v.get_double();
      break;
    case boost::json::kind::string:
      // Strings are always quoted, as plain text such as true, null or 3.10 would be read back as
      // another type.
      out << YAML::DoubleQuoted << std::string(v.get_string());
      break;
    case boost::json::kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.get_array()) yaml_emit(out, e);
      out << YAML::EndSeq;
      break;
    case boost::json::kind::object:
      out << YAML::BeginMap;
      for (const auto& kv : v.get_object()) {
        out << YAML::Key << std::string(kv.key()) << YAML::Value;
        yaml_emit(out, kv.value());
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

json::value downgrade_to_30(const json::value& doc31) {
  json::value v = doc31;
  if (v.is_object()) {
    // The version must change along with the content. The two members removed next exist only from
    // 3.1 on.
    v.get_object().insert_or_assign("openapi", "3.0.3");
    v.get_object().erase("jsonSchemaDialect");
    v.get_object().erase("webhooks");
  }
  // The types come from the untouched 3.1 document, so the lookup does not depend on how far the
  // rewriting of the copy has got.
  downgrade(v, schema_types(doc31));
  return v;
}

json::value Api::openapi30_form() const {
  return downgrade_to_30(openapi());
}

void const_to_enum(json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) const_to_enum(e);
    return;
  }
  if (!v.is_object()) return;
  json::object& o = v.get_object();
  if (auto* c = o.if_contains("const")) {
    json::array one{*c};
    o.erase("const");
    o.insert_or_assign("enum", std::move(one));
  }
  for (auto& kv : o) const_to_enum(kv.value());
}

// Boost.JSON writes members in insertion order, so inserting them sorted yields sorted text. Array
// elements keep their places, since their order carries meaning. The order is by bytes, which puts
// "10" before "9".
json::value sorted_keys(const json::value& v) {
  if (v.is_array()) {
    json::array a;
    for (const auto& e : v.get_array()) a.push_back(sorted_keys(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const json::value*>> members;
  // Points into v rather than copying the values, so v must stay unchanged until the loop below is
  // done.
  for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (const auto& [k, e] : members) o.emplace(k, sorted_keys(*e));
  return o;
}

std::string to_yaml(const json::value& v) {
  YAML::Emitter out;
  yaml_emit(out, v);
  std::string s = out.c_str();
  // Ends the text with a line break, which the emitter does not add after the last node.
  s.push_back('\n');
  return s;
}

Result<std::string> openapi30(const Api& api) {
  // Through text and back, as the document is served, so that the command
  // prints exactly what a reader of the 3.0 route would parse.
  std::string text = json::serialize(api.openapi30_form());
  auto tree = TRY_WRAP(json::parse(text), "openapi 3.0");
  const_to_enum(tree);
  // Sorting makes the order of object members independent of the order of declarations, so two
  // printouts can be compared line by line.
  return json::serialize_indented(sorted_keys(tree), 2);
}

std::string openapi31(const Api& api) {
  return json::serialize(api.openapi());
}

// The handlers keep a pointer to this object, so it must live as long as the router may call them.
void Api::bind_documents() {
  auto serve_text = [](ResponseWriter& w, std::string_view type, const std::string& body) {
    w.headers().set("Content-Type", type);
    w.write_header(200);
    (void)w.write(body);
  };
  auto doc31 = [this]() {
    std::lock_guard lock(doc_mu_);
    // Built under the lock, so requests arriving together build it once. openapi runs inside it
    // and therefore must not lock doc_mu_ itself.
    if (!json31_) json31_ = openapi31(*this);
    // Returns a copy, so sending happens outside the lock and a later reset cannot take the text
    // away meanwhile.
    return *json31_;
  };
  Handler json31 = [serve_text, doc31](Request&, ResponseWriter& w) {
    serve_text(w, "application/openapi+json", doc31());
  };
  // The documents the docs page and code generators read are public; the
  // other forms are for signed-in tools.
  const RouteFacts open{.access = Access::Public};
  const RouteFacts closed{};
  router_.handle("GET", "/api/openapi", closed, json31);
  router_.handle("GET", "/api/openapi.json", open, json31);
  // Only the 3.1 JSON text is cached; the YAML and 3.0 forms are built anew for each request.
  router_.handle("GET", "/api/openapi.yaml", open, [this, serve_text](Request&, ResponseWriter& w) {
    serve_text(w, "application/openapi+yaml", to_yaml(openapi()));
  });
  router_.handle("GET", "/api/openapi-3.0.json", closed,
                 [this, serve_text](Request&, ResponseWriter& w) {
                   serve_text(w, "application/openapi+json", json::serialize(openapi30_form()));
                 });
  router_.handle("GET", "/api/openapi-3.0.yaml", closed,
                 [this, serve_text](Request&, ResponseWriter& w) {
                   serve_text(w, "application/openapi+yaml", to_yaml(openapi30_form()));
                 });
  // The page gets the address of the JSON document, so that route has to be open whenever this one
  // is.
  router_.handle("GET", "/api/docs", open, [this, serve_text](Request&, ResponseWriter& w) {
    serve_text(w, "text/html; charset=utf-8", docs_page(config_.title, "/api/openapi.json"));
  });
  router_.handle("GET", "/api/schemas/{schema}", open,
                 [this, serve_text](Request& req, ResponseWriter& w) {
                   std::string name(path_param(req, "schema"));
                   // Accepts both spellings: "ErrorModel.json" loses its five-character ending and
                   // finds the same schema as "ErrorModel".
                   if (name.ends_with(".json")) name.resize(name.size() - 5);
                   const std::string* s = schemas_.text(name);
                   if (!s) {
                     write_problem(w, make_problem(req.context(), 404, "schema not found", {}));
                     return;
                   }
                   serve_text(w, "application/json", *s);
                 });
}

}  // namespace vc::api
