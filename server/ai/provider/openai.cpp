// OpenAI's Models and Chat Completions APIs, and the same format as a
// household's own model server speaks it (provider compatible), as JSON
// over our own HTTP client. The self-run server gets plain text only: no
// picture, effort or cache key, every listed model offered unjudged.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ai/provider/client.h"
#include "ai/provider/reply_fields.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::ai {
namespace {

// The listing stops here even if has_more stays true, and goes on with the models it has.
constexpr int kMaxPages = 100;
constexpr std::string_view kUncheckedNote =
    "Not checked: the server can't tell what this model can do.";
constexpr std::string_view kPathAdvice =
    "nothing in OpenAI's format answered at that address; check its path, which often ends in /v1";

// Decides between the two dialects throughout this code. A provider name other than
// kProviderCompatible is treated as OpenAI itself.
bool compatible(std::string_view provider) {
  return provider == kProviderCompatible;
}

// The key as a bearer credential, only when there is one: a self-run model
// may take none.
std::vector<httpx::Header> headers(const Secret& key) {
  std::vector<httpx::Header> h{{"Accept", "application/json"}};
  if (!key.value().empty()) h.push_back({"Authorization", "Bearer " + key.value()});
  return h;
}

// Codes of a 429 that mean the account's money or spending limit is used
// up, not that the provider is busy.
bool spend_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"insufficient_quota",
                                                "credit_balance_exhausted",
                                                "organization_spend_limit_exceeded",
                                                "project_spend_limit_exceeded",
                                                "api_key_spend_limit_exceeded",
                                                "organization_usage_limit_exceeded"};
  return std::ranges::find(kCodes, code) != std::end(kCodes);
}

// The status gives the kind, and only a 429 looks further, at the error's code and type: either
// one may carry the spending name that turns busy into no-credit.
vc::Error answer_error(std::string_view provider, const Secret& key, const httpx::Response& res) {
  std::string_view kind = status_kind(res.status);
  std::string message;
  auto v = json::parse(res.body);
  if (v && v->is_object()) {
    message = text_at(*v, {"error", "message"});
    if (res.status == 429 &&
        (spend_code(text_at(*v, {"error", "code"})) || spend_code(text_at(*v, {"error", "type"}))))
      kind = kKindNoCredit;
  } else {
    // A body that is not a JSON object, such as a proxy's HTML page, becomes the message itself;
    // detail_text shortens it and takes the key out.
    message = res.body;
  }
  // On a self-run server a 404 most likely means a wrong path, so fixed advice replaces both the
  // kind and the server's own message. OpenAI's 404 keeps the kind of its status.
  if (compatible(provider) && res.status == 404)
    return provider_error(kKindUnreachable, res.status, kPathAdvice);
  return provider_error(kind, res.status, detail_text(key, message));
}

// For "m-2024-08-06" the last 11 characters are "-2024-08-06", with dashes at 0, 5 and 8 and
// digits elsewhere, so alias becomes "m". Only the shape is checked, not whether the date exists.
// alias is left untouched when the answer is false.
bool dated(std::string_view id, std::string* alias) {
  // -YYYY-MM-DD at the end.
  if (id.size() < 11) return false;
  const std::string_view tail = id.substr(id.size() - 11);
  for (size_t i = 0; i < tail.size(); ++i) {
    const bool dash = i == 0 || i == 5 || i == 8;
    if (dash ? tail[i] != '-' : (tail[i] < '0' || tail[i] > '9')) return false;
  }
  *alias = std::string(id.substr(0, id.size() - 11));
  return true;
}

}  // namespace

// Callers append "models" or "chat/completions" directly, so the base has to end in a slash. It is
// added to a household's address here, while openai_url is used as configured and must bring its
// own.
std::string ProviderClient::openai_base(std::string_view provider, std::string_view address) const {
  if (!compatible(provider)) return options_.openai_url;
  std::string base(address);
  if (!base.ends_with('/')) base += '/';
  return base;
}

// The first 32 of the 64 hex digits are the first 16 bytes of the hash. Equal cache keys give
// equal text, so repeated questions still match each other.
std::string prompt_cache_key(std::string_view cache_key) {
  return crypto::sha256_hex(cache_key).substr(0, 32);
}

// Reads the pages, removes repeated ids, then either offers everything (a self-run server) or
// filters by what is known of OpenAI's models. An error on one page fails the whole list.
Result<std::vector<Model>> ProviderClient::openai_models(const Context& ctx,
                                                         std::string_view provider,
                                                         const Secret& key,
                                                         std::string_view address) const {
  const std::string base = openai_base(provider, address);
  std::vector<std::pair<std::string, int64_t>> listed;  // id, created
  std::string after;
  for (int page = 0; page < kMaxPages; ++page) {
    std::string url = base + "models";
    if (!after.empty()) url += "?after=" + after;
    auto res = send(ctx, {.method = "GET", .url = url, .headers = headers(key)});
    if (!res) return fail(transport_error(ctx, key, res.error()));
    if (res->status < 200 || res->status > 299) return fail(answer_error(provider, key, *res));
    auto v = json::parse(res->body);
    if (!v || !v->is_object())
      return fail(provider_error(kKindOther, res->status, "the model list is not JSON"));
    std::string last;
    if (const json::value* data = field_at(*v, {"data"}); data && data->is_array())
      for (const auto& m : data->as_array()) {
        std::string id = text_at(m, {"id"});
        if (id.empty()) continue;
        last = id;
        listed.emplace_back(std::move(id), count_at(m, {"created"}));
      }
    const json::value* more = field_at(*v, {"has_more"});
    // Another page is asked for only when has_more is true and this page gave an id to continue
    // from. A server that sends no has_more is done after one page, and an empty page can't cause
    // a loop on the same request.
    if (!more || !more->is_bool() || !more->as_bool() || last.empty()) break;
    after = std::move(last);
  }
  // Sorting by id and then by created puts repeats side by side with the earliest first, and the
  // set keeps that one: ("m", 5) and ("m", 3) leave ("m", 3). It also gives the self-run list its
  // order, as that list skips in_order.
  std::ranges::sort(listed);
  std::set<std::string> ids;
  std::vector<std::pair<std::string, int64_t>> once;
  for (auto& l : listed)
    if (ids.insert(l.first).second) once.push_back(std::move(l));

  if (compatible(provider)) {
    std::vector<Model> out;
    for (const auto& [id, created] : once)
      out.push_back({.id = id,
                     .name = id,
                     .suggested = false,
                     .pictures = false,
                     .forms = true,
                     .note = std::string(kUncheckedNote)});
    return out;
  }
  std::vector<ListedModel> offered;
  for (const auto& [id, created] : once) {
    std::string alias;
    // ids already holds the ids of all pages, so a dated id is dropped whenever its plain name is
    // listed too. If only the dated one is listed, it stays.
    if (dated(id, &alias) && ids.contains(alias)) continue;
    if (!lookup(kProviderOpenAI, id) && !openai_answers(id)) continue;
    offered.push_back(described(kProviderOpenAI, id, {}, created));
  }
  return in_order(std::move(offered));
}

AskOutcome ProviderClient::openai_ask(const Context& ctx, std::string_view provider,
                                      const Secret& key, std::string_view address,
                                      const Question& q) const {
  std::string form;
  if (!q.schema.empty()) {
    // The form is pasted into the body unescaped, so text that is no JSON object is refused before
    // a request is made.
    auto written = form_as_written(q.schema);
    if (!written) return {.error = written.error()};
    form = std::move(*written);
  }
  const bool own = compatible(provider);
  json::array messages;
  if (own) {
    // The self-run server gets one plain string instead of a list of parts. The blank line is put
    // in only between two texts: "A" and "B" give "A\n\nB", and "A" alone stays "A".
    std::string text = q.shared;
    if (!q.shared.empty() && !q.input.empty()) text += "\n\n";
    text += q.input;
    messages.push_back(json::object{{"role", "system"}, {"content", q.system}});
    messages.push_back(json::object{{"role", "user"}, {"content", std::move(text)}});
  } else {
    // Shared text comes first, so questions with the same model, system and shared text begin with
    // the same bytes whatever picture or input follows.
    json::array parts;
    if (!q.shared.empty()) parts.push_back(json::object{{"type", "text"}, {"text", q.shared}});
    if (!q.picture.empty())
      parts.push_back(json::object{
          {"type", "image_url"},
          {"image_url",
           json::object{{"url", "data:image/jpeg;base64," +
                                    crypto::base64_encode(q.picture, crypto::Padding::Padded)}}}});
    if (!q.input.empty()) parts.push_back(json::object{{"type", "text"}, {"text", q.input}});
    messages.push_back(json::object{{"role", "developer"}, {"content", q.system}});
    messages.push_back(json::object{{"role", "user"}, {"content", std::move(parts)}});
  }

  // Written by hand around the form, so the provider gets it exactly as
  // the feature wrote it, never re-encoded.
  std::string body = "{";
  body += "\"model\":" + json::serialize(json::value(q.model));
  body += ",\"messages\":" + json::serialize(messages);
  // The token limit goes by a different name in each dialect. Effort and cache key are sent to
  // OpenAI only, whereas the form below is sent to both.
  if (own) {
    body += ",\"max_tokens\":" + std::to_string(q.max_tokens);
  } else {
    body += ",\"max_completion_tokens\":" + std::to_string(q.max_tokens);
    body += ",\"reasoning_effort\":" + json::serialize(json::value(q.effort));
    if (!q.cache_key.empty())
      body +=
          ",\"prompt_cache_key\":" + json::serialize(json::value(prompt_cache_key(q.cache_key)));
  }
  if (!form.empty())
    body +=
        ",\"response_format\":{\"type\":\"json_schema\",\"json_schema\":{\"name\":\"answer\","
        "\"strict\":true,\"schema\":" +
        form + "}}";
  body += "}";

  std::vector<httpx::Header> h = headers(key);
  h.push_back({"Content-Type", "application/json"});
  auto res = send(ctx, {.method = "POST",
                        .url = openai_base(provider, address) + "chat/completions",
                        .headers = std::move(h),
                        .body = std::move(body)});
  if (!res) return {.error = transport_error(ctx, key, res.error())};
  if (res->status < 200 || res->status > 299) return {.error = answer_error(provider, key, *res)};
  auto v = json::parse(res->body);
  if (!v || !v->is_object())
    return {.error = provider_error(kKindOther, res->status, "the answer is not JSON")};

  Answer a;
  // The prompt count includes tokens read from and written to the cache, so both are taken off:
  // 1000 with 600 read and 100 written leave 300 input tokens. The floor of 0 covers counts that
  // don't add up. The errors below return this usage with them.
  const int64_t cached = count_at(*v, {"usage", "prompt_tokens_details", "cached_tokens"});
  const int64_t written = count_at(*v, {"usage", "prompt_tokens_details", "cache_write_tokens"});
  a.usage = {.input_tokens =
                 std::max<int64_t>(0, count_at(*v, {"usage", "prompt_tokens"}) - cached - written),
             .output_tokens = count_at(*v, {"usage", "completion_tokens"}),
             .cache_read_tokens = cached,
             .cache_write_tokens = written};
  const json::value* choices = field_at(*v, {"choices"});
  if (!choices || !choices->is_array() || choices->as_array().empty())
    return {.answer = a, .error = provider_error(kKindOther, 0, "the reply held no answer")};
  const json::value& first = choices->as_array().front();
  const std::string finish = text_at(first, {"finish_reason"});
  // A refusal arrives with a success status, either as its own message field or as the finish
  // reason, so it has to be caught before the content is read as an answer.
  if (!text_at(first, {"message", "refusal"}).empty() || finish == "content_filter")
    return {.answer = a, .error = provider_error(kKindDeclined)};
  // Only "length" marks a cut-off answer; every other reason left here, or none, counts as a
  // normal end.
  a.stop = std::string(finish == "length" ? kStopLength : kStopEnd);
  a.text = std::string(trim(text_at(first, {"message", "content"})));
  return {.answer = std::move(a)};
}

}  // namespace vc::ai
