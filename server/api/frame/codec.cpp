// The record-independent loops of the record codecs: compiled once, driven
// by each record's member table (members_of, params_of in codec.h), and the
// codecs of the field types most records share.
#include "api/frame/codec.h"

#include <algorithm>

namespace vc::api::detail {

namespace {

// Joins each member's compile-time facts with its rule and option, giving one codec per spec in
// the same order; build_params relies on that. The results keep pointers into facts.rules and
// views of the names, so those tables must outlive them.
std::vector<MemberCodec> make_members(std::span<const MemberSpec> specs, const RecordFacts& facts) {
  std::vector<MemberCodec> out;
  out.reserve(specs.size());
  for (const MemberSpec& s : specs) {
    // The first entry naming the member counts, as in base/json.h.
    const FieldRule* rule = nullptr;
    for (const FieldRule& r : facts.rules) {
      if (r.member == s.name) {
        rule = &r;
        break;
      }
    }
    const json::FieldOption* opt = nullptr;
    for (const json::FieldOption& o : facts.options) {
      if (o.member == s.name) {
        opt = &o;
        break;
      }
    }
    // A key set in the option wins over the record's key case: ChangePasswordBody's new_password
    // becomes "new", while a member without such an option has its C++ name converted.
    std::string key = opt && !opt->key.empty()
                          ? std::string(opt->key)
                          : json::detail::apply_key_case(facts.key_case, s.name);
    // The quoted key and its colon are made once here, such as "new": with its quotes, so
    // write_record only appends them.
    std::string key_text;
    json::serialize_string_to(key_text, key);
    key_text.push_back(':');
    out.push_back(MemberCodec{s.name, std::move(key), rule, opt ? opt->flags : 0u, s.optional, s.at,
                              s.decode, s.schema, s.encode, s.is_empty, s.write,
                              std::move(key_text), false});
  }
  // Needs a second pass because all keys must be known first. The count includes the member
  // itself, so only a result above 1 means that another member has the same key.
  for (MemberCodec& m : out)
    m.shares_key = std::count_if(out.begin(), out.end(),
                                 [&](const MemberCodec& o) { return o.key == m.key; }) > 1;
  return out;
}

}  // namespace

const std::vector<MemberCodec>& build_members(std::span<const MemberSpec> specs,
                                              const RecordFacts& facts) {
  // Allocates on each call and is never freed, so callers must keep the reference; members_of
  // holds it in a function-local static.
  return *new std::vector<MemberCodec>(make_members(specs, facts));
}

const std::vector<ParamCodec>& build_params(std::span<const ParamSpec> specs,
                                            const RecordFacts& facts) {
  std::vector<MemberSpec> members;
  members.reserve(specs.size());
  for (const ParamSpec& p : specs) members.push_back(p.member);
  std::vector<MemberCodec> built = make_members(members, facts);
  auto* out = new std::vector<ParamCodec>;
  out->reserve(specs.size());
  // built[i] belongs to specs[i] because make_members keeps the order and skips nothing.
  for (size_t i = 0; i < specs.size(); ++i)
    out->push_back(ParamCodec{std::move(built[i]), specs[i].list, specs[i].from_texts,
                              specs[i].check_value, specs[i].value_schema});
  return *out;
}

json::value record_ref(SchemaRegistry& reg, std::string_view raw_type_name,
                       json::object (*schema)(SchemaRegistry& reg)) {
  TypeName tn = split_type_name(raw_type_name);
  std::string name = schema_name(tn.package, tn.name);
  // The name is reserved before the schema is built. A record that contains itself then finds its
  // name taken and gets just the reference, instead of recursing without end.
  if (reg.reserve(name, tn.package + "::" + tn.name)) reg.set(name, schema(reg));
  json::object o;
  o.emplace("$ref", schema_ref(name));
  return o;
}

bool decode_list(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                 void* list, void* (*append)(void* list), DecodeFn decode) {
  // null counts as an empty list; decode_checked has already cleared the target.
  if (v.is_null()) return true;
  if (!v.is_array()) {
    issues.add("expected array", loc, &v, secret);
    return false;
  }
  bool good = true;
  size_t i = 0;
  // decode stands left of && so that later items are still decoded, and their problems reported,
  // after one has failed. A failed item still leaves its element in the list. Each element pointer
  // is used before the next append, which may move the elements.
  for (const auto& e : v.get_array())
    good = decode(e, loc + "[" + std::to_string(i++) + "]", secret, issues, append(list)) && good;
  return good;
}

json::value encode_record(const void* record, const std::vector<MemberCodec>& members) {
  // MemberCodec::at is shared with decoding and takes a mutable pointer; the record is only read
  // here.
  void* r = const_cast<void*>(record);
  json::object o;
  for (const MemberCodec& m : members) {
    const void* field = m.at(r);
    if (m.is_empty && m.is_empty(field)) continue;
    // emplace does not replace an existing key, so of two members sharing a key the first
    // non-empty one is kept. write_record has to give the same result.
    o.emplace(m.key, m.encode(field));
  }
  // Secret members go the way answers always dropped them: erased after the
  // fact, the last member taking the place of each (so the bytes stay
  // those of the stored and documented answers).
  for (const MemberCodec& m : members)
    if (m.flags & json::kSecret) o.erase(m.key);
  return o;
}

void write_record(std::string& out, const void* record, const std::vector<MemberCodec>& members) {
  void* r = const_cast<void*>(record);
  bool plain = true;
  for (const MemberCodec& m : members)
    if ((m.flags & json::kSecret) || m.shares_key) plain = false;
  // With no secret and no shared key, the members can be written straight through in order, with
  // no list to build.
  if (plain) {
    out.push_back('{');
    bool first = true;
    for (const MemberCodec& m : members) {
      const void* field = m.at(r);
      if (m.is_empty && m.is_empty(field)) continue;
      if (!first) out.push_back(',');
      first = false;
      out += m.key_text;
      m.write(out, field);
    }
    out.push_back('}');
    return;
  }
  // The members encode_record's object ends with, in its order: a key
  // already there keeps its first member, and each secret key's place goes
  // to the last member.
  std::vector<const MemberCodec*> kept;
  kept.reserve(members.size());
  // Emptiness is tested before the duplicate check, so when the first member with a shared key is
  // omitted, the next one can still use the key.
  for (const MemberCodec& m : members) {
    if (m.is_empty && m.is_empty(m.at(r))) continue;
    if (m.shares_key && std::any_of(kept.begin(), kept.end(),
                                    [&](const MemberCodec* k) { return k->key == m.key; }))
      continue;
    kept.push_back(&m);
  }
  for (const MemberCodec& m : members) {
    if (!(m.flags & json::kSecret)) continue;
    // Matches by key, not by member, as erase in encode_record does. With kept a, s, c, d and s
    // secret, d moves into its place and the result is a, d, c. Nothing is found when the secret
    // was omitted as empty or its key is already gone.
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const MemberCodec* k) { return k->key == m.key; });
    if (it == kept.end()) continue;
    *it = kept.back();
    kept.pop_back();
  }
  out.push_back('{');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += kept[i]->key_text;
    kept[i]->write(out, kept[i]->at(r));
  }
  out.push_back('}');
}

// n of 0 gives [] and never touches first, which may then be null.
void write_list(std::string& out, const void* first, size_t n, size_t stride, WriteFn write) {
  out.push_back('[');
  const char* p = static_cast<const char*>(first);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    write(out, p + i * stride);
  }
  out.push_back(']');
}

json::value encode_list(const void* first, size_t n, size_t stride, EncodeFn encode) {
  json::array a;
  a.reserve(n);
  const char* p = static_cast<const char*>(first);
  // stride is the element size in bytes, so one loop serves every element type; the caller's
  // encode must match the type stored there.
  for (size_t i = 0; i < n; ++i) a.push_back(encode(p + i * stride));
  return a;
}

json::object record_schema(SchemaRegistry& reg, const std::vector<MemberCodec>& members,
                           bool allow_extra) {
  json::object props;
  json::array required;
  for (const MemberCodec& m : members) {
    std::string key(m.key);
    json::value s = m.schema(reg);
    const FieldRule* r = m.rule;
    // Schemas without a rule or secret flag stay untouched, so a plain $ref remains unwrapped.
    // After wrapping, the rule's keywords land beside allOf.
    if (r || (m.flags & json::kSecret)) {
      // A $ref cannot carry siblings in 3.0; wrap it.
      if (s.is_object() && s.get_object().contains("$ref")) {
        json::object wrap;
        wrap.emplace("allOf", json::array{s});
        s = std::move(wrap);
      }
      if (r && s.is_object()) apply_rule_to_schema(s.get_object(), *r);
      if ((m.flags & json::kSecret) && s.is_object()) s.get_object().emplace("writeOnly", true);
    }
    bool omit = m.flags & (json::kOmitEmpty | json::kNotRequired);
    // Required means not optional, not omit-empty or not-required by flag, and not optional by
    // rule. In SignInReply that lists id but not token. decode_record uses the same conditions and
    // must stay in step.
    if (!m.optional && !omit && !(r && r->optional)) required.push_back(json::value(key));
    props.emplace(key, std::move(s));
  }
  json::object o;
  o.emplace("type", "object");
  o.emplace("additionalProperties", allow_extra);
  o.emplace("properties", std::move(props));
  // An OpenAPI 3.0 schema may not have an empty required array, so the key is left out instead.
  if (!required.empty()) o.emplace("required", std::move(required));
  return o;
}

// Returns whether the values decoded, not whether they are acceptable: failed rules and unexpected
// properties only add issues, so callers must look at those too. Members that are absent keep what
// out already held.
bool decode_record(const json::value& v, const std::string& loc, bool secret, Issues& issues,
                   void* out, const std::vector<MemberCodec>& members, bool allow_extra) {
  if (!v.is_object()) {
    issues.add("expected object", loc, &v, secret);
    return false;
  }
  const json::object& o = v.get_object();
  bool good = true;
  for (const MemberCodec& m : members) {
    // Secrecy is inherited: everything inside a secret value is reported as secret as well.
    bool field_secret = secret || (m.flags & json::kSecret);
    std::string floc = loc + "." + std::string(m.key);
    auto it = o.find(m.key);
    // null for a member that is not optional counts as absent; for an optional one it goes on to
    // decode, which resets it.
    if (it == o.end() || (it->value().is_null() && !m.optional)) {
      bool needed = !m.optional && !(m.flags & (json::kOmitEmpty | json::kNotRequired)) &&
                    !(m.rule && m.rule->optional);
      if (needed) {
        issues.add("expected required property " + std::string(m.key) + " to be present", loc,
                   nullptr, true);
        good = false;
      }
      continue;
    }
    if (!m.decode(it->value(), floc, field_secret, issues, m.at(out))) {
      good = false;
      continue;
    }
    // The rule sees the JSON value as it was sent, and only after it decoded, so a wrong type is
    // not reported a second time as a broken rule.
    if (m.rule) check_rule_value(*m.rule, it->value(), floc, field_secret, issues);
  }
  if (!allow_extra) {
    for (const auto& kv : o) {
      bool found = false;
      for (const MemberCodec& m : members) found = found || m.key == std::string_view(kv.key());
      if (!found)
        issues.add("unexpected property", loc + "." + std::string(kv.key()), &kv.value(), secret);
    }
  }
  return good;
}

namespace {

// param_spec in codec.h makes the same choice at compile time and fills in only the functions that
// source needs. If the two disagreed, decode_input would call a null pointer.
In source_of(const MemberCodec& m) {
  if (m.rule && m.rule->in != In::Default) return m.rule->in;
  return m.name == "body" ? In::Body : In::Query;
}

std::string wire_name(const MemberCodec& m) {
  if (m.rule && !m.rule->name.empty()) return std::string(m.rule->name);
  return std::string(m.key);
}

constexpr std::string_view kOctetStream = "application/octet-stream";

// Reads the body's bytes into out; false when a problem was written.
bool raw_body(Call& call, ResponseWriter& w, std::string& out, Issues& issues) {
  Request& req = call.request();
  std::string_view type = req.headers().get("Content-Type");
  // Parameters after the semicolon do not count: "application/octet-stream; x=1" is accepted.
  // Without a semicolon, find gives npos and substr keeps the whole text.
  type = trim(type.substr(0, type.find(';')));
  if (!iequals_ascii(type, kOctetStream)) {
    write_problem(w, make_problem(call.ctx(), 415,
                                  "the request body must be sent as application/octet-stream", {}));
    return false;
  }
  // The limit is only ever lowered, and this must happen before body() reads the data.
  if (req.body_limit() > call.operation().max_body) req.set_body_limit(call.operation().max_body);
  auto body = req.body();
  if (!body) {
    Problem problem = body.error().is(ErrorKind::TooLarge)
                          ? make_problem(call.ctx(), 413, "request body is too large", {})
                          : make_problem(call.ctx(), 400, "could not read the request body",
                                         {{body.error().message(), "body", {}}});
    write_problem(w, problem);
    return false;
  }
  // An empty body is recorded as an issue but still returns true, so that problems with the other
  // parameters end up in the same 422.
  if (body->empty()) issues.add("request body is required", "body", nullptr, true);
  out.assign(body->data(), body->size());
  return true;
}

}  // namespace

// False means the response has already been written and the caller must not write another.
// Unreadable bodies and a wrong raw content type stop at once; other problems are collected across
// all parameters.
bool decode_input(Call& call, ResponseWriter& w, void* in, const std::vector<ParamCodec>& params) {
  Request& req = call.request();
  Issues issues;
  bool secret_op = call.operation().secret;
  for (const ParamCodec& p : params) {
    const MemberCodec& m = p.member;
    In src = source_of(m);
    const FieldRule* r = m.rule;
    bool secret = secret_op || (m.flags & json::kSecret);
    std::string name = wire_name(m);
    void* field = m.at(in);
    if (src == In::RawBody) {
      if (!raw_body(call, w, *static_cast<std::string*>(field), issues)) return false;
      continue;
    }
    if (src == In::Body) {
      if (req.body_limit() > call.operation().max_body)
        req.set_body_limit(call.operation().max_body);
      auto body = req.body();
      if (!body) {
        Problem problem = body.error().is(ErrorKind::TooLarge)
                              ? make_problem(call.ctx(), 413, "request body is too large", {})
                              : make_problem(call.ctx(), 400, "could not read the request body",
                                             {{body.error().message(), "body", {}}});
        write_problem(w, problem);
        return false;
      }
      // A body of nothing but whitespace counts as absent, which is fine for an optional member
      // and a problem otherwise.
      if (trim(*body).empty()) {
        if (!m.optional && !(r && r->optional))
          issues.add("request body is required", "body", nullptr, true);
        continue;
      }
      auto parsed = json::parse(*body);
      if (!parsed) {
        issues.add(parsed.error().message(), "body", nullptr, true);
        continue;
      }
      // A failed decode has already added its issues, so moving on still leads to the 422 at the
      // end.
      if (!m.decode(*parsed, "body", secret, issues, field)) continue;
      if (r) check_rule_value(*r, *parsed, "body", secret, issues);
      continue;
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
      continue;
    }
    // from_texts relies on texts not being empty, since a field that is not a list takes
    // texts.front(); the check above guarantees it.
    bool good = p.from_texts(texts, loc, secret, issues, field);
    // Checks the value as decoded rather than the text, so a numeric limit on "5" compares the
    // number 5 and not a string.
    if (good && r) check_rule_value(*r, p.check_value(field), loc, secret, issues);
  }
  if (!issues.items.empty()) {
    write_problem(w, make_problem(call.ctx(), 422, "validation failed", std::move(issues.items)));
    return false;
  }
  return true;
}

// Uses the same source_of and wire_name as decode_input, so the documented places and names are
// those actually read.
void document_input(SchemaRegistry& reg, OperationDoc& doc, const std::vector<ParamCodec>& params) {
  for (const ParamCodec& p : params) {
    const MemberCodec& m = p.member;
    In src = source_of(m);
    const FieldRule* r = m.rule;
    if (src == In::RawBody) {
      json::object schema;
      schema.emplace("type", "string");
      schema.emplace("format", "binary");
      json::object media;
      media.emplace("schema", std::move(schema));
      json::object content;
      content.emplace(kOctetStream, std::move(media));
      json::object body;
      body.emplace("required", true);
      if (r && !r->doc.empty()) body.emplace("description", r->doc);
      body.emplace("content", std::move(content));
      doc.request_body = json::value(std::move(body));
      continue;
    }
    if (src == In::Body) {
      json::object body;
      body.emplace("required", !m.optional && !(r && r->optional));
      json::object content;
      json::object media;
      // value_schema looks through std::optional, so an optional body is documented by required
      // being false and not by a schema that allows null.
      media.emplace("schema", p.value_schema(reg));
      content.emplace("application/json", std::move(media));
      body.emplace("content", std::move(content));
      doc.request_body = json::value(std::move(body));
      continue;
    }
    json::object param;
    param.emplace("name", wire_name(m));
    param.emplace("in", location_prefix(src));
    json::value s = p.value_schema(reg);
    if (r && s.is_object()) apply_rule_to_schema(s.get_object(), *r);
    if (r && !r->doc.empty()) param.emplace("description", r->doc);
    param.emplace("required", src == In::Path || (r && r->required));
    // explode false documents the comma-separated form, such as ids=1,2; decoding accepts repeated
    // parameters as well.
    if (p.list) param.emplace("explode", false);
    param.emplace("schema", std::move(s));
    doc.parameters.push_back(std::move(param));
  }
}

}  // namespace vc::api::detail

// The empty first argument turns the extern declarations from codec.h into definitions. Both come
// from VC_API_FIELD_TYPES, so a type added to that list is declared and built together; without
// this expansion, files relying on the extern ones would fail to link.
#define VC_API_BUILD_FIELD(F) VC_API_FIELD_CODEC(, F)
VC_API_FIELD_TYPES(VC_API_BUILD_FIELD)
