// Checking a key before anything of it is kept: the rules for what was
// submitted, and one listing of the key's models read as words for people.
#include "ai/core/core.h"
#include "ai/provider/client.h"

namespace vc::ai {

Result<Credential> credential(std::string_view provider, const Secret& key,
                              std::string_view address, bool compatible_allowed) {
  if (provider == kProviderCompatible && compatible_allowed) {
    auto cleaned = valid_address(address);
    if (!cleaned) return fail(vc::Error::invalid(cleaned.error().message()));
    return Credential{.provider = std::string(provider), .key = key, .address = *cleaned};
  }
  if (provider != kProviderAnthropic && provider != kProviderOpenAI && provider != kProviderGoogle)
    return fail(vc::Error::invalid("Choose where the key is from: Anthropic, OpenAI or Google."));
  if (!address.empty())
    return fail(vc::Error::invalid("An address is only for a model you run yourself."));
  if (key.value().size() < 8) return fail(vc::Error::invalid("Enter the key, whole."));
  return Credential{.provider = std::string(provider), .key = key};
}

KeyCheck Core::check(const Context& ctx, const Credential& c) const {
  const CancelSource limited(ctx, o_.check_timeout);
  auto models = o_.provider->models(limited.context(), c.provider, c.key, c.address);
  const bool own = c.provider == kProviderCompatible;
  const std::string name = provider_name(c.provider);
  KeyCheck out{.provider = c.provider};
  if (models && !models->empty()) {
    out.ok = true;
    out.models = std::move(*models);
    return out;
  }
  std::string words;
  if (models) {
    out.problem = "other";
    words = own ? "The address answered, and lists no models."
                : name +
                      " accepted the key, and it lists no model that can answer for this key. "
                      "Check which models the key may use where you made it.";
  } else {
    const std::string kind = kind_of(models.error());
    if (kind == kKindRefused) {
      out.problem = "refused";
      words = own ? "The address refused the key."
                  : name +
                        " doesn't know this key. Check that it was copied whole and hasn't been "
                        "deleted there.";
    } else if (kind == kKindNoCredit) {
      out.problem = "no-credit";
      words = name + " knows the key, and won't answer with it until its account has credit.";
    } else if (kind == kKindUnreachable) {
      out.problem = "unreachable";
      words = own ? "Nothing in OpenAI's format answered at that address."
                  : "The server couldn't reach " + name + ". Check its connection and try again.";
    } else {
      out.problem = "other";
      words = name + " couldn't check the key just now. Try again in a moment.";
    }
    o_.log.info("an AI key was checked and not accepted", {{"problem", out.problem}});
  }
  out.detail = sentence(words);
  return out;
}

Result<KeyCheck> Core::check_key(const Context& ctx, std::string_view provider, const Secret& key,
                                 std::string_view address, bool compatible_allowed) const {
  const Credential c = TRY(credential(provider, key, address, compatible_allowed));
  return check(ctx, c);
}

}  // namespace vc::ai
