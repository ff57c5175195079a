#include "ai/fake_models.h"

#include <cstdlib>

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
  out.push_back(
      model_json("claude-verse-6", "Claude Verse 6", "2026-11-01T00:00:00Z", "active", true));
  out.push_back(model_json("claude-sonnet-4-5", "Claude Sonnet 4.5", "2025-09-29T00:00:00Z",
                           "deprecated", true));
  return out;
}

std::string query_param(std::string_view query, std::string_view name) {
  for (const std::string& part : split(query, '&')) {
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == part.npos ? "" : std::string(part.substr(eq + 1));
  }
  return {};
}

}  // namespace

json::value fill_form(const json::value& schema, int depth) {
  const json::object* o = schema.if_object();
  if (!o) return nullptr;
  const json::value* type = o->if_contains("type");
  const std::string t = type && type->is_string() ? std::string(type->as_string()) : "";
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
  return std::unique_ptr<FakeModels>(new FakeModels(std::move(server)));
}

FakeModels::~FakeModels() {
  stop();
}

void FakeModels::install() {
  server_->fallback([this](const httpx::FakeRequest& req) { return answer(req); });
}

std::string FakeModels::base_url() const {
  return server_->url();
}

void FakeModels::set_script(FakeScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

vc::Status FakeModels::set_script_json(std::string_view text) {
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
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(cleared_, all.size())));
  std::erase_if(all, [](const httpx::FakeRequest& r) { return r.path.starts_with("/_fake/"); });
  return all;
}

void FakeModels::clear_requests() {
  const size_t n = server_->request_count();
  std::lock_guard lock(mu_);
  seen_.clear();
  cleared_ = n;
}

void FakeModels::stop() {
  if (server_) server_->stop();
}

httpx::FakeReply FakeModels::answer(const httpx::FakeRequest& req) {
  if (req.path == "/_fake/requests") {
    if (req.method == "DELETE") {
      clear_requests();
      return {.status = 204};
    }
    return json_reply(200, json::to_value(requests()));
  }
  if (req.path == "/_fake/script" && req.method == "PUT") {
    if (auto st = set_script_json(req.body); !st)
      return {.status = 400, .body = st.error().message()};
    return {.status = 204};
  }
  FakeSeen seen{.path = req.target, .body = req.body};
  for (const auto& h : req.headers) seen.headers.push_back(h.name);
  constexpr std::string_view kAnthropic = "/anthropic/";
  if (req.path.starts_with(kAnthropic)) seen.provider = std::string(kProviderAnthropic);
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
  }
  if (seen.provider == kProviderAnthropic)
    return anthropic(req, req.path.substr(kAnthropic.size() - 1));
  return {.status = 404, .body = "not found"};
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
  const FakeAnswer* chosen = nullptr;
  for (const auto& a : script.answers)
    if (req.body.find(a.when) != std::string::npos) {
      chosen = &a;
      break;
    }
  FakeAnswer plain;
  if (!chosen) chosen = &plain;
  const Duration delay = std::chrono::milliseconds(chosen->delay_ms);
  if (!chosen->redirect.empty() && req.query.find("hop=") == std::string::npos) {
    httpx::FakeReply r{.status = 307, .headers = {{"Location", chosen->redirect}}};
    r.delay = delay;
    return r;
  }
  if (chosen->body) {
    httpx::FakeReply r{.status = static_cast<int>(chosen->status ? chosen->status : 200),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = *chosen->body};
    r.delay = delay;
    return r;
  }
  std::string text = "ok";
  if (chosen->text) {
    text = *chosen->text;
  } else if (chosen->form) {
    text = json::serialize(*chosen->form);
  } else if (const json::value* schema = [&]() -> const json::value* {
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
  if (chosen->stop == "refusal") {
    reply["content"] = json::array{};
    reply["stop_details"] = json::object{{"category", "harmful content"}};
  }
  httpx::FakeReply r = json_reply(200, reply);
  r.delay = delay;
  return r;
}

}  // namespace vc::ai
