/*
 * Sends requests through a router held in memory to small typed operations and checks what comes
 * back: the status, headers, JSON body, log entries and generated OpenAPI document. The records
 * declared here carry the rules, and the same rules drive decoding, the error locations and the
 * schemas, so changing one record usually shifts the expectations of several tests. Fixture tests
 * share a pair of operations whose handler picks its outcome from the name in the body. The
 * remaining tests build their own router, or call the decoder, encoder, schema registry and
 * document converters directly.
 */
#include "api/frame/operation.h"

#include <gtest/gtest.h>

#include "api/frame/codec.h"
#include "api/testing_http.h"

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::run;

// Used as a list element inside CreateThing, so a broken rule here is reported with its index, as
// in body.tags[0].label. It doesn't allow extra members, which the DecodeChecked test relies on.
struct Tag {
  std::string label;
  static constexpr FieldRule api_fields[] = {{.member = "label", .min_length = 1, .max_length = 5}};
};
BOOST_DESCRIBE_STRUCT(Tag, (), (label))

struct CreateThing {
  std::string name;
  int64_t size = 0;
  std::string kind;
  std::vector<Tag> tags;
  std::optional<std::string> note;
  std::string api_key;
  // The second name is the one on the wire: clients send apiKey, and error locations and the
  // schema say apiKey, while the rules below still name the C++ member api_key.
  static constexpr json::FieldOption json_options[] = {
      {"api_key", json::kSecret, "apiKey"},
  };
  // A plain member is required unless marked, hence .optional on api_key. The note member needs no
  // mark because its std::optional type already makes it so.
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .min_length = 1, .max_length = 10},
      {.member = "size", .minimum = 1, .maximum = 100},
      {.member = "kind", .one_of = "movie|show"},
      {.member = "tags", .max_items = 2},
      {.member = "api_key", .optional = true, .max_length = 8},
  };
};
BOOST_DESCRIBE_STRUCT(CreateThing, (), (name, size, kind, tags, note, api_key))

struct CreateInput {
  // The handler copies this into Thing::id, so a post to /api/folders/3/things answers "id":3 and
  // shows that the path value arrived.
  int64_t folder = 0;
  // Its rule names no place, and on this operation it is read from the query: ?limit=99 fails as
  // query.limit.
  std::optional<int64_t> limit;
  std::string mode;
  // Filled from the request's JSON body and not listed among the parameters; locations of errors
  // inside it start with "body".
  CreateThing body;
  static constexpr FieldRule api_fields[] = {
      {.member = "folder", .in = In::Path, .minimum = 1},
      {.member = "limit", .maximum = 50},
      {.member = "mode", .in = In::Header, .name = "X-Mode", .one_of = "fast|slow"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateInput, (), (folder, limit, mode, body))

struct Thing {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  std::string status;
  std::string empty_note;
  // Goes out as "note", and only when not empty. The fixture's handler leaves it empty, so the
  // expected answers have no such member.
  static constexpr json::FieldOption json_options[] = {
      {"empty_note", json::kOmitEmpty, "note"},
  };
  // A single allowed word becomes "const" in the 3.1 schema, which gives the 3.0 conversion
  // something to turn into "enum".
  static constexpr FieldRule api_fields[] = {{.member = "status", .one_of = "ok"}};
};
BOOST_DESCRIBE_STRUCT(Thing, (), (id, name, tags, status, empty_note))

struct Fixture : ::testing::Test {
  // Must stay above api: Api keeps a reference to the router, and members are built in declaration
  // order and destroyed in reverse.
  Router router;
  Api api{router, {.version = "1.2.3"}};
  // Declares one operation twice, differing only in id, path and the secret mark, so a difference
  // between their validation errors comes from the mark. Operation ids must be unique, hence the
  // two names.
  void SetUp() override {
    for (bool secret : {false, true}) {
      std::string id = secret ? "saveSecretThing" : "createThing";
      api.op<CreateInput, Thing>(
          {.method = "POST",
           .path = std::string("/api/") + (secret ? "secret/" : "") + "folders/{folder}/things",
           .id = id,
           .summary = "Make a thing",
           .tags = {"things"},
           .secret = secret,
           .status = 201},
          [](Call&, const CreateInput& in) -> Result<Thing> {
            // The name selects the outcome: "boom" fails with an internal error whose text must
            // not reach the client, "gone" with a ready problem, and other names succeed.
            if (in.body.name == "boom")
              return fail(Error::internal("disk on fire at /secret/path"));
            if (in.body.name == "gone") return fail(problem(404, "thing not found"));
            // Filled by position, so the order must follow Thing's members: id, name, tags,
            // status, empty_note.
            return Thing{in.folder, in.body.name, {}, "ok", ""};
          });
    }
  }
  // Sends a valid X-Mode with each request, so a test that uses this helper fails only on the
  // body, path or query it passes.
  testing::Sent post(std::string body, std::string target = "/api/folders/3/things") {
    return run(router.handler(), {.method = "POST",
                                  .target = std::move(target),
                                  .headers = {{"X-Mode", "fast"}},
                                  .body = std::move(body)});
  }
};

TEST_F(Fixture, ValidInputIsDecodedAndAnsweredWithDeclaredStatus) {
  // An explicit null is accepted for note because it is a std::optional; leaving it out works too,
  // as the other tests' bodies do.
  auto s = post(R"({"name":"box","size":3,"kind":"movie","tags":[{"label":"a"}],"note":null})");
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
  // Lists are never null, omit-empty members are left out.
  EXPECT_EQ(s.body, R"({"id":3,"name":"box","tags":[],"status":"ok"})");
}

TEST_F(Fixture, ValidationFailuresListEveryRuleWithLocationAndValue) {
  struct Case {
    const char* name;
    std::string body;
    std::string target;
    std::string message;
    std::string location;
    // Empty means the error must carry no value at all, either because the member was missing or
    // because it is secret.
    std::optional<std::string> value;  // JSON of the echoed value
  };
  // Each request breaks exactly one rule, since the loop demands exactly one error. "abcdefghijk"
  // has 11 letters against a limit of 10, and the apiKey has 9 against 8. A missing member is
  // located at its parent, "body", as there is nothing at body.name to point to.
  const Case cases[] = {
      {"too long", R"({"name":"abcdefghijk","size":3,"kind":"movie","tags":[]})",
       "/api/folders/3/things", "expected length <= 10", "body.name", R"("abcdefghijk")"},
      {"missing", R"({"size":3,"kind":"movie","tags":[]})", "/api/folders/3/things",
       "expected required property name to be present", "body", std::nullopt},
      {"below minimum", R"({"name":"a","size":0,"kind":"movie","tags":[]})",
       "/api/folders/3/things", "expected number >= 1", "body.size", "0"},
      {"not in enum", R"({"name":"a","size":1,"kind":"song","tags":[]})", "/api/folders/3/things",
       "expected value to be one of \"movie, show\"", "body.kind", R"("song")"},
      {"too many items",
       R"({"name":"a","size":1,"kind":"show","tags":[{"label":"a"},{"label":"b"},{"label":"c"}]})",
       "/api/folders/3/things", "expected array length <= 2", "body.tags",
       R"([{"label":"a"},{"label":"b"},{"label":"c"}])"},
      {"nested rule", R"({"name":"a","size":1,"kind":"show","tags":[{"label":""}]})",
       "/api/folders/3/things", "expected length >= 1", "body.tags[0].label", R"("")"},
      {"wrong type", R"({"name":7,"size":1,"kind":"show","tags":[]})", "/api/folders/3/things",
       "expected string", "body.name", "7"},
      {"unknown member", R"({"name":"a","size":1,"kind":"show","tags":[],"x":1})",
       "/api/folders/3/things", "unexpected property", "body.x", "1"},
      {"bad path parameter", R"({"name":"a","size":1,"kind":"show","tags":[]})",
       "/api/folders/abc/things", "expected integer", "path.folder", R"("abc")"},
      {"path parameter rule", R"({"name":"a","size":1,"kind":"show","tags":[]})",
       "/api/folders/0/things", "expected number >= 1", "path.folder", "0"},
      {"query parameter rule", R"({"name":"a","size":1,"kind":"show","tags":[]})",
       "/api/folders/3/things?limit=99", "expected number <= 50", "query.limit", "99"},
      {"secret member never echoed",
       R"({"name":"a","size":1,"kind":"show","tags":[],"apiKey":"123456789"})",
       "/api/folders/3/things", "expected length <= 8", "body.apiKey", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = post(c.body, c.target);
    ASSERT_EQ(s.status, 422) << s.body;
    EXPECT_EQ(s.headers.get("Content-Type"), "application/problem+json");
    // Kept in a named variable because errors and e below are references into it.
    auto doc = s.json();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.at("title"), "Unprocessable Content");
    EXPECT_EQ(doc.at("detail"), "validation failed");
    const auto& errors = doc.at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u) << s.body;
    const auto& e = errors[0].as_object();
    EXPECT_EQ(e.at("message"), json::value(c.message));
    EXPECT_EQ(e.at("location"), json::value(c.location));
    if (c.value) {
      ASSERT_TRUE(e.contains("value"));
      // Compared as JSON text, so the type counts: the path value "abc" comes back quoted, the
      // size 0 as a bare number.
      EXPECT_EQ(json::serialize(e.at("value")), *c.value);
    } else {
      EXPECT_FALSE(e.contains("value"));
    }
  }
}

TEST_F(Fixture, SecretOperationsNeverEchoValues) {
  // Breaks two rules at once, 11 letters against 10 and 300 against 100. Both must be reported,
  // which also shows that validation goes on after the first failure.
  auto s = post(R"({"name":"abcdefghijk","size":300,"kind":"movie","tags":[]})",
                "/api/secret/folders/3/things");
  ASSERT_EQ(s.status, 422);
  json::value doc = s.json();
  const auto& errors = doc.at("errors").as_array();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.as_object().contains("location"));
    EXPECT_FALSE(e.as_object().contains("value")) << s.body;
  }
  // The lookup goes by id alone: the fixture declares no operation called saveMyAIKey.
  EXPECT_TRUE(is_secret_operation("saveMyAIKey"));
  EXPECT_FALSE(is_secret_operation("createThing"));
}

// The package's table of secret-bearing operations holds even for an
// operation declared without the mark.
TEST(SecretOperationTable, ListedIdsNeverEchoValues) {
  Router router;
  Api api{router, {.version = "1"}};
  // The flag says whether the id is expected to be treated as secret. renameThing is the control:
  // it must still echo its value, or the test would pass with echoing switched off altogether.
  const std::pair<const char*, bool> cases[] = {
      {"saveMyAIKey", true}, {"turnOnAI", true}, {"saveShareSignIn", true}, {"renameThing", false}};
  for (auto [id, secret] : cases) {
    // The secret mark stays at its default of false, so only the id can hide the value. The id is
    // also part of the path, giving each operation its own route.
    api.op<CreateInput, Thing>(
        {.method = "POST", .path = std::string("/api/t/") + id + "/{folder}", .id = id},
        [](Call&, const CreateInput&) -> Result<Thing> { return Thing{}; });
  }
  for (auto [id, secret] : cases) {
    SCOPED_TRACE(id);
    auto s = run(router.handler(),
                 {.method = "POST",
                  .target = std::string("/api/t/") + id + "/3",
                  .headers = {{"X-Mode", "fast"}},
                  .body = R"({"name":"abcdefghijk","size":1,"kind":"movie","tags":[]})"});
    ASSERT_EQ(s.status, 422) << s.body;
    json::value doc = s.json();
    const auto& errors = doc.at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("location"), "body.name");
    EXPECT_FALSE(errors[0].at("message").as_string().empty());
    EXPECT_EQ(errors[0].as_object().contains("value"), !secret) << s.body;
  }
}

TEST_F(Fixture, ServerErrorHidesItsCauseAndLogsItOnce) {
  // Created before the request is served, so that the failure is logged while the capture is in
  // place.
  LogCapture logs;
  // Built by hand instead of through post(), because the request id has to be put into the context
  // before the router sees the request.
  http::Request req =
      testing::make_request({.method = "POST",
                             .target = "/api/folders/3/things",
                             .headers = {{"X-Mode", "slow"}},
                             .body = R"({"name":"boom","size":1,"kind":"show","tags":[]})"});
  req.set_context(http::with_request_id(req.context(), "req-77"));
  http::ResponseRecorder w;
  router.serve(req, w);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(
      w.body(),
      R"({"title":"Internal Server Error","status":500,"detail":"unexpected error occurred"})");
  // "fire" occurs only in the handler's internal message, so finding it would mean the cause had
  // leaked.
  EXPECT_EQ(w.body().find("fire"), std::string::npos);
  // Exactly one entry is allowed, and it carries what the client was not told: the cause, next to
  // the request id and path needed to find the request.
  auto failed = logs.with_message("request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attr("req_id"), "req-77");
  EXPECT_EQ(failed[0].attr("path"), "/api/folders/3/things");
  EXPECT_EQ(failed[0].attr("err"), "disk on fire at /secret/path");
}

TEST_F(Fixture, OwnProblemIsSentAsItIs) {
  // Unlike the internal error, the handler's own detail text reaches the client here, with the
  // title added for status 404.
  auto s = post(R"({"name":"gone","size":1,"kind":"show","tags":[]})");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, R"({"title":"Not Found","status":404,"detail":"thing not found"})");
}

TEST_F(Fixture, DocumentDescribesInputOutputAndRules) {
  // Must outlive op, params, schemas and create, which are all references into this document.
  json::value doc = api.openapi();
  const auto& op = doc.at("paths").at("/api/folders/{folder}/things").at("post").as_object();
  EXPECT_EQ(op.at("operationId"), "createThing");
  const auto& params = op.at("parameters").as_array();
  // CreateInput has four members but body is documented as the request body. The rest keep their
  // described order, folder, limit, mode, so index 2 is the header.
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].at("in"), "path");
  EXPECT_EQ(params[0].at("required"), true);
  EXPECT_EQ(params[2].at("name"), "X-Mode");
  EXPECT_EQ(params[2].at("in"), "header");
  EXPECT_TRUE(op.at("responses").as_object().contains("201"));
  // The operation lists no error statuses, so this response is one the framework adds by itself.
  EXPECT_TRUE(op.at("responses").as_object().contains("422"));
  const auto& schemas = doc.at("components").at("schemas").as_object();
  const auto& create = schemas.at("CreateThing").as_object();
  EXPECT_EQ(create.at("properties").at("name").at("maxLength"), 10);
  // A std::optional<std::string> is written as a type list in the 3.1 form; the 3.0 test below
  // checks what the same member turns into.
  EXPECT_EQ(create.at("properties").at("note").at("type"), (json::array{"string", "null"}));
  EXPECT_EQ(create.at("properties").at("apiKey").at("writeOnly"), true);
  // Required: not optional, not omit-empty, not marked optional.
  EXPECT_EQ(json::serialize(create.at("required")), R"(["name","size","kind","tags"])");
  EXPECT_EQ(schemas.at("Thing").at("properties").at("status").at("const"), "ok");
  EXPECT_TRUE(schemas.contains("Tag"));
  EXPECT_TRUE(schemas.contains("ErrorModel"));
  // Each schema route answers the document's own schema, and a name the
  // document lacks is not found.
  api.bind_documents();
  for (const auto& [name, schema] : schemas) {
    SCOPED_TRACE(std::string(name));
    auto s = run(router.handler(), {.target = "/api/schemas/" + std::string(name) + ".json"});
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
    // Compares parsed values, so the spacing of the served text doesn't matter.
    EXPECT_EQ(json::parse(s.body).value(), schema);
  }
  EXPECT_EQ(run(router.handler(), {.target = "/api/schemas/Nothing.json"}).status, 404);
}

TEST_F(Fixture, ThreeZeroFormsCarryNoConstAndNoTypeLists) {
  json::value form = api.openapi30_form();
  EXPECT_EQ(form.at("openapi"), "3.0.3");
  const auto& note =
      form.at("components").at("schemas").at("CreateThing").at("properties").at("note");
  // The list ["string","null"] has become a single type, with the null moved into "nullable".
  EXPECT_EQ(note.at("type"), "string");
  EXPECT_EQ(note.at("nullable"), true);

  auto text = openapi30(api);
  ASSERT_TRUE(text.has_value());
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed.has_value());
  // The quotes are part of the search, so a longer word that merely contains const doesn't count.
  EXPECT_EQ(text->find("\"const\""), std::string::npos);
  EXPECT_EQ(
      parsed->at("components").at("schemas").at("Thing").at("properties").at("status").at("enum"),
      (json::array{"ok"}));
  // Members sorted.
  EXPECT_LT(text->find("\"components\""), text->find("\"info\""));
}

// Has no body member: ids and full come from the query, token from a header. ids needs an explicit
// .required, while full may be left out and then stays false.
struct ListInput {
  std::vector<int64_t> ids;
  bool full = false;
  std::string token;
  static constexpr FieldRule api_fields[] = {
      {.member = "ids", .required = true, .max_items = 3},
      {.member = "token", .in = In::Header, .name = "X-Token", .required = true},
  };
};
BOOST_DESCRIBE_STRUCT(ListInput, (), (ids, full, token))

struct ListOutput {
  std::vector<int64_t> ids;
  bool full = false;
};
BOOST_DESCRIBE_STRUCT(ListOutput, (), (ids, full))

TEST(Parameters, QueryListsBooleansAndRequiredHeaders) {
  Router router;
  Api api(router, {.version = "1"});
  api.op<ListInput, ListOutput>({.method = "GET", .path = "/api/list", .id = "listThings"},
                                [](Call&, const ListInput& in) -> Result<ListOutput> {
                                  return ListOutput{in.ids, in.full};
                                });
  struct Case {
    std::string target;
    bool with_token;
    int status;
    // Holds the whole body when status is 200, otherwise the location of the first error.
    std::string body_or_location;
  };
  // Commas and repeated parameters add up: ids=1,2&ids=3 gives three items, just within the limit,
  // and ids=1,2,3,4 is one too many. A bad element such as x is reported for the parameter as a
  // whole, without an index.
  const Case cases[] = {
      {"/api/list?ids=1,2&ids=3&full=true", true, 200, R"({"ids":[1,2,3],"full":true})"},
      {"/api/list?ids=4", true, 200, R"({"ids":[4],"full":false})"},
      {"/api/list?ids=1,2,3,4", true, 422, "query.ids"},
      {"/api/list?ids=1,x", true, 422, "query.ids"},
      {"/api/list?full=true", true, 422, "query.ids"},
      {"/api/list?ids=1&full=maybe", true, 422, "query.full"},
      {"/api/list?ids=1", false, 422, "header.X-Token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::TestRequest treq{.target = c.target};
    if (c.with_token) treq.headers.emplace_back("X-Token", "t");
    auto s = run(router.handler(), treq);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status == 200) {
      EXPECT_EQ(s.body, c.body_or_location);
    } else {
      json::value doc = s.json();
      ASSERT_TRUE(doc.is_object()) << s.body;
      EXPECT_EQ(doc.at("errors").at(0).at("location"), json::value(c.body_or_location)) << s.body;
    }
  }
}

struct Lenient {
  std::string name;
  // Read from the record type by both sides: the decoder then ignores unknown members, and the
  // schema says additionalProperties is true. It is not in the describe list, so it is no JSON
  // member itself.
  static constexpr bool kApiAllowExtra = true;
};
BOOST_DESCRIBE_STRUCT(Lenient, (), (name))

TEST(DecodeChecked, UnknownMembersRefusedUnlessTheRecordAllowsThem) {
  auto v = json::parse(R"({"name":"a","extra":1})").value();
  Issues strict_issues;
  Tag tag;
  auto tv = json::parse(R"({"label":"a","extra":1})").value();
  // Called without a request: problems are collected in the Issues object, with the given "body"
  // as the prefix of their locations.
  decode_checked(tv, "body", false, strict_issues, tag);
  ASSERT_EQ(strict_issues.items.size(), 1u);
  EXPECT_EQ(strict_issues.items[0].location, "body.extra");
  Issues lenient_issues;
  Lenient l;
  EXPECT_TRUE(decode_checked(v, "body", false, lenient_issues, l));
  EXPECT_TRUE(lenient_issues.items.empty());
  EXPECT_EQ(l.name, "a");
  SchemaRegistry reg;
  // Called for its side effect, registering the record under its name so that find() below can see
  // it.
  schema_of<Lenient>(reg);
  EXPECT_EQ(reg.find("Lenient")->at("additionalProperties"), true);
}

// FullSpeed is two words on purpose of coverage: its wire form may differ from the C++ name, so
// the test asks the encoder for the word and never spells it out.
enum class Speed { Slow, FullSpeed };
BOOST_DESCRIBE_ENUM(Speed, Slow, FullSpeed)

// Clients generate their types from the document, so an enum's schema must
// list exactly the words the encoder writes and the decoder takes.
TEST(EnumSchema, ListsTheWordsOnTheWire) {
  SchemaRegistry reg;
  const json::value schema = schema_of<Speed>(reg);
  const json::array& values = schema.at("enum").as_array();
  // With the size fixed at two and both encoded words found below, the list can hold no stray
  // word.
  ASSERT_EQ(values.size(), 2u);
  for (const Speed s : {Speed::Slow, Speed::FullSpeed}) {
    const json::value wire = json::to_value(s);
    SCOPED_TRACE(json::serialize(wire));
    EXPECT_NE(std::find(values.begin(), values.end(), wire), values.end());
    // Starts at the other value, so a decoder that reports success without writing its result is
    // caught.
    Speed back = s == Speed::Slow ? Speed::FullSpeed : Speed::Slow;
    ASSERT_TRUE(json::from_value(wire, back).has_value());
    EXPECT_EQ(back, s);
  }
}

struct KeyHolder {
  std::string label;
  std::string key;
  static constexpr json::FieldOption json_options[] = {
      {"key", json::kSecret},
  };
};
BOOST_DESCRIBE_STRUCT(KeyHolder, (), (label, key))
struct KeyList {
  // A list and an optional, the two kinds of nesting through which the secret option has to be
  // followed.
  std::vector<KeyHolder> items;
  std::optional<KeyHolder> main;
};
BOOST_DESCRIBE_STRUCT(KeyList, (), (items, main))

TEST(EncodeOutput, SecretMembersNeverLeaveAtAnyDepth) {
  KeyList l{{{"a", "sk-1"}, {"b", "sk-2"}}, KeyHolder{"m", "sk-3"}};
  // The secret member is missing altogether, not sent as an empty string or null.
  EXPECT_EQ(json::serialize(encode_output(l)),
            R"({"items":[{"label":"a"},{"label":"b"}],"main":{"label":"m"}})");
}

TEST(ConstToEnum, ReplacesEveryConstAtAnyDepth) {
  // Places a const at the root, in a nested object and in an object inside an array. The expected
  // text also fixes two details: values keep their type, so 3 becomes [3], and the new "enum"
  // comes after the members that remain, as with "b" in "a".
  auto v = json::parse(R"({"a":{"const":"ok","b":[{"const":3}]},"const":true})");
  ASSERT_TRUE(v);
  const_to_enum(*v);
  EXPECT_EQ(json::serialize(*v), R"({"a":{"b":[{"enum":[3]}],"enum":["ok"]},"enum":[true]})");
}

TEST(SchemaName, PackagesRenameAsTheTableSays) {
  struct Case {
    const char* package;
    const char* name;
    const char* want;
  };
  // The cases cover a plain prefix (Play becomes ActivityPlay), a full replacement (UpdateRule), a
  // name that already has its prefix and must not get it twice (AIStatus), and packages whose
  // other names pass unchanged (Other, Health). These names are keys in the document, so a change
  // here renames types for clients generated from it.
  const Case cases[] = {
      {"livetv", "Channel", "LiveTVChannel"},
      {"dvr", "UpdateRule", "LiveTVRecordingRuleUpdate"},
      {"dvr", "Rule", "LiveTVRule"},
      {"guide", "Programme", "LiveTVGuideProgramme"},
      {"ai", "AIStatus", "AIStatus"},
      {"ai", "Status", "AIStatus"},
      {"activity", "Play", "ActivityPlay"},
      {"trickplay", "TrickplayStatus", "TrickplayStatus"},
      {"integrations", "Request", "MediaRequest"},
      {"integrations", "Other", "Other"},
      {"api", "Health", "Health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(schema_name(c.package, c.name), c.want);
  }
  EXPECT_EQ(type_name<Thing>().name, "Thing");
  // The package comes out as "api" although Thing sits in an unnamed namespace inside vc::api.
  EXPECT_EQ(type_name<Thing>().package, "api");
}

}  // namespace
}  // namespace vc::api
