#include "ai/gateway.h"

#include <cctype>

#include "base/text.h"

namespace vc::ai {

vc::Error failure(std::string_view reason, std::string_view detail, std::string_view err,
                  std::optional<Key> key, Time until) {
  auto e = std::make_shared<Error>();
  e->reason = reason;
  e->detail = detail;
  e->err = err;
  e->key = std::move(key);
  e->until = until;
  std::string message = "ai: " + e->reason;
  if (!e->detail.empty()) message += ": " + e->detail;
  if (!e->err.empty()) message += ": " + e->err;
  return vc::Error(ErrorKind::Unavailable, std::move(message)).with_detail(std::move(e));
}

const Error* error_of(const vc::Error& err) {
  return err.as<Error>();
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

std::string sentence(std::string_view text) {
  std::string out(trim(text));
  if (out.empty()) return out;
  // Only an ASCII first letter changes case; other scripts stay as written.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace vc::ai
