// Google's Gemini API spoken as JSON over our own HTTP client: the paged
// model list and generateContent. Google names most failures with its own
// codes and reasons, read here, and has no client library of ours to retry
// for it, so busy and unreachable calls are tried once more here.
#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <map>

#include "ai/provider/client.h"
#include "ai/provider/reply_fields.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::ai {
namespace {

// Ends the listing even if Google keeps sending a next token: 20 pages of pageSize 1000 ask for at
// most 20,000 models. What was gathered by then is still offered, without an error.
constexpr int kMaxPages = 20;

// The result points into v, or at one shared empty array when the path is missing or holds
// something else, so callers can loop without checking. It is valid only while v lives unchanged;
// never pass a temporary.
const json::array& array_at(const json::value& v, std::initializer_list<std::string_view> path) {
  static const json::array kNone;
  const json::value* x = field_at(v, path);
  return x && x->is_array() ? x->as_array() : kNone;
}

// An unreachable failure is worth another try only while ctx is live. Busy needs no such test
// here, because google_do's wait comes back false once ctx has ended.
bool retryable(const Context& ctx, const vc::Error& err) {
  const std::string kind = kind_of(err);
  return kind == kKindBusy || (kind == kKindUnreachable && !ctx.done());
}

// Whether a three-digit version suffix (-001) ends the id; alias gets the
// id without it.
bool versioned(std::string_view id, std::string* alias) {
  // An id of just "-001" passes and gives an empty alias. That is harmless in google_models, which
  // never takes an empty id and so never finds it.
  if (id.size() < 4) return false;
  const std::string_view tail = id.substr(id.size() - 4);
  if (tail[0] != '-') return false;
  for (char c : tail.substr(1))
    if (c < '0' || c > '9') return false;
  *alias = std::string(id.substr(0, id.size() - 4));
  return true;
}

}  // namespace

// One sign of three is enough: the code, a limit of zero in the message, or a quota id holding
// "PerDay". google_error asks only on a 429, to tell a plan without quota from a provider that is
// merely busy.
bool google_no_quota(std::string_view code, std::string_view message,
                     const std::vector<std::string>& quota_ids) {
  // Matches a limit of exactly zero: "limit: 0, model" and a message ending in "limit: 0" match,
  // while "limit: 0.5", "limit: 05" and "limit: 10" do not.
  static const RE2 limit_zero(R"(\blimit: 0(?:[^0-9.]|$))");
  if (code == "quota_exceeded") return true;
  if (RE2::PartialMatch(message, limit_zero)) return true;
  return std::ranges::any_of(quota_ids,
                             [](const std::string& q) { return q.find("PerDay") != q.npos; });
}

// Starts from the kind the HTTP status means and lets named fields of the body override it. When
// the body is no JSON object, v stays null, the lookups give their defaults, and the status alone
// decides, with an empty message.
vc::Error google_error(const Secret& key, int status, std::string_view body) {
  json::value v;
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) v = std::move(*parsed);
  std::string_view kind = status_kind(status);
  const std::string message = text_at(v, {"error", "message"});
  std::string code;
  // The code may come as text or as a number. A number is kept as its JSON text, so 429 becomes
  // "429" and matches none of the names below.
  if (const json::value* c = field_at(v, {"error", "code"})) {
    code = c->is_string() ? std::string(c->as_string()) : json::serialize(*c);
    if (code.size() >= 2 && code.front() == '"' && code.back() == '"')
      code = code.substr(1, code.size() - 2);
  }
  const std::string state = text_at(v, {"error", "status"});
  std::vector<std::string> quota_ids;
  bool key_invalid = false;
  for (const auto& d : array_at(v, {"error", "details"})) {
    if (text_at(d, {"reason"}) == "API_KEY_INVALID") key_invalid = true;
    for (const auto& violation : array_at(d, {"violations"}))
      quota_ids.push_back(text_at(violation, {"quotaId"}));
  }
  // The first match wins, so a permission failure is refused even on a 429. Only the quota test
  // looks at the status; the named codes and states count whatever it is.
  if (code == "authentication" || code == "permission_denied" || state == "UNAUTHENTICATED" ||
      state == "PERMISSION_DENIED")
    kind = kKindRefused;
  else if (code == "payment_required" || code == "failed_precondition" ||
           state == "FAILED_PRECONDITION")
    kind = kKindNoCredit;
  else if (status == 429 && google_no_quota(code, message, quota_ids))
    kind = kKindNoQuota;
  // Has to come after the chain to win over it: a reply with state FAILED_PRECONDITION and the
  // reason API_KEY_INVALID ends as refused, not as no-credit.
  if (key_invalid) kind = kKindRefused;
  return provider_error(kind, status, detail_text(key, message));
}

// Takes a base with or without closing slashes and joins with exactly one. The path must not begin
// with a slash and must already be encoded, as it is added unchanged.
std::string ProviderClient::google_url(std::string_view path) const {
  std::string base = options_.google_url;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(path);
}

Result<json::value> ProviderClient::google_once(const Context& ctx, const Secret& key,
                                                std::string_view method, std::string_view path,
                                                const std::string& body) const {
  std::vector<httpx::Header> h{{"x-goog-api-key", key.value()}, {"Accept", "application/json"}};
  if (!body.empty()) h.push_back({"Content-Type", "application/json"});
  // Goes to http_ directly, not through send, which has retries of its own. Stacked under
  // google_do's loop, the default of 1 retry would allow 2 × 2 = 4 requests instead of 2.
  auto res = http_->send(ctx, {.method = std::string(method),
                               .url = google_url(path),
                               .headers = std::move(h),
                               .body = body,
                               .max_body = kReplyCap});
  if (!res) return fail(transport_error(ctx, key, res.error()));
  if (res->status < 200 || res->status > 299)
    return fail(google_error(key, res->status, res->body));
  auto v = json::parse(res->body);
  if (!v || !v->is_object())
    return fail(
        provider_error(kKindOther, res->status, "the reply was not what Google's API sends"));
  return std::move(*v);
}

// With the default of 1 retry: attempt 0 fails as busy, wait(ctx, 0) pauses 1 × 500 ms, attempt 1
// runs, and its result is returned either way because 1 >= 1. Failures that are not retryable
// return at once.
Result<json::value> ProviderClient::google_do(const Context& ctx, const Secret& key,
                                              std::string_view method, std::string_view path,
                                              const std::string& body) const {
  for (int retries = 0;; ++retries) {
    auto got = google_once(ctx, key, method, path, body);
    if (got || !retryable(ctx, got.error()) || retries >= options_.retries) return got;
    // When ctx ends during the pause, the caller gets the provider's last failure, not a separate
    // error about the wait.
    if (!wait(ctx, retries)) return got;
  }
}

// Gathers the pages first and filters afterwards, because a versioned id is dropped only if its
// alias was listed, perhaps on a later page. A failure on one page fails the whole list.
Result<std::vector<Model>> ProviderClient::google_models(const Context& ctx,
                                                         const Secret& key) const {
  std::map<std::string, std::string> taken;  // id → display name
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    std::string path = "models?";
    if (!token.empty())
      path +=
          "pageSize=1000&pageToken=" + boost::urls::encode(token, boost::urls::unreserved_chars);
    else
      path += "pageSize=1000";
    const json::value v = TRY(google_do(ctx, key, "GET", path, {}));
    for (const auto& m : array_at(v, {"models"})) {
      // A model that names no methods is skipped too, since none_of is true for an empty list.
      const auto& methods = array_at(m, {"supportedGenerationMethods"});
      if (std::ranges::none_of(methods, [](const json::value& x) {
            return x.is_string() && x.as_string() == "generateContent";
          }))
        continue;
      const std::string display = text_at(m, {"displayName"});
      std::string name = text_at(m, {"name"});
      if (name.starts_with("models/")) name = name.substr(7);
      // Both names are taken: "models/m-001" with the base id "m" adds "m-001" and "m", and the
      // filter below then keeps only "m". An id seen again keeps its first display name.
      for (const std::string& id : {name, text_at(m, {"baseModelId"})})
        if (!id.empty()) taken.try_emplace(id, display);
    }
    token = text_at(v, {"nextPageToken"});
    if (token.empty()) break;
  }
  std::vector<ListedModel> offered;
  for (const auto& [id, display] : taken) {  // ascending byte order
    std::string alias;
    if (versioned(id, &alias) && taken.contains(alias)) continue;
    if (!lookup(kProviderGoogle, id) && !google_answers(id)) continue;
    offered.push_back(described(kProviderGoogle, id, display, 0));
  }
  return in_order(std::move(offered));
}

AskOutcome ProviderClient::google_ask(const Context& ctx, const Secret& key,
                                      const Question& q) const {
  std::string form;
  if (!q.schema.empty()) {
    // The form is later pasted into the body as raw text, so it must read as a JSON object first.
    // If it does not, the call ends here and nothing is sent.
    auto written = form_as_written(q.schema);
    if (!written) return {.error = written.error()};
    form = std::move(*written);
  }
  // The system text and then the shared text lead the body, so questions that differ only in
  // picture or input begin with the same bytes.
  json::array parts;
  if (!q.shared.empty()) parts.push_back(json::object{{"text", q.shared}});
  if (!q.picture.empty())
    parts.push_back(json::object{
        {"inlineData",
         json::object{{"mimeType", "image/jpeg"},
                      {"data", crypto::base64_encode(q.picture, crypto::Padding::Padded)}}}});
  if (!q.input.empty()) parts.push_back(json::object{{"text", q.input}});
  json::array contents;
  contents.push_back(json::object{{"role", "user"}, {"parts", std::move(parts)}});
  json::object system{{"parts", json::array{json::object{{"text", q.system}}}}};

  // Written by hand around the form, so the provider gets it exactly as
  // the feature wrote it, never re-encoded.
  std::string body = "{\"systemInstruction\":" + json::serialize(system);
  body += ",\"contents\":" + json::serialize(contents);
  body += ",\"generationConfig\":{";
  // Each member adds a comma only if one stands before it. With max_tokens 800, no form and effort
  // "low" on a model lookup knows, this gives
  // "maxOutputTokens":800,"thinkingConfig":{"thinkingLevel":"LOW"}.
  std::string config;
  if (q.max_tokens != 0) config += "\"maxOutputTokens\":" + std::to_string(q.max_tokens);
  if (!form.empty()) {
    if (!config.empty()) config += ",";
    config += "\"responseMimeType\":\"application/json\",\"responseJsonSchema\":" + form;
  }
  // The effort is left out for a model that lookup does not know, even if the question names one.
  if (!q.effort.empty() && lookup(kProviderGoogle, q.model)) {
    std::string level = q.effort;
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!config.empty()) config += ",";
    config += "\"thinkingConfig\":{\"thinkingLevel\":" + json::serialize(json::value(level)) + "}";
  }
  body += config + "}}";

  const std::string path =
      "models/" + boost::urls::encode(q.model, boost::urls::unreserved_chars) + ":generateContent";
  auto v = google_do(ctx, key, "POST", path, body);
  if (!v) return {.error = v.error()};

  Answer a;
  // The prompt count includes the cached tokens, so they are taken off to count none twice: 1000
  // prompt tokens with 600 cached give 400 input and 600 cache reads. Thinking tokens count as
  // output. This is filled in before the checks below, so that their failures still carry the
  // usage.
  const int64_t cached = count_at(*v, {"usageMetadata", "cachedContentTokenCount"});
  a.usage = {.input_tokens =
                 std::max<int64_t>(0, count_at(*v, {"usageMetadata", "promptTokenCount"}) - cached),
             .output_tokens = count_at(*v, {"usageMetadata", "candidatesTokenCount"}) +
                              count_at(*v, {"usageMetadata", "thoughtsTokenCount"}),
             .cache_read_tokens = cached};
  const json::array& candidates = array_at(*v, {"candidates"});
  // A prompt blocked as a whole brings no candidate, only a blockReason. The errors from here on
  // pass status 0, because the HTTP call itself succeeded.
  if (candidates.empty()) {
    const std::string blocked = text_at(*v, {"promptFeedback", "blockReason"});
    if (!blocked.empty())
      return {.answer = a, .error = provider_error(kKindDeclined, 0, detail_text(key, blocked))};
    return {.answer = a, .error = provider_error(kKindOther, 0, "the reply held no answer")};
  }
  const json::value& first = candidates.front();
  const std::string finish = text_at(first, {"finishReason"});
  static constexpr std::string_view kDeclined[] = {"SAFETY",
                                                   "RECITATION",
                                                   "LANGUAGE",
                                                   "BLOCKLIST",
                                                   "PROHIBITED_CONTENT",
                                                   "SPII",
                                                   "IMAGE_SAFETY",
                                                   "IMAGE_PROHIBITED_CONTENT",
                                                   "IMAGE_RECITATION"};
  if (std::ranges::find(kDeclined, finish) != std::end(kDeclined))
    return {.answer = a, .error = provider_error(kKindDeclined, 0, detail_text(key, finish))};
  // An answer cut off by the token limit is kept as an answer and marked by its stop. "STOP" or no
  // reason at all leaves the default stop; any other reason becomes an error naming it.
  if (finish == "MAX_TOKENS") {
    a.stop = std::string(kStopLength);
  } else if (finish != "STOP" && !finish.empty()) {
    return {
        .answer = a,
        .error = provider_error(kKindOther, 0, detail_text(key, "the answer ended as " + finish))};
  }
  std::string text;
  // Parts marked as thought hold the model's reasoning and must not reach the answer. The others
  // are joined with nothing between them, and only the ends of the whole are trimmed.
  for (const auto& p : array_at(first, {"content", "parts"})) {
    const json::value* thought = field_at(p, {"thought"});
    if (thought && thought->is_bool() && thought->as_bool()) continue;
    text += text_at(p, {"text"});
  }
  a.text = std::string(trim(text));
  return {.answer = std::move(a)};
}

}  // namespace vc::ai
