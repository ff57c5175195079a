// Anthropic's Models and Messages APIs, spoken as JSON over our own HTTP
// client: the listing of what a key may use and one question in the
// Messages API's beta form with server-side fallback.
#include <fmt/format.h>

#include "ai/provider/client.h"
#include "ai/provider/reply_fields.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::ai {
namespace {

constexpr std::string_view kVersion = "2023-06-01";
// Sent with questions only; the model listing goes without it.
constexpr std::string_view kBeta = "server-side-fallback-2026-07-01";

// The headers common to both calls; anthropic_ask adds the beta and content type ones.
std::vector<httpx::Header> headers(const Secret& key) {
  return {{"X-Api-Key", key.value()},
          {"anthropic-version", std::string(kVersion)},
          {"Accept", "application/json"}};
}

// An error answer as a provider error: its kind from the status (a billing
// error is no credit at any status) and the API's message, cleaned.
vc::Error answer_error(const Secret& key, const httpx::Response& res) {
  std::string_view kind = status_kind(res.status);
  std::string message;
  if (auto v = json::parse(res.body)) {
    // A 400 of this type, for instance, is reported as no credit, where its status alone would
    // give the catch-all kind.
    if (text_at(*v, {"error", "type"}) == "billing_error") kind = kKindNoCredit;
    message = text_at(*v, {"error", "message"});
  } else {
    // A body that is not JSON, such as a proxy's error page, serves as the message itself;
    // detail_text scrubs and shortens it.
    message = res.body;
  }
  return provider_error(kind, res.status, detail_text(key, message));
}

// Sums the tokens of an answer. When the reply breaks its usage down into iterations, those are
// added up and the top-level counts are left out, so nothing counts twice: iterations of 100 and
// 40 input tokens give 140. Without a usage object the result is a default Usage.
Usage usage_of(const json::value& reply) {
  Usage u;
  const json::value* usage = field_at(reply, {"usage"});
  if (!usage) return u;
  const auto add = [&u](const json::value& from) {
    u.input_tokens += count_at(from, {"input_tokens"});
    u.output_tokens += count_at(from, {"output_tokens"});
    u.cache_read_tokens += count_at(from, {"cache_read_input_tokens"});
    u.cache_write_tokens += count_at(from, {"cache_creation_input_tokens"});
  };
  const json::value* iterations = field_at(*usage, {"iterations"});
  if (iterations && iterations->is_array() && !iterations->as_array().empty()) {
    for (const auto& it : iterations->as_array()) add(it);
  } else {
    add(*usage);
  }
  return u;
}

json::object text_block(std::string_view text) {
  return {{"type", "text"}, {"text", text}};
}

}  // namespace

// Walks the listing page by page, keeps the models this server can put questions to, and lets
// in_order sort them. An error on any page fails the whole listing instead of returning part of
// it.
Result<std::vector<Model>> ProviderClient::anthropic_models(const Context& ctx,
                                                            const Secret& key) const {
  std::vector<ListedModel> kept;
  std::string after;
  // The bound ends the walk even if the provider keeps reporting more: at most 100 requests of up
  // to 1000 models.
  for (int page = 0; page < 100; ++page) {
    std::string url = options_.anthropic_url + "v1/models?limit=1000";
    if (!after.empty()) url += "&after_id=" + after;
    auto res = send(ctx, {.method = "GET", .url = url, .headers = headers(key)});
    if (!res) return fail(transport_error(ctx, key, res.error()));
    if (res->status < 200 || res->status > 299) return fail(answer_error(key, *res));
    auto v = json::parse(res->body);
    if (!v || !v->is_object())
      return fail(provider_error(kKindOther, res->status, "the model list is not JSON"));
    if (const json::value* data = field_at(*v, {"data"}); data && data->is_array()) {
      for (const auto& m : data->as_array()) {
        const std::string lifecycle = text_at(m, {"lifecycle"});
        if (lifecycle == "deprecated" || lifecycle == "retired") continue;
        // anthropic_ask puts an effort into every request, so a model without support for it is
        // not offered.
        if (!flag_at(m, {"capabilities", "effort", "supported"})) continue;
        const std::string id = text_at(m, {"id"});
        if (id.empty()) continue;
        ListedModel l;
        l.model.id = id;
        l.model.name = text_at(m, {"display_name"});
        if (l.model.name.empty()) l.model.name = id;
        l.model.pictures = flag_at(m, {"capabilities", "image_input", "supported"});
        l.model.forms = flag_at(m, {"capabilities", "structured_outputs", "supported"});
        // A missing or unreadable date leaves newer at 0, which sorts the model as the oldest of
        // its equals.
        if (auto t = parse_rfc3339(text_at(m, {"created_at"}))) l.newer = t->unix();
        // The catalogue adds the suggestion, note, price and place; the name and the abilities
        // stay as the provider listed them.
        if (auto row = lookup(kProviderAnthropic, id)) {
          l.model.suggested = row->first.suggested;
          l.model.note = std::string(row->first.note);
          l.model.price = row->first.price;
          l.order = row->second;
        } else {
          l.order = static_cast<int64_t>(catalogue_rows(kProviderAnthropic).size());
        }
        kept.push_back(std::move(l));
      }
    }
    after = text_at(*v, {"last_id"});
    // Without a last_id the next request would fetch the first page again, so the walk ends even
    // when has_more is set.
    if (!flag_at(*v, {"has_more"}) || after.empty()) break;
  }
  return in_order(std::move(kept));
}

// Builds one user message, sends it and turns the reply into text, usage and a stop reason. The
// outcome may hold both an answer and an error, as a refusal does.
AskOutcome ProviderClient::anthropic_ask(const Context& ctx, const Secret& key,
                                         const Question& q) const {
  std::string form;
  // The schema is checked before anything is sent, so a broken one costs no request.
  if (!q.schema.empty()) {
    auto written = form_as_written(q.schema);
    if (!written) return {.error = written.error()};
    form = std::move(*written);
  }
  json::array content;
  // The shared text goes first because prompt caching matches a request from its beginning: the
  // picture and the input vary behind it without spoiling the cached part.
  if (!q.shared.empty()) {
    json::object shared = text_block(q.shared);
    shared["cache_control"] = json::object{{"type", "ephemeral"}};
    content.push_back(std::move(shared));
  }
  if (!q.picture.empty())
    content.push_back(json::object{
        {"type", "image"},
        {"source",
         json::object{{"type", "base64"},
                      {"media_type", "image/jpeg"},
                      {"data", crypto::base64_encode(q.picture, crypto::Padding::Padded)}}}});
  if (!q.input.empty()) content.push_back(text_block(q.input));
  json::array messages;
  messages.push_back(json::object{{"role", "user"}, {"content", std::move(content)}});
  json::array system;
  system.push_back(text_block(q.system));

  // Written by hand around the form, so the provider gets it exactly as
  // the feature wrote it, never re-encoded.
  std::string body = "{";
  // Values are serialized so that quotes and control characters in them are escaped; only the form
  // goes in raw, which is why it had to parse as an object first.
  body += "\"model\":" + json::serialize(json::value(q.model));
  body += ",\"max_tokens\":" + std::to_string(q.max_tokens);
  body += ",\"system\":" + json::serialize(system);
  body += ",\"messages\":" + json::serialize(messages);
  body += ",\"output_config\":{\"effort\":" + json::serialize(json::value(q.effort));
  if (!form.empty()) body += ",\"format\":{\"type\":\"json_schema\",\"schema\":" + form + "}";
  body += "}";
  body += ",\"fallbacks\":\"default\"";
  // Marks the request as a whole for caching only when no shared block already carries a mark of
  // its own.
  if (!q.cache_key.empty() && q.shared.empty())
    body += ",\"cache_control\":{\"type\":\"ephemeral\"}";
  body += "}";

  std::vector<httpx::Header> h = headers(key);
  h.push_back({"anthropic-beta", std::string(kBeta)});
  h.push_back({"Content-Type", "application/json"});
  auto res = send(ctx, {.method = "POST",
                        .url = options_.anthropic_url + "v1/messages?beta=true",
                        .headers = std::move(h),
                        .body = std::move(body)});
  if (!res) return {.error = transport_error(ctx, key, res.error())};
  if (res->status < 200 || res->status > 299) return {.error = answer_error(key, *res)};
  auto v = json::parse(res->body);
  if (!v || !v->is_object())
    return {.error = provider_error(kKindOther, res->status, "the answer is not JSON")};

  Answer a;
  // Read before the stop reason is looked at, so that a refusal still reports the tokens it used.
  a.usage = usage_of(*v);
  const std::string stop = text_at(*v, {"stop_reason"});
  // A refusal arrives with a success status, so it has to be recognised here. The error carries
  // status 0, which keeps a misleading HTTP code out of its message.
  if (stop == "refusal") {
    a.stop = std::string(kStopEnd);
    return {.answer = a,
            .error = provider_error(kKindDeclined, 0,
                                    detail_text(key, text_at(*v, {"stop_details", "category"})))};
  }
  // Running out of output tokens and running out of context both count as cut short; every other
  // reason is a normal end.
  a.stop = std::string(stop == "max_tokens" || stop == "model_context_window_exceeded" ? kStopLength
                                                                                       : kStopEnd);
  // Text blocks are joined without a separator and blocks of other types are skipped; with no text
  // block at all the answer's text is empty.
  std::string text;
  if (const json::value* blocks = field_at(*v, {"content"}); blocks && blocks->is_array())
    for (const auto& b : blocks->as_array())
      if (text_at(b, {"type"}) == "text") text += text_at(b, {"text"});
  a.text = std::string(trim(text));
  return {.answer = std::move(a)};
}

}  // namespace vc::ai
