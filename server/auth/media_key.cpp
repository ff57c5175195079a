#include "auth/media_key.h"

#include "auth/service.h"
#include "settings/store.h"

namespace vc::auth {

Status load_media_key(const Context& ctx, Service& service, const settings::Store& store) {
  // A read error counts as no key: a new one only costs the tokens already
  // handed out, where refusing to start would cost the whole server.
  auto stored = store.get(ctx, kMediaKeySetting, "");
  if (stored && service.set_media_key(*stored)) return ok();
  std::string key = new_media_key();
  TRY_WRAP(store.set(ctx, kMediaKeySetting, key), "store media token key");
  return service.set_media_key(key);
}

}  // namespace vc::auth
