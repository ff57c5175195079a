/*
 * Builds and reads the errors, statuses and wording that features and pages get from the gateway,
 * and implements the gateway that refuses everything. A failure starts in failure(), which hangs
 * an ai::Error on a general vc::Error; error_of gets it back, and reason_of and is rest on that.
 * failure_record turns the same detail into what people see, using provider_name and sentence.
 * Nothing here keeps state between calls beyond constant tables.
 */
#include "ai/gateway.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"

namespace vc::ai {

bool valid(std::string_view feature) {
  return std::ranges::find(kFeatures, feature) != kFeatures.end();
}

bool admin_only(std::string_view feature) {
  return feature == kFeatureMatch || feature == kFeatureExplain;
}

bool unavailable(std::string_view reason) {
  // The same eight reasons have words in unavailable_words; a reason added to one table belongs in
  // the other too, or a hidden feature would have no words to explain it.
  static constexpr std::string_view kUnavailable[] = {
      kReasonOff,       kReasonFeatureOff, kReasonNoAccess,   kReasonAdminOnly,
      kReasonTurnedOff, kReasonNoKey,      kReasonOwnKeysOff, kReasonUnsupported};
  return std::ranges::find(kUnavailable, reason) != std::end(kUnavailable);
}

std::optional<std::string_view> unavailable_words(std::string_view reason) {
  // The views returned point at string literals, so callers may keep them.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {kReasonOff, "AI features are off on this server"},
      {kReasonFeatureOff, "an admin turned this AI feature off"},
      {kReasonNoAccess, "an admin turned AI features off for your account"},
      {kReasonAdminOnly, "this AI feature is for admins"},
      {kReasonTurnedOff, "you turned this AI feature off"},
      {kReasonNoKey, "there is no AI key you can use: add your own in Settings"},
      {kReasonOwnKeysOff, "an admin turned people's own AI keys off"},
      {kReasonUnsupported, "the AI model in use can't do this"},
  };
  for (auto [r, words] : kWords)
    if (r == reason) return words;
  return std::nullopt;
}

// The four counts don't overlap, since input_tokens leaves out cached input, so no token is paid
// for twice. With 2000 cache-read tokens at 0.2 dollars per million the sum is 400, and dividing
// by 1,000,000 gives 0.0004 dollars.
double Price::cost(const Usage& u) const {
  return (static_cast<double>(u.input_tokens) * input_per_million +
          static_cast<double>(u.output_tokens) * output_per_million +
          static_cast<double>(u.cache_read_tokens) * cache_read_per_million +
          static_cast<double>(u.cache_write_tokens) * cache_write_per_million) /
         1'000'000.0;
}

// The error kind is Unavailable whatever the reason, so callers tell failures apart by the detail.
// Key, until, usage and kind travel only in that detail and don't show in the message. An empty
// part is left out with its colon: "declined" with no detail and the cause "x" reads "ai:
// declined: x".
vc::Error failure(std::string_view reason, std::string_view detail, std::string_view err,
                  std::optional<Key> key, Time until, std::optional<Usage> usage,
                  std::string_view kind) {
  auto e = std::make_shared<Error>();
  e->kind = kind;
  e->reason = reason;
  e->detail = detail;
  e->err = err;
  e->key = std::move(key);
  e->until = until;
  e->usage = usage;
  std::string message = "ai: " + e->reason;
  if (!e->detail.empty()) message += ": " + e->detail;
  if (!e->err.empty()) message += ": " + e->err;
  return vc::Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(e));
}

// The pointer leads into the detail that err carries, so it must not be used after the errors
// holding that detail are gone.
const Error* error_of(const vc::Error& err) {
  return err.as<Error>();
}

std::string reason_of(const vc::Error& err) {
  const Error* e = error_of(err);
  return e ? e->reason : std::string();
}

// False for an error that is no AI failure even when reason is empty, whereas reason_of gives an
// empty string there.
bool is(const vc::Error& err, std::string_view reason) {
  const Error* e = error_of(err);
  return e && e->reason == reason;
}

// Follows the order of kFeatures, so a feature added there appears here by itself.
Status off_status() {
  Status s{.state = std::string(kStateOff)};
  for (std::string_view f : kFeatures)
    s.features.push_back(
        {.feature = std::string(f), .available = false, .reason = std::string(kReasonOff)});
  return s;
}

namespace {

vc::Error off() {
  return failure(kReasonOff);
}

}  // namespace

Result<Key> Off::ready(const Context&, const Person&, std::string_view) {
  return std::unexpected(off());
}

Result<Reply> Off::ask(const Context&, const Person&, std::string_view, const Request&) {
  return std::unexpected(off());
}

// Succeeds, unlike ready and ask: being off is itself a status that can be shown.
Result<Status> Off::status(const Context&, const Person&) {
  return off_status();
}

// Leaves out the key's price and whether it fills forms.
StatusKey status_key(const Key& key) {
  return {.whose = key.whose,
          .provider = key.provider,
          .provider_name = provider_name(key.provider),
          .model = key.model,
          .model_name = key.model_name,
          .pictures = key.pictures};
}

std::string provider_name(std::string_view provider) {
  if (provider == "google") return "Google";
  if (provider == "openai") return "OpenAI";
  if (provider == "anthropic") return "Anthropic";
  if (provider == "compatible") return "this server's own model";
  return std::string(provider);
}

// Fields with nothing to say stay empty, and the JSON then omits them: the owner and provider
// without a key, until when the time is zero.
Failure failure_record(const Error& e) {
  Failure f{.reason = e.reason, .detail = sentence(e.detail)};
  if (e.key) {
    f.whose = e.key->whose;
    f.provider = e.key->provider;
    f.provider_name = provider_name(e.key->provider);
  }
  if (!e.until.is_zero()) f.until = e.until;
  return f;
}

std::string sentence(std::string_view text) {
  std::string out(trim(text));
  if (out.empty()) return out;
  // The first character as a whole: its upper-case form may take another
  // number of bytes. A byte that starts no character is left as it is.
  utf8proc_int32_t c = 0;
  // Gives the number of bytes the first character takes, or a negative number when they are not
  // valid UTF-8.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(out.data()),
                                              static_cast<utf8proc_ssize_t>(out.size()), &c);
  if (n > 0) {
    // Four bytes is the longest a character can be in UTF-8.
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(c), buf);
    out.replace(0, static_cast<size_t>(n), reinterpret_cast<const char*>(buf),
                static_cast<size_t>(m));
  }
  // The text can't be empty here. Only the last byte is compared, so a mark outside ASCII, such as
  // "…", still gets a full stop after it.
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace vc::ai
