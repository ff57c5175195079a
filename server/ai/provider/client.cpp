/*
 * Holds what the provider dialects share: choosing the dialect for a call, sending with retries,
 * judging redirects, and turning failures into errors that can be shown. A call enters through
 * models or ask, goes on to the provider's own method, and from there to send, which hands back
 * the last response whatever its status. Text from a provider or the transport passes through
 * detail_text before it enters an error, so the key is scrubbed from it. Cancellation and
 * deadlines come in through the Context.
 */
#include "ai/provider/client.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/text.h"

namespace vc::ai {
namespace {

constexpr size_t kDetailBytes = 300;
// The longest a Retry-After is waited for by a call that has no deadline.
constexpr Duration kMostRetryWait = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The statuses our one retry is for: timed out, conflicting, throttled or
// failing at the provider.
bool retried(int status) {
  // Wider than the busy kind of status_kind: a 409 is tried again, but if it persists it is
  // reported as the catch-all kind.
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

}  // namespace

// Builds the one error form used for providers: a ProviderError for code to inspect through
// kind_of, and a message for people. A status of 0 leaves the HTTP part out, and an empty detail
// its colon.
vc::Error provider_error(std::string_view kind, int status, std::string_view detail) {
  auto d = std::make_shared<ProviderError>();
  d->kind = kind;
  d->status = status;
  d->detail = detail;
  std::string message = "provider: " + d->kind;
  if (status != 0) message += fmt::format(" (HTTP {})", status);
  if (!d->detail.empty()) message += ": " + d->detail;
  return vc::Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(d));
}

// An error without a ProviderError attached counts as the catch-all kind.
std::string kind_of(const vc::Error& err) {
  const ProviderError* e = err.as<ProviderError>();
  return e ? e->kind : std::string(kKindOther);
}

std::string_view status_kind(int status) {
  if (status == 401 || status == 403) return kKindRefused;
  if (status == 402) return kKindNoCredit;
  if (status == 408 || status == 429 || status >= 500) return kKindBusy;
  return kKindOther;
}

std::string detail_text(const Secret& key, std::string_view message) {
  // Scrubbing comes first: folding blanks or cutting the text could leave a piece of the key that
  // no longer matches it whole.
  const std::string scrubbed = key.scrub(message);
  std::string out;
  out.reserve(scrubbed.size());
  bool space = false;
  for (char c : scrubbed) {
    if (is_space(c)) {
      // A blank is only remembered here and written before the next visible character, so runs
      // shrink to one space and none is left at either end: " a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > kDetailBytes) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If one fills bytes
    // 299 to 301, the cut moves from 300 to 299 and drops it whole.
    size_t cut = kDetailBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

vc::Error transport_error(const Context& ctx, const Secret& key, const vc::Error& failure) {
  // The context is asked first, because a cancelled or expired call also surfaces as some
  // transport failure, whose text would hide the real cause.
  if (auto why = ctx.err()) {
    if (why->is(ErrorKind::Canceled))
      return provider_error(kKindUnreachable, 0, "the app stopped waiting before the answer came");
    return provider_error(kKindUnreachable, 0, "no answer in time");
  }
  if (failure.is(ErrorKind::DeadlineExceeded) || failure.is(ErrorKind::Timeout))
    return provider_error(kKindUnreachable, 0, "no answer in time");
  const std::string text = detail_text(key, httpx::redact(failure).message());
  // A failed request means the provider was not reached, except when the reply was too large: then
  // it did answer, and the catch-all kind applies.
  if (failure.as<httpx::UrlError>() && !failure.is(ErrorKind::TooLarge))
    return provider_error(kKindUnreachable, 0, text);
  return provider_error(kKindOther, 0, text);
}

Result<std::string> valid_address(std::string_view typed) {
  const std::string text(trim(typed));
  auto u = boost::urls::parse_uri(text);
  const std::string scheme = u ? lower(u->scheme()) : "";
  if (!u || !u->has_authority() || u->encoded_host().empty() ||
      (scheme != "http" && scheme != "https"))
    return fail(vc::Error::invalid(
        "enter the address with http:// or https://, such as http://192.168.1.20:11434/v1"));
  if (u->has_userinfo())
    return fail(vc::Error::invalid("leave the user name and password out of the address"));
  if (u->has_query() || u->has_fragment())
    return fail(vc::Error::invalid("leave everything after ? or # out of the address"));
  boost::urls::url out(*u);
  std::string path(out.encoded_path());
  while (path.ends_with('/')) path.pop_back();
  out.set_encoded_path(path);
  return std::string(out.buffer());
}

// Parses only to check; the original text is returned, with its spacing and key order untouched.
Result<std::string> form_as_written(std::string_view form) {
  auto v = json::parse(form);
  if (!v || !v->is_object())
    return fail(provider_error(kKindOther, 0, "the form's schema is not a JSON object"));
  return std::string(form);
}

vc::Status same_host_redirect(std::string_view first, std::string_view next, int redirects_made) {
  // Ten redirects may be followed; with ten already made, the next is refused.
  if (redirects_made >= kMaxRedirects)
    return fail(vc::Error(ErrorKind::Unavailable,
                          fmt::format("stopped after {} redirects", kMaxRedirects)));
  auto a = boost::urls::parse_uri(first);
  auto b = boost::urls::parse_uri(next);
  if (!a || !b)
    return fail(vc::Error(ErrorKind::Unavailable, "the reply redirected to an unreadable address"));
  // Host and port are compared together, so another port on the same host counts as another
  // address.
  const std::string from = lower(a->encoded_host_and_port());
  const std::string to = lower(b->encoded_host_and_port());
  if (from != to)
    return fail(vc::Error(ErrorKind::Unavailable,
                          fmt::format("the reply redirected to another address ({})", to)));
  // A step up from http to https is let through; only the step down, which would send the key
  // unencrypted, is refused.
  if (lower(a->scheme()) == "https" && lower(b->scheme()) != "https")
    return fail(vc::Error(ErrorKind::Unavailable, "the reply redirected from https to http"));
  return ok();
}

ProviderClient::ProviderClient(ProviderOptions options)
    : options_(std::move(options)),
      // Redirects are followed by the client one hop at a time, each judged
      // before the key's header goes anywhere (libcurl keeps custom headers
      // across hosts). The check holds the count itself, so the client's own
      // bound stays one past it.
      http_(std::make_unique<httpx::Client>(
          httpx::ClientOptions{.timeout = Duration::zero(),
                               .max_body = kReplyCap,
                               .max_redirects = kMaxRedirects + 1,
                               .redirect_check = same_host_redirect})) {}

ProviderClient::~ProviderClient() = default;

// Pauses before another try and tells whether to go on; false means the context ended meanwhile.
// The pause grows with each try: a base of 1 s gives 1 s, then 2 s.
bool ProviderClient::wait(const Context& ctx, int try_number) const {
  return !ctx.wait_for(options_.pause * (try_number + 1));
}

// Sends the request until an answer is not worth retrying, the retries are used up or the context
// is done. With retries at 1 that is two sends at most.
Result<httpx::Response> ProviderClient::send(const Context& ctx, httpx::Request req) const {
  req.max_body = kReplyCap;
  for (int attempt = 0;; ++attempt) {
    Result<httpx::Response> res = http_->send(ctx, req);
    // A transport failure is returned at once; only answers with a retried status are tried again.
    if (!res || !retried(res->status) || attempt >= options_.retries || ctx.done()) return res;
    // A provider that says when to ask again is asked then, when that is
    // within what is left of the call's time; one that asks for longer is
    // not asked again, so the person hears at once that it is busy.
    const auto asked =
        httpx::retry_after(res->header("Retry-After"), Time::now(), std::chrono::hours(24));
    if (!asked) {
      if (!wait(ctx, attempt)) return res;
      continue;
    }
    const auto deadline = ctx.deadline();
    const Duration left =
        deadline
            ? std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now())
            : kMostRetryWait;
    // Waiting would use up all the time left, so the busy answer is returned now. Without a
    // deadline the limit is 30 s: a request to wait 29 s is honoured, one for 30 s is not.
    if (*asked >= left) return res;
    if (ctx.wait_for(*asked)) return res;
  }
}

// The address matters only to the OpenAI and compatible providers, which share one implementation;
// the other two ignore it.
Result<std::vector<Model>> ProviderClient::models(const Context& ctx, std::string_view provider,
                                                  const Secret& key,
                                                  std::string_view address) const {
  if (provider == kProviderAnthropic) return anthropic_models(ctx, key);
  if (provider == kProviderOpenAI || provider == kProviderCompatible)
    return openai_models(ctx, provider, key, address);
  if (provider == kProviderGoogle) return google_models(ctx, key);
  return fail(provider_error(kKindOther, 0, "unknown provider"));
}

AskOutcome ProviderClient::ask(const Context& ctx, std::string_view provider, const Secret& key,
                               std::string_view address, const Question& q) const {
  // A picture alone is not a question: there must be input or shared text, whichever provider is
  // asked.
  if (q.input.empty() && q.shared.empty())
    return {.error = provider_error(kKindOther, 0, "nothing to ask")};
  if (provider == kProviderAnthropic) return anthropic_ask(ctx, key, q);
  if (provider == kProviderOpenAI || provider == kProviderCompatible)
    return openai_ask(ctx, provider, key, address, q);
  if (provider == kProviderGoogle) return google_ask(ctx, key, q);
  return {.error = provider_error(kKindOther, 0, "unknown provider")};
}

}  // namespace vc::ai
