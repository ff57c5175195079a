/*
 * Answers provider requests over HTTP with canned listings, errors and completions steered by a
 * replaceable script. The server's fallback hands a request to answer(), which serves the control
 * paths, records the rest, waits if the script holds it, and passes it on by path prefix to
 * anthropic(), openai() or google(). Those three check the key first, then serve the model listing
 * or one completion. The script, the recorded requests and the hold state are shared between
 * threads under mu_, so a handler works from its own copy of the script. A test sets the script
 * before it sends a request; stop() lets held requests go before it stops the server.
 */
#include "ai/fake_models.h"

#include <cstdlib>
#include <optional>

#include "ai/provider/catalogue.h"
#include "base/text.h"

namespace vc::ai {
namespace {

constexpr size_t kPage = 5;  // models a listing page holds, so paging is always walked

httpx::FakeReply json_reply(int status, const json::value& v) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = json::serialize(v)};
}

httpx::FakeReply anthropic_error(int status, std::string_view type, std::string message) {
  return json_reply(
      status,
      json::object{{"type", "error"},
                   {"error", json::object{{"type", type}, {"message", std::move(message)}}}});
}

// An empty lifecycle leaves the field out altogether instead of sending an empty string. The
// effort flag is the only capability that varies; pictures and structured outputs are claimed for
// each model built here.
json::object model_json(std::string_view id, std::string_view name, std::string_view created,
                        std::string_view lifecycle, bool effort) {
  json::object caps{{"effort", json::object{{"supported", effort}}},
                    {"image_input", json::object{{"supported", true}}},
                    {"structured_outputs", json::object{{"supported", true}}}};
  json::object m{{"type", "model"},
                 {"id", id},
                 {"display_name", name},
                 {"created_at", created},
                 {"capabilities", std::move(caps)}};
  if (!lifecycle.empty()) m["lifecycle"] = lifecycle;
  return m;
}

// The listing: the catalogue's six, one this server does not know and one
// deprecated.
std::vector<json::object> anthropic_models() {
  std::vector<json::object> out;
  for (const auto& k : catalogue_rows(kProviderAnthropic))
    out.push_back(model_json(k.id, k.name, "2026-05-01T00:00:00Z", "active", true));
  // Dated later than the catalogue rows above, so a reader that sorts by creation time meets an
  // unknown model as the newest.
  out.push_back(
      model_json("claude-verse-6", "Claude Verse 6", "2026-11-01T00:00:00Z", "active", true));
  out.push_back(model_json("claude-sonnet-4-5", "Claude Sonnet 4.5", "2025-09-29T00:00:00Z",
                           "deprecated", true));
  return out;
}

httpx::FakeReply openai_error(int status, std::string_view type, std::string_view code,
                              std::string message) {
  return json_reply(status, json::object{{"error", json::object{{"message", std::move(message)},
                                                                {"type", type},
                                                                {"code", code}}}});
}

// OpenAI's listing: the catalogue's models, a dated snapshot of one, a
// snapshot whose alias is not listed, and models that answer nothing.
std::vector<json::object> openai_models() {
  std::vector<json::object> out;
  // Goes up by one for each model added, so the ids get distinct creation times in listing order:
  // 1780000000, then 1780000001.
  int64_t created = 1'780'000'000;
  const auto add = [&](std::string_view id) {
    out.push_back(json::object{
        {"id", id}, {"object", "model"}, {"created", created++}, {"owned_by", "openai"}});
  };
  for (const auto& k : catalogue_rows(kProviderOpenAI)) add(k.id);
  const auto& rows = catalogue_rows(kProviderOpenAI);
  // The snapshot is built from the first catalogue row, so it follows changes to the catalogue.
  // The check is needed because front() on an empty list is undefined.
  if (!rows.empty()) add(std::string(rows.front().id) + "-2026-03-01");
  for (std::string_view id : {"gpt-7-2026-09-01", "text-embedding-4-large", "gpt-6-audio", "gpt-4o",
                              "dall-e-5", "gpt-6-realtime"})
    add(id);
  return out;
}

// A household's own model server: one model listed twice.
std::vector<json::object> compatible_models() {
  std::vector<json::object> out;
  for (std::string_view id : {"qwen-4:32b", "llama-5:70b", "qwen-4:32b"})
    out.push_back(json::object{{"id", id}, {"object", "model"}, {"created", 0}});
  return out;
}

// The numeric status is repeated as "code" in the body, while "status" there holds the state's
// name. Without a reason, details is sent as an empty array.
httpx::FakeReply google_error(int status, std::string_view state, std::string message,
                              std::string_view reason = {}) {
  json::array details;
  if (!reason.empty())
    details.push_back(
        json::object{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", reason}});
  return json_reply(status, json::object{{"error", json::object{{"code", status},
                                                                {"message", std::move(message)},
                                                                {"status", state},
                                                                {"details", std::move(details)}}}});
}

// Google's listing: the catalogue's models, a versioned copy of one, a
// model this server does not know, an old one and an embedding model.
std::vector<json::object> google_models() {
  std::vector<json::object> out;
  // An empty base is still sent, as an empty baseModelId, so a reader has to cope with the field
  // being present but blank. The method is what sets the embedding model apart: it lists
  // embedContent where the others list generateContent.
  const auto add = [&](std::string_view id, std::string_view base, std::string_view name,
                       std::string_view method) {
    out.push_back(json::object{{"name", "models/" + std::string(id)},
                               {"baseModelId", base},
                               {"displayName", name},
                               {"supportedGenerationMethods", json::array{method, "countTokens"}}});
  };
  for (const auto& k : catalogue_rows(kProviderGoogle)) add(k.id, k.id, k.name, "generateContent");
  add("gemini-4-neon-001", "", "Gemini 4 Neon 001", "generateContent");
  add("gemini-5-quark", "gemini-5-quark", "Gemini 5 Quark", "generateContent");
  add("gemini-2.5-pro", "gemini-2.5-pro", "Gemini 2.5 Pro", "generateContent");
  add("gemini-embedding-001", "", "Gemini Embedding", "embedContent");
  return out;
}

// The JSON schema a chat request asks for, or null.
const json::value* chat_schema(const json::value& body) {
  // Walks response_format, json_schema, schema. A step that is absent or not an object gives null
  // instead of throwing, so odd bodies simply count as having no schema. The result points into
  // body and is valid only as long as body is.
  const json::value* rf =
      body.is_object() ? body.as_object().if_contains("response_format") : nullptr;
  const json::object* rfo = rf ? rf->if_object() : nullptr;
  const json::value* js = rfo ? rfo->if_contains("json_schema") : nullptr;
  const json::object* jso = js ? js->if_object() : nullptr;
  return jso ? jso->if_contains("schema") : nullptr;
}

// The script's first answer whose cue the request's body holds, else plain.
const FakeAnswer& chosen_answer(const FakeScript& script, std::string_view body,
                                const FakeAnswer& plain) {
  // An empty cue is found at position 0 of a body, even an empty one, so an answer without a cue
  // hides those listed after it. The result refers into script or to plain; both must outlive it,
  // which is why callers keep them in named locals.
  for (const auto& a : script.answers)
    if (body.find(a.when) != std::string::npos) return a;
  return plain;
}

// What an answer scripts whatever the provider: a redirect (once: the
// followed hop carries "hop="), or a body of its own.
std::optional<httpx::FakeReply> scripted_reply(const FakeAnswer& a, std::string_view query) {
  const Duration delay = std::chrono::milliseconds(a.delay_ms);
  // The redirect goes before a body, and the script's address must itself carry the marker. With a
  // redirect ending in "?hop=1", the first request gets the 307; the followed one has "hop=1" in
  // its query, skips this branch and gets the body or the normal answer.
  if (!a.redirect.empty() && query.find("hop=") == std::string_view::npos) {
    httpx::FakeReply r{.status = 307, .headers = {{"Location", a.redirect}}};
    r.delay = delay;
    return r;
  }
  // A status of 0 means none was scripted and becomes 200. Status and Retry-After count only
  // together with a body; without one the caller builds its usual reply.
  if (a.body) {
    httpx::FakeReply r{.status = static_cast<int>(a.status ? a.status : 200),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = *a.body};
    if (!a.retry_after.empty()) r.headers.push_back({"Retry-After", a.retry_after});
    r.delay = delay;
    return r;
  }
  return std::nullopt;
}

std::string query_param(std::string_view query, std::string_view name) {
  // The first part with the name wins, and values are returned as sent, without percent-decoding.
  // For "limit=5&after_id=abc" and the name "after_id", the second part has its '=' at 8 and gives
  // "abc". A name without '=' gives "", the same as a missing one, so callers can't tell these
  // apart.
  for (const std::string& part : split(query, '&')) {
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == part.npos ? "" : std::string(part.substr(eq + 1));
  }
  return {};
}

}  // namespace

// Recurses through the schema's properties and fills each one, whether or not the schema requires
// it. What it can't read as a single known type name, such as a list of types, becomes null.
json::value fill_form(const json::value& schema, int depth) {
  const json::object* o = schema.if_object();
  if (!o) return nullptr;
  const json::value* type = o->if_contains("type");
  const std::string t = type && type->is_string() ? std::string(type->as_string()) : "";
  // Checked before the type, since a plain "" or 0 would usually not be among the allowed values.
  if (const json::value* e = o->if_contains("enum"); e && e->is_array() && !e->as_array().empty())
    return e->as_array().front();
  if (t == "string") return "";
  if (t == "integer" || t == "number") return 0;
  if (t == "boolean") return false;
  if (t == "array") return json::array{};
  if (t == "object") {
    json::object out;
    if (const json::value* props = o->if_contains("properties"); props && props->is_object())
      for (const auto& p : props->as_object()) {
        const json::object* inner = p.value().if_object();
        const json::value* it = inner ? inner->if_contains("type") : nullptr;
        const bool nested = it && it->is_string() && it->as_string() == "object";
        // Objects inside the root's own properties are filled, deeper ones are left as {}. For a
        // root with object a holding object b, a is filled at depth 1, where b is found nested and
        // cut short: {"a":{"b":{}}}.
        out[p.key()] =
            nested && depth >= 1 ? json::value(json::object{}) : fill_form(p.value(), depth + 1);
      }
    return out;
  }
  return nullptr;
}

FakeModels::FakeModels() : server_(std::make_unique<httpx::FakeServer>()) {
  install();
}

FakeModels::FakeModels(std::unique_ptr<httpx::FakeServer> server) : server_(std::move(server)) {
  install();
}

Result<std::unique_ptr<FakeModels>> FakeModels::listen(uint16_t port) {
  auto server = TRY(httpx::FakeServer::listen(port));
  // The constructor taking a server is private, so make_unique can't reach it and the object is
  // created with new here.
  return std::unique_ptr<FakeModels>(new FakeModels(std::move(server)));
}

// The handler set by install() uses this object, so the server is stopped before the members it
// touches are destroyed.
FakeModels::~FakeModels() {
  stop();
}

void FakeModels::install() {
  // The handler captures this, so the object must stay at its address while the server runs; its
  // mutex already rules out copying and moving.
  server_->fallback([this](const httpx::FakeRequest& req) { return answer(req); });
}

std::string FakeModels::base_url() const {
  return server_->url();
}

void FakeModels::set_script(FakeScript script) {
  // Replaces the script as a whole. A request that has already taken its copy finishes with the
  // old one; a request still held takes its copy after the release and so gets the new one.
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

vc::Status FakeModels::set_script_json(std::string_view text) {
  // Decoding comes first, so text that fails to decode returns its error and leaves the current
  // script in force.
  FakeScript s = TRY(json::decode<FakeScript>(text));
  set_script(std::move(s));
  return ok();
}

std::vector<FakeSeen> FakeModels::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<httpx::FakeRequest> FakeModels::raw_requests() const {
  auto all = server_->requests();
  std::lock_guard lock(mu_);
  // The prefix must be cut before the control requests are filtered out, because cleared_ counts
  // those too. With cleared_ at 3 and five raw requests, the last two remain and are then
  // filtered. The list is fetched before the lock is taken, so a clear in between can make
  // cleared_ larger than it; min keeps the erase in range.
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(cleared_, all.size())));
  std::erase_if(all, [](const httpx::FakeRequest& r) { return r.path.starts_with("/_fake/"); });
  return all;
}

void FakeModels::clear_requests() {
  const size_t n = server_->request_count();
  std::lock_guard lock(mu_);
  seen_.clear();
  // The server's own list isn't emptied; raw_requests() skips this many from its front. Both
  // records are reset under one lock so that they start over together.
  cleared_ = n;
}

int FakeModels::held() const {
  // A test can poll this until it reaches the number of calls it expects to be in flight, then act
  // and release them.
  std::lock_guard lock(mu_);
  return held_;
}

void FakeModels::release_held() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so after one release later answers marked hold are given at
    // once. It is set under the lock so that a handler between testing it and falling asleep can't
    // miss the wake-up.
    released_ = true;
  }
  released_cv_.notify_all();
}

void FakeModels::stop() {
  // Must come first: a handler waiting in answer() has no time limit and would otherwise stay
  // blocked while the server is being stopped.
  release_held();
  if (server_) server_->stop();
}

httpx::FakeReply FakeModels::answer(const httpx::FakeRequest& req) {
  // The control paths are handled before recording, so reading or clearing the list doesn't add to
  // it. On this path, methods other than DELETE return the list.
  if (req.path == "/_fake/requests") {
    if (req.method == "DELETE") {
      clear_requests();
      return {.status = 204};
    }
    return json_reply(200, json::to_value(requests()));
  }
  // Another method on this path falls through, is recorded with an empty provider and ends in the
  // 404.
  if (req.path == "/_fake/script" && req.method == "PUT") {
    if (auto st = set_script_json(req.body); !st)
      return {.status = 400, .body = st.error().message()};
    return {.status = 204};
  }
  FakeSeen seen{.path = req.target, .body = req.body};
  // Only header names are kept here, so a key sent in a header doesn't show up in the JSON list;
  // raw_requests() has the values.
  for (const auto& h : req.headers) seen.headers.push_back(h.name);
  constexpr std::string_view kAnthropic = "/anthropic/";
  constexpr std::string_view kOpenAI = "/openai/v1/";
  constexpr std::string_view kCompatible = "/compatible/v1/";
  constexpr std::string_view kGoogle = "/google/v1beta/";
  if (req.path.starts_with(kGoogle)) seen.provider = std::string(kProviderGoogle);
  if (req.path.starts_with(kAnthropic)) seen.provider = std::string(kProviderAnthropic);
  if (req.path.starts_with(kOpenAI)) seen.provider = std::string(kProviderOpenAI);
  if (req.path.starts_with(kCompatible)) seen.provider = std::string(kProviderCompatible);
  {
    std::unique_lock lock(mu_);
    // Recorded before any wait, so a held request is already visible in requests(). A copy is
    // stored because the provider is still needed below to choose the handler.
    seen_.push_back(seen);
    const FakeAnswer plain;
    // This comes before the key check and the path check, so a matching held answer also delays
    // listings, refused keys and unknown paths. The reference into script_ isn't used after the
    // wait, during which set_script() may replace it.
    if (chosen_answer(script_, req.body, plain).hold && !released_) {
      ++held_;
      // Waiting gives up mu_, which lets other requests, held() and release_held() go on. The
      // block then ends and unlocks before a provider handler runs, as that locks mu_ again and
      // the mutex isn't recursive.
      released_cv_.wait(lock, [&] { return released_; });
      --held_;
    }
  }
  // The prefix is cut one character short to keep its last slash: "/anthropic/v1/messages" becomes
  // "/v1/messages". For the other providers the version is part of the prefix, so
  // "/openai/v1/models" becomes "/models".
  if (seen.provider == kProviderAnthropic)
    return anthropic(req, req.path.substr(kAnthropic.size() - 1));
  if (seen.provider == kProviderOpenAI)
    return openai(req, kProviderOpenAI, req.path.substr(kOpenAI.size() - 1));
  if (seen.provider == kProviderCompatible)
    return openai(req, kProviderCompatible, req.path.substr(kCompatible.size() - 1));
  if (seen.provider == kProviderGoogle) return google(req, req.path.substr(kGoogle.size() - 1));
  return {.status = 404, .body = "not found"};
}

httpx::FakeReply FakeModels::google(const httpx::FakeRequest& req, const std::string& path) {
  // A copy, so that pointers into its answers stay valid while another thread sets a new script.
  const FakeScript script = this->script();
  const std::string key = req.header("x-goog-api-key");
  if (key.empty())
    return google_error(403, "PERMISSION_DENIED", "Method doesn't allow unregistered callers.");
  // Like Google, the refusal says why; this fake also echoes the key.
  if (std::ranges::find(script.refused, key) != script.refused.end())
    return google_error(400, "INVALID_ARGUMENT", "API key not valid: " + key, "API_KEY_INVALID");
  // This applies to the model listing as well as to generating, since the path hasn't been looked
  // at yet.
  if (std::ranges::find(script.no_credit, key) != script.no_credit.end())
    return google_error(400, "FAILED_PRECONDITION", "Billing is not enabled for key " + key);

  if (path == "/models" && req.method == "GET") {
    const auto all = google_models();
    size_t from = 0;
    // The token is "p" and the index to start from. Digits that don't parse give 0 and so the
    // first page again.
    if (const std::string token = query_param(req.query, "pageToken"); token.starts_with("p"))
      from = static_cast<size_t>(std::atoi(token.c_str() + 1));
    json::array models;
    for (size_t i = from; i < all.size() && i < from + kPage; ++i) models.push_back(all[i]);
    json::object page{{"models", std::move(models)}};
    // Sent only while models remain, which is how a client knows to stop. In a list of nine, the
    // first page holds 0 to 4 and names "p5"; the second holds 5 to 8 and has no token.
    if (from + kPage < all.size()) page["nextPageToken"] = "p" + std::to_string(from + kPage);
    return json_reply(200, page);
  }
  constexpr std::string_view kGenerate = ":generateContent";
  // The model's id between prefix and suffix isn't checked against the listing, so a script can
  // answer for an unlisted model too.
  if (!path.starts_with("/models/") || !path.ends_with(kGenerate) || req.method != "POST")
    return google_error(404, "NOT_FOUND", "no such method");
  auto body = json::parse(req.body);
  if (!body || !body->is_object())
    return google_error(400, "INVALID_ARGUMENT", "the body is not JSON");
  const FakeAnswer plain;
  // Points into the local script or at plain, so neither may become a temporary.
  const FakeAnswer* chosen = &chosen_answer(script, req.body, plain);
  const Duration delay = std::chrono::milliseconds(chosen->delay_ms);
  // Comes after the parse, so a body that isn't a JSON object gets the 400 even when an answer is
  // scripted for it.
  if (auto r = scripted_reply(*chosen, req.query)) return *r;
  std::string text = "ok";
  const json::value* schema = nullptr;
  if (const json::value* gc = body->as_object().if_contains("generationConfig");
      gc && gc->is_object())
    schema = gc->as_object().if_contains("responseJsonSchema");
  // A scripted text wins over a scripted form, and that over a form made from the schema. Forms
  // are serialized because a model returns its JSON as text.
  if (chosen->text)
    text = *chosen->text;
  else if (chosen->form)
    text = json::serialize(*chosen->form);
  else if (schema)
    text = json::serialize(fill_form(*schema));
  // The default replaces a missing usage as a whole; it doesn't fill in single counts of a
  // scripted one.
  const FakeUsage u = chosen->usage.value_or(FakeUsage{.input_tokens = 10, .output_tokens = 5});
  std::string finish = chosen->stop.empty() ? "STOP" : chosen->stop;
  // Scripts can say "refusal" for each provider; here it is turned into Google's own word, while
  // other stop reasons pass through unchanged.
  if (finish == "refusal") finish = "SAFETY";
  // The thought part comes first, so a client that takes the first part, or joins them all, gets
  // the wrong text. The prompt count includes cached tokens: 10 input and 4 read from cache are
  // sent as 14, with 4 cached. Cache writes aren't reported.
  json::object reply{
      {"candidates",
       json::array{json::object{
           {"content",
            json::object{{"role", "model"},
                         {"parts", json::array{json::object{{"text", "Thinking it over."},
                                                            {"thought", true}},
                                               json::object{{"text", text}}}}}},
           {"finishReason", finish}}}},
      {"usageMetadata", json::object{{"promptTokenCount", u.input_tokens + u.cache_read_tokens},
                                     {"cachedContentTokenCount", u.cache_read_tokens},
                                     {"candidatesTokenCount", u.output_tokens},
                                     {"thoughtsTokenCount", 0}}}};
  httpx::FakeReply r = json_reply(200, reply);
  // The delay is handed to the server with the reply, not slept here; error replies built above
  // carry none.
  r.delay = delay;
  return r;
}

FakeScript FakeModels::script() const {
  std::lock_guard lock(mu_);
  return script_;
}

httpx::FakeReply FakeModels::openai(const httpx::FakeRequest& req, std::string_view provider,
                                    const std::string& path) {
  const FakeScript script = this->script();
  const std::string auth = req.header("Authorization");
  // A header without the "Bearer " prefix counts as no key: OpenAI then answers 401, while the
  // household's server carries on.
  const std::string key = auth.starts_with("Bearer ") ? auth.substr(7) : "";
  // The household's own server takes no key; OpenAI needs one.
  if (provider == kProviderOpenAI && key.empty())
    return openai_error(401, "invalid_request_error", "", "You didn't provide an API key.");
  // The check for an empty key keeps an empty entry in the script's list from refusing keyless
  // requests to the household's server.
  if (!key.empty() && std::ranges::find(script.refused, key) != script.refused.end())
    return openai_error(401, "invalid_request_error", "invalid_api_key",
                        "Incorrect API key provided: " + key);
  if (!key.empty() && std::ranges::find(script.no_credit, key) != script.no_credit.end())
    return openai_error(429, "insufficient_quota", "insufficient_quota",
                        "You exceeded your current quota for key " + key);

  if (path == "/models" && req.method == "GET") {
    json::array data;
    // Sent whole, without paging, unlike the other two listings. The lists are built anew for each
    // request, so their elements can be moved out.
    for (auto& m : provider == kProviderOpenAI ? openai_models() : compatible_models())
      data.push_back(std::move(m));
    return json_reply(200, json::object{{"object", "list"}, {"data", std::move(data)}});
  }
  if (path != "/chat/completions" || req.method != "POST")
    return openai_error(404, "invalid_request_error", "unknown_url", "Unknown request URL");
  auto body = json::parse(req.body);
  if (!body || !body->is_object())
    return openai_error(400, "invalid_request_error", "", "the body is not JSON");
  const FakeAnswer plain;
  const FakeAnswer* chosen = &chosen_answer(script, req.body, plain);
  const Duration delay = std::chrono::milliseconds(chosen->delay_ms);
  if (auto r = scripted_reply(*chosen, req.query)) return *r;
  std::string text = "ok";
  if (chosen->text)
    text = *chosen->text;
  else if (chosen->form)
    text = json::serialize(*chosen->form);
  else if (const json::value* schema = chat_schema(*body))
    text = json::serialize(fill_form(*schema));
  const FakeUsage u = chosen->usage.value_or(FakeUsage{.input_tokens = 10, .output_tokens = 5});
  json::object message{{"role", "assistant"}, {"content", text}};
  std::string finish = chosen->stop.empty() ? "stop" : chosen->stop;
  // A refusal ends with the ordinary "stop" and null content, so a client has to look at the
  // message's refusal field to notice it. Scripted text is dropped.
  if (chosen->stop == "refusal") {
    message["content"] = nullptr;
    message["refusal"] = "I can't help with that.";
    finish = "stop";
  }
  // The prompt count is the sum of all input: 10 fresh, 4 read from cache and 2 written to it give
  // 16, with the 4 and 2 repeated in the details. The model is echoed from the request.
  json::object reply{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model",
       body->as_object().contains("model") ? body->as_object().at("model") : json::value("")},
      {"choices", json::array{json::object{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}},
      {"usage",
       json::object{
           {"prompt_tokens", u.input_tokens + u.cache_read_tokens + u.cache_write_tokens},
           {"completion_tokens", u.output_tokens},
           {"prompt_tokens_details", json::object{{"cached_tokens", u.cache_read_tokens},
                                                  {"cache_write_tokens", u.cache_write_tokens}}}}}};
  httpx::FakeReply r = json_reply(200, reply);
  r.delay = delay;
  return r;
}

httpx::FakeReply FakeModels::anthropic(const httpx::FakeRequest& req, const std::string& path) {
  FakeScript script;
  {
    std::lock_guard lock(mu_);
    script = script_;
  }
  const std::string key = req.header("X-Api-Key");
  if (key.empty())
    return anthropic_error(401, "authentication_error", "x-api-key header is required");
  // Like some real services, the refusal names the key it refused.
  if (std::ranges::find(script.refused, key) != script.refused.end())
    return anthropic_error(401, "authentication_error", "invalid x-api-key " + key);
  if (std::ranges::find(script.no_credit, key) != script.no_credit.end())
    return anthropic_error(400, "billing_error",
                           "Your credit balance is too low to access the API for key " + key);

  if (path == "/v1/models" && req.method == "GET") {
    const auto all = anthropic_models();
    size_t from = 0;
    if (const std::string after = query_param(req.query, "after_id"); !after.empty())
      for (size_t i = 0; i < all.size(); ++i)
        if (all[i].at("id").as_string() == after) from = i + 1;
    json::array data;
    for (size_t i = from; i < all.size() && i < from + kPage; ++i) data.push_back(all[i]);
    const bool more = from + kPage < all.size();
    // Must be read before data is moved into the reply below. A client passes it back as after_id;
    // an empty page gives "".
    std::string last = data.empty() ? "" : std::string(data.back().at("id").as_string());
    return json_reply(200, json::object{{"data", std::move(data)},
                                        {"has_more", more},
                                        {"first_id", nullptr},
                                        {"last_id", last}});
  }
  if (path != "/v1/messages" || req.method != "POST")
    return anthropic_error(404, "not_found_error", "no such endpoint");

  auto body = json::parse(req.body);
  if (!body || !body->is_object())
    return anthropic_error(400, "invalid_request_error", "the body is not JSON");
  const FakeAnswer plain;
  const FakeAnswer* chosen = &chosen_answer(script, req.body, plain);
  const Duration delay = std::chrono::milliseconds(chosen->delay_ms);
  if (auto r = scripted_reply(*chosen, req.query)) return *r;
  std::string text = "ok";
  if (chosen->text) {
    text = *chosen->text;
  } else if (chosen->form) {
    text = json::serialize(*chosen->form);
  } else if (const json::value* schema = [&]() -> const json::value* {
               // Follows output_config, format, schema, with null as soon as a step is missing or
               // not an object; the answer is then the plain "ok".
               const json::object& o = body->as_object();
               const json::value* oc = o.if_contains("output_config");
               const json::object* oco = oc ? oc->if_object() : nullptr;
               const json::value* fmt = oco ? oco->if_contains("format") : nullptr;
               const json::object* fo = fmt ? fmt->if_object() : nullptr;
               return fo ? fo->if_contains("schema") : nullptr;
             }()) {
    text = json::serialize(fill_form(*schema));
  }
  const FakeUsage u = chosen->usage.value_or(FakeUsage{.input_tokens = 10, .output_tokens = 5});
  // Input tokens leave out the cached ones here, unlike in the other two replies: 10 fresh, 4 read
  // and 2 written are sent as 10, 4 and 2 in separate fields.
  json::object reply{
      {"id", "msg_fake"},
      {"type", "message"},
      {"role", "assistant"},
      {"model",
       body->as_object().contains("model") ? body->as_object().at("model") : json::value("")},
      {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
      {"stop_reason", chosen->stop.empty() ? "end_turn" : chosen->stop},
      {"usage", json::object{{"input_tokens", u.input_tokens},
                             {"output_tokens", u.output_tokens},
                             {"cache_read_input_tokens", u.cache_read_tokens},
                             {"cache_creation_input_tokens", u.cache_write_tokens}}}};
  // The stop reason is already "refusal" from the script; this empties the content, so a client
  // that reads the first block without checking finds none.
  if (chosen->stop == "refusal") {
    reply["content"] = json::array{};
    reply["stop_details"] = json::object{{"category", "harmful content"}};
  }
  httpx::FakeReply r = json_reply(200, reply);
  r.delay = delay;
  return r;
}

}  // namespace vc::ai
