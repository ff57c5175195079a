// Checking a key before anything of it is kept: the rules for what was
// submitted, and one listing of the key's models read as words for people.
#include "ai/core/core.h"
#include "ai/provider/client.h"
#include "db/ai_dropped_keys.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"

namespace vc::ai {

// The attached Unasked detail is what marks this error, not its kind or wording: is_unasked looks
// for that type, so the message can change freely while other Unavailable errors stay distinct.
vc::Error unasked(std::string_view message) {
  return vc::Error(ErrorKind::Unavailable, std::string(message))
      .with_detail(std::make_shared<Unasked>());
}

bool is_unasked(const vc::Error& err) {
  return err.as<Unasked>() != nullptr;
}

// Turns a stored row into what may be shown. Flags count as true only when they are exactly 1, and
// key_ref is not carried over, so the result holds no pointer to the stored key.
KeyInfo key_info(const db::AiKey& r) {
  const auto optional_time = [](std::string_view text) -> std::optional<Time> {
    const Time t = db::parse_time(text);
    // A time that parses to zero means it never happened, so it becomes nullopt rather than a date
    // at the start of the calendar.
    if (t.is_zero()) return std::nullopt;
    return t;
  };
  return {.provider = r.provider,
          .model = r.model,
          .model_name = r.model_name,
          .pictures = r.pictures == 1,
          .forms = r.forms == 1,
          .last4 = r.last4,
          .address = r.address,
          .added_at = db::parse_time(r.added_at),
          .last_used_at = optional_time(r.last_used_at),
          .refused_at = optional_time(r.refused_at),
          .refusal = r.refusal};
}

// Applies the rules that need no network. With compatible_allowed false, a compatible provider
// falls through to the list of named providers and is turned away like an unknown one.
Result<Credential> credential(std::string_view provider, const Secret& key,
                              std::string_view address, bool compatible_allowed) {
  if (provider == kProviderCompatible && compatible_allowed) {
    // The cleaned address is what gets kept, not the submitted text. This branch returns before
    // the length rule below, so a self-run model may have an empty key.
    auto cleaned = valid_address(address);
    if (!cleaned) return fail(vc::Error::invalid(cleaned.error().message()));
    return Credential{.provider = std::string(provider), .key = key, .address = *cleaned};
  }
  if (provider != kProviderAnthropic && provider != kProviderOpenAI && provider != kProviderGoogle)
    return fail(vc::Error::invalid("Choose where the key is from: Anthropic, OpenAI or Google."));
  if (!address.empty())
    return fail(vc::Error::invalid("An address is only for a model you run yourself."));
  // A size of 7 is refused and 8 passes; this only catches an obviously incomplete key, and the
  // provider's answer in check decides the rest.
  if (key.value().size() < 8) return fail(vc::Error::invalid("Enter the key, whole."));
  return Credential{.provider = std::string(provider), .key = key};
}

// Asks the provider for the key's models and reports every outcome in the KeyCheck: a provider
// failure becomes ok = false with a problem code and a sentence, not an error to propagate.
KeyCheck Core::check(const Context& ctx, const Credential& c) const {
  // The time limit hangs off the caller's context, and this object must outlive the models call
  // that uses its context.
  const CancelSource limited(ctx, o_.check_timeout);
  auto models = o_.provider->models(limited.context(), c.provider, c.key, c.address);
  const bool own = c.provider == kProviderCompatible;
  const std::string name = provider_name(c.provider);
  KeyCheck out{.provider = c.provider};
  // A successful answer with an empty list isn't enough, since there would be no model to choose;
  // it goes on to the "other" wording below.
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
    // Logs the problem code alone, leaving out the key and the address. An answer that lists no
    // models doesn't reach this line.
    o_.log.info("an AI key was checked and not accepted", {{"problem", out.problem}});
  }
  out.detail = sentence(words);
  return out;
}

// The Result fails only when the submission breaks credential's rules; a key the provider turns
// down comes back as a KeyCheck with ok false. Nothing is stored.
Result<KeyCheck> Core::check_key(const Context& ctx, std::string_view provider, const Secret& key,
                                 std::string_view address, bool compatible_allowed) const {
  const Credential c = TRY(credential(provider, key, address, compatible_allowed));
  return check(ctx, c);
}

// Checks the key and the chosen model, then stores the secret and returns a record not yet in the
// database. The caller must pass it to store_key, which removes the stored secret again if the
// save fails.
Result<PreparedKey> Core::prepare_key(const Context& ctx, const Credential& c,
                                      std::string_view model,
                                      std::optional<int64_t> user_id) const {
  const KeyCheck checked = check(ctx, c);
  if (!checked.ok) return fail(vc::Error::invalid(checked.detail));
  const std::optional<Model> found = find_model(checked.models, model);
  if (!found) return fail(vc::Error::invalid("That model isn't one this key can use."));
  // The id, name and abilities come from the provider's listing, so the record doesn't depend on
  // what the submitter claimed about the model.
  PreparedKey p{.whose = user_id ? "own" : "server",
                .user_id = user_id,
                .provider = c.provider,
                .model = found->id,
                .model_name = found->name,
                .pictures = found->pictures ? 1 : 0,
                .forms = found->forms ? 1 : 0,
                .last4 = c.key.last4(),
                .address = c.address,
                .added_at = db::format_time(now())};
  // Storing comes last so that no earlier failure leaves a stored secret without a record. An
  // empty key stores nothing and leaves key_ref empty, which saved_models understands.
  if (!c.key.empty()) p.key_ref = TRY(o_.keys->put(c.key));
  return p;
}

Result<db::AiPerson> Core::person(const Context& ctx, int64_t user_id) const {
  auto p = o_.queries->get<db::AiQueries>().get_ai_person(ctx, user_id);
  if (!p && p.error().is(db::kNoRows)) return fail(vc::Error(kErrNoSuchAccount));
  return p;
}

// The first failing rule gives the reason: with AI off and own keys off as well, the person is
// told that AI is off.
vc::Status Core::may_add_key(const Context& ctx, int64_t user_id) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(failure(kReasonOff));
  const db::AiPerson p = TRY(person(ctx, user_id));
  if (access_of(p.access, p.is_admin == 1, p.limited == 1) == "none")
    return fail(failure(kReasonNoAccess));
  if (settings.own_keys != 1) return fail(failure(kReasonOwnKeysOff));
  return ok();
}

// No user_id means the server's key, here and in the methods that pass theirs on to this one. Only
// a missing row becomes kErrNoSavedKey; other database errors pass through.
Result<db::AiKey> Core::saved_key(const Context& ctx, std::optional<int64_t> user_id) const {
  auto r = user_id ? o_.queries->get<db::AiQueries>().get_ai_user_key(ctx, *user_id)
                   : o_.queries->get<db::AiQueries>().get_ai_server_key(ctx);
  if (!r && r.error().is(db::kNoRows)) return fail(vc::Error(kErrNoSavedKey));
  return r;
}

// Not a pure read: besides listing the models, it records a refusal on the key when the provider's
// answer calls for one.
Result<std::vector<Model>> Core::saved_models(const Context& ctx, const db::AiKey& record) const {
  Secret secret;
  if (!record.key_ref.empty()) {
    auto got = o_.keys->get(record.key_ref);
    if (!got) {
      refuse(ctx, record, kKindRefused);
      return fail(provider_error(kKindRefused, 0, "the key's file is gone"));
    }
    secret = std::move(*got);
  }
  const CancelSource limited(ctx, o_.check_timeout);
  auto models = o_.provider->models(limited.context(), record.provider, secret, record.address);
  if (!models) {
    const std::string kind = kind_of(models.error());
    // Only answers about the key itself mark the record. A timeout or an unreachable provider says
    // nothing about the key, so the record is left as it was.
    if (kind == kKindRefused || kind == kKindNoCredit) refuse(ctx, record, kind);
  }
  return models;
}

// Replaces whatever went wrong in the listing with one unasked error; a refusal has by then
// already been recorded by saved_models.
Result<std::vector<Model>> Core::key_models(const Context& ctx,
                                            std::optional<int64_t> user_id) const {
  const db::AiKey record = TRY(saved_key(ctx, user_id));
  auto models = saved_models(ctx, record);
  if (!models)
    return fail(unasked(provider_name(record.provider) +
                        " couldn't be asked which models the key can use."));
  return models;
}

// Returns ok even when the provider turns the key down, because that outcome is written to the
// record rather than returned.
vc::Status Core::recheck_key(const Context& ctx, std::optional<int64_t> user_id) const {
  const db::AiKey record = TRY(saved_key(ctx, user_id));
  // The order of the two tests matters: saved_models does the asking, so testing refused_at first
  // would skip the check for a key not yet marked. Past this line the listing succeeded and an old
  // refusal remains to be cleared.
  if (!saved_models(ctx, record) || record.refused_at.empty()) return ok();
  TRY(o_.queries->get<db::AiQueries>().set_ai_key_refused(ctx, "", "", record.id));
  key_changed(record);
  return ok();
}

namespace {

// Gives back the replaced record's key_ref, empty when there was none.
Result<std::string> replace_key(const Context& ctx, const db::Queries& tx, const PreparedKey& p) {
  // Must run inside a transaction, since the old record is deleted before the new one is inserted.
  // It leaves the old key's file alone because the transaction may still roll back.
  auto old = p.user_id ? tx.get_ai_user_key(ctx, *p.user_id) : tx.get_ai_server_key(ctx);
  std::string old_ref;
  if (old) {
    old_ref = old->key_ref;
    TRY(p.user_id ? tx.delete_ai_user_key(ctx, *p.user_id) : tx.delete_ai_server_key(ctx));
  } else if (!old.error().is(db::kNoRows)) {
    // Only "no rows" means there was nothing to replace; any other error is handed back so that
    // store_key's retry can see it.
    return fail(std::move(old.error()));
  }
  TRY(tx.insert_ai_key(ctx, {.whose = p.whose,
                             .user_id = p.user_id.value_or(0),
                             .key_ref = p.key_ref,
                             .provider = p.provider,
                             .model = p.model,
                             .model_name = p.model_name,
                             .pictures = p.pictures,
                             .forms = p.forms,
                             .last4 = p.last4,
                             .address = p.address,
                             .added_at = p.added_at}));
  return old_ref;
}

}  // namespace

vc::Status Core::store_key(const Context& ctx, const FollowUp& follow_up,
                           const PreparedKey& p) const {
  // A zero or negative busy_budget falls back to 10 seconds.
  const Duration budget = o_.busy_budget > Duration{0} ? o_.busy_budget : std::chrono::seconds(10);
  // Declared outside the retried block, so each attempt overwrites it and the value left is from
  // the attempt that committed.
  std::string old_ref;
  // The whole transaction is the unit retried: a busy database after the
  // provider accepted the key must not lose the save.
  auto st = db::retry_busy(ctx, budget, [&]() -> vc::Status {
    return o_.queries->transaction(ctx, [&](const db::Queries& tx) -> vc::Status {
      old_ref = TRY(replace_key(ctx, tx, p));
      // Runs in the same transaction, so a failing follow_up undoes the key replacement too.
      if (follow_up) TRY(follow_up(tx));
      return ok();
    });
  });
  if (!st) {
    // The new secret has no record now, so it is removed. The removal's own result is dropped so
    // that the caller gets the database error.
    if (!p.key_ref.empty()) (void)o_.keys->remove(p.key_ref);
    return st;
  }
  // The replaced file goes only after the commit; removed earlier, a rollback would leave the old
  // record pointing at nothing. A failure here is logged and the save still stands.
  if (!old_ref.empty() && old_ref != p.key_ref) {
    if (auto gone = o_.keys->remove(old_ref); !gone)
      o_.log.warn("could not delete a replaced AI key's file; the sweep will",
                  {{"err", gone.error().message()}});
  }
  return ok();
}

vc::Status Core::save_own_key(const Context& ctx, int64_t user_id, std::string_view model,
                              std::string_view provider, const Secret& key,
                              std::string_view address) const {
  // Permission is settled first, so a key from someone who may not add one is never sent to a
  // provider or stored.
  TRY(may_add_key(ctx, user_id));
  const Credential c = TRY(credential(provider, key, address, false));
  const PreparedKey p = TRY(prepare_key(ctx, c, model, user_id));
  TRY(store_key(ctx, nullptr, p));
  if (o_.changed) o_.changed(user_id);
  return ok();
}

vc::Status Core::save_server_key(const Context& ctx, std::string_view provider, const Secret& key,
                                 std::string_view address, std::string_view model) const {
  const db::AiSetting settings = TRY(o_.queries->get<db::AiQueries>().get_ai_settings(ctx));
  if (settings.enabled != 1) return fail(vc::Error(kErrAIOff));
  // Unlike save_own_key, this allows a compatible provider with its own address.
  const Credential c = TRY(credential(provider, key, address, true));
  const PreparedKey p = TRY(prepare_key(ctx, c, model, std::nullopt));
  TRY(store_key(ctx, nullptr, p));
  // The server's key belongs to no person, so the change is announced with 0 in place of a user
  // id.
  if (o_.changed) o_.changed(0);
  return ok();
}

vc::Status Core::set_key_model(const Context& ctx, std::optional<int64_t> user_id,
                               std::string_view model) const {
  const db::AiKey record = TRY(saved_key(ctx, user_id));
  auto models = saved_models(ctx, record);
  if (!models)
    return fail(unasked(provider_name(record.provider) +
                        " couldn't be asked which models the key can use."));
  const std::optional<Model> found = find_model(*models, model);
  // The match must be exact: an entry that find_model returns under a different id is refused
  // here, though prepare_key would accept it.
  if (!found || found->id != model)
    return fail(vc::Error::invalid("That model isn't one this key can use."));
  TRY(o_.queries->get<db::AiQueries>().set_ai_key_model(
      ctx, found->id, found->name, found->pictures ? 1 : 0, found->forms ? 1 : 0, record.id));
  key_changed(record);
  return ok();
}

vc::Status Core::remove_key(const Context& ctx, std::optional<int64_t> user_id) const {
  const db::AiKey record = TRY(saved_key(ctx, user_id));
  // The file goes before the record, so if its removal fails the record still names it and the
  // call can be repeated.
  TRY(o_.keys->remove(record.key_ref));
  TRY(user_id ? o_.queries->get<db::AiQueries>().delete_ai_user_key(ctx, *user_id)
              : o_.queries->get<db::AiQueries>().delete_ai_server_key(ctx));
  key_changed(record);
  return ok();
}

// Takes a plain id, as the three methods after it do, so the server's key, which is selected by
// having no id, can't be reached through them.
Result<std::vector<Model>> Core::own_key_models(const Context& ctx, int64_t user_id) const {
  return key_models(ctx, user_id);
}

vc::Status Core::set_own_key_model(const Context& ctx, int64_t user_id,
                                   std::string_view model) const {
  return set_key_model(ctx, user_id, model);
}

vc::Status Core::recheck_own_key(const Context& ctx, int64_t user_id) const {
  return recheck_key(ctx, user_id);
}

vc::Status Core::remove_own_key(const Context& ctx, int64_t user_id) const {
  return remove_key(ctx, user_id);
}

vc::Status Core::forget_key(const Context& ctx, int64_t user_id) const {
  auto st = remove_key(ctx, user_id);
  // Having no saved key is fine here, and the dropped files still need removing.
  if (!st && !st.error().is(kErrNoSavedKey)) return st;
  // A deleted account's record went with it; the name of its file was kept.
  return remove_dropped_keys(ctx);
}

vc::Status Core::remove_dropped_keys(const Context& ctx) const {
  for (const auto& ref : TRY(db::list_ai_dropped_key_refs(*o_.queries, ctx))) {
    // The file is removed before its name is forgotten; the other way round, a failed removal
    // would lose track of the file. The first failure stops the loop and leaves the remaining
    // names listed for a later call.
    TRY(o_.keys->remove(ref));
    TRY(db::delete_ai_dropped_key_ref(*o_.queries, ctx, ref));
  }
  return ok();
}

}  // namespace vc::ai
