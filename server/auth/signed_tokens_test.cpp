/*
 * Drives the service against a migrated test database and a fake clock: tokens are issued for real
 * sessions, then altered, aged or cut off from their session, and offered back to the authenticate
 * calls. SignedTokens holds one service and one person, and further services made by make_service
 * share its database and clock, so they see the same sessions. MediaKeyAtStart adds a sealed
 * settings store and builds new services from it to act out server restarts.
 */
#include "auth/signed_tokens.h"

#include <gtest/gtest.h>

#include "auth/media_key.h"
#include "auth/media_token.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "settings/secrets.h"
#include "settings/store.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

class SignedTokens : public db::testing::MigratedDb {
 protected:
  // The base class goes first, because make_service and person need the database it sets up.
  void SetUp() override {
    MigratedDb::SetUp();
    service_ = make_service();
    ann_ = person("ann");
  }
  // No media key is set here, so tests in which two services must accept each other's tokens give
  // both the same one, by set_media_key or load_media_key.
  std::unique_ptr<Service> make_service() {
    return std::make_unique<Service>(*q_, clock_, ServiceOptions{.hash_params = {1024, 1, 1}});
  }
  // A failed sign-in is recorded but does not stop the test; the caller then gets an empty session
  // token.
  std::string sign_in(std::string_view kind = "device") {
    auto g = service_->create_session(ctx_, ann_, Client{.kind = std::string(kind)});
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g ? g->token : "";
  }
  // The bytes a token's payload half decodes to.
  static std::string payload_of(std::string_view token) {
    // Each of the three prefixes is 3 characters long and holds a dot of its own, so it is skipped
    // before looking for the dot that ends the payload.
    std::string_view rest = token.substr(3);
    auto p = crypto::base64url_decode(rest.substr(0, rest.find('.')), crypto::Padding::Unpadded);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  }
  // Reads the row directly, not through the service, so that looking does not itself count as a
  // use of the session. A failed read gives the value of a default row.
  std::string last_seen(std::string_view session) {
    return q_->get_session(ctx_, crypto::sha256_hex(session), db::format_time(clock_.now()))
        .value_or(db::GetSessionRow{})
        .last_seen_at;
  }

  // Declared before service_ and so destroyed after it: the service reads this very clock, which
  // is how advancing it here ages the tokens.
  vc::testing::FakeClock clock_;
  std::unique_ptr<Service> service_;
  int64_t ann_ = 0;
};

// The error of a refusal; an accepted call gives an error no case expects.
template <class T>
Error error_of(const Result<T>& r) {
  return r ? Error::internal("accepted") : r.error();
}

// Follows one token of each kind from issue to use, checking its layout, its expiry, the user it
// yields and the form sent to clients.
TEST_F(SignedTokens, EachKindNamesItsSessionAndLivesItsTime) {
  clock_.advance(250ms);  // issuing cuts the expiry down to a whole second
  const Time issued = clock_.now();
  const std::string session = sign_in("browser");
  const auto row =
      q_->get_session(ctx_, crypto::sha256_hex(session), db::format_time(issued)).value();

  auto media = service_->issue_media_token(ctx_, session);
  auto cast = service_->issue_cast_token(ctx_, session);
  auto offline = service_->issue_offline_token(ctx_, session, "dl-7");
  ASSERT_TRUE(media && cast && offline);
  // The sum is 3 for the prefix, 54 for the 40-byte payload in unpadded base64url, 1 for the dot
  // and 22 for the 16-byte tag.
  EXPECT_EQ(media->token.size(), 80u);
  EXPECT_EQ(cast->token.size(), 80u);
  EXPECT_TRUE(media->token.starts_with("m1."));
  EXPECT_TRUE(is_cast_token(cast->token));
  EXPECT_TRUE(is_offline_token(offline->token));
  EXPECT_FALSE(is_cast_token(media->token) || is_offline_token(media->token));
  // The issue time has a fraction of 250ms, which unix() drops after the 6 hours are added, so the
  // token really lives 250ms less than its nominal life.
  EXPECT_EQ(media->expires_at, Time::from_unix(issued.add(6h).unix()));
  EXPECT_EQ(cast->expires_at, Time::from_unix(issued.add(12h).unix()));
  EXPECT_EQ(offline->expires_at, media->expires_at);
  // The payload: expiry big-endian, then the session token's digest.
  const std::string payload = payload_of(media->token);
  ASSERT_EQ(payload.size(), 40u);
  int64_t expiry = 0;
  for (int i = 0; i < 8; ++i) expiry = expiry << 8 | static_cast<uint8_t>(payload[i]);
  EXPECT_EQ(expiry, media->expires_at.unix());
  EXPECT_EQ(crypto::hex_encode(payload.substr(8)), row.token_hash);
  // The record starts at byte 40, behind 8 bytes of expiry and 32 of digest.
  EXPECT_EQ(payload_of(offline->token).substr(40), "dl-7");

  auto as_media = service_->authenticate_media(ctx_, media->token);
  auto as_cast = service_->authenticate_cast(ctx_, cast->token);
  auto as_offline = service_->authenticate_offline(ctx_, offline->token);
  ASSERT_TRUE(as_media && as_cast && as_offline);
  // The offline call wraps its user together with the record, yet the user must be the same as
  // from the other two.
  for (const User* u : {&*as_media, &*as_cast, &as_offline->user}) {
    EXPECT_EQ(u->id, ann_);
    EXPECT_EQ(u->name, "ann");
    EXPECT_FALSE(u->is_admin);
    EXPECT_EQ(u->sign_in_id, row.public_id);
    // The kind comes from the session, not from the token: all three report the browser sign-in.
    EXPECT_EQ(u->kind, "browser");
  }
  EXPECT_EQ(as_offline->record, "dl-7");

  auto wire = service_->media_token_for(ctx_, session);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->param, "access_token");
  // Compares the complete JSON text, so a renamed, added or reordered field fails here.
  EXPECT_EQ(json::encode(*wire),
            fmt::format(R"({{"token":"{}","expiresAt":{},"param":"access_token"}})", wire->token,
                        json::encode(media->expires_at)));
  // Clients are sent the expiry in UTC.
  EXPECT_TRUE(json::encode(wire->expires_at).ends_with("Z\""));

  // Issuing needs a live session.
  for (const std::string& bad : {std::string(), std::string(64, 'a')}) {
    SCOPED_TRACE(bad);
    auto t = service_->issue_media_token(ctx_, bad);
    ASSERT_FALSE(t.has_value());
    // Neither an empty string nor 64 made-up characters names a session, and the error is the one
    // from authenticate, passed on unchanged, rather than a token sentinel.
    EXPECT_TRUE(t.error().is(kNotSignedIn)) << t.error().message();
  }
}

// Each case damages or misuses a good token in one way. The answer must carry the text of the kind
// that was asked for and give no hint which check refused it.
TEST_F(SignedTokens, AnyAlteredTokenIsRefusedWithItsKindsText) {
  const std::string session = sign_in();
  const std::string media = service_->issue_media_token(ctx_, session)->token;
  const std::string cast = service_->issue_cast_token(ctx_, session)->token;
  const std::string offline = service_->issue_offline_token(ctx_, session, "abc")->token;
  // The search starts at 3 to get past the dot inside the prefix.
  const size_t dot = media.find('.', 3);
  auto flip_last = [](std::string t) {
    // The last character of a 16-byte tag carries 2 bits of data and 4 bits that must be zero.
    // Both 'A' (000000) and 'Q' (010000) respect that, so the changed text still decodes and it is
    // the tag comparison that has to refuse it.
    t.back() = t.back() == 'A' ? 'Q' : 'A';
    return t;
  };
  enum class Kind { Media, Cast, Offline };
  using enum Kind;
  struct Case {
    std::string name;
    Kind kind;
    std::string token;
  };
  // Media and cast payloads have the same shape, so in the first two swaps only the signed prefix
  // can tell them apart. The offline swaps also fail on size: 43 bytes where exactly 40 are
  // allowed, and 40 where at least 41 are needed. In the changed payload, position 5 is the third
  // payload character, among the top bits of the expiry; turning its 'A' into 'B' moves the expiry
  // far into the future, so the clock cannot be what refuses it. The cut tag still decodes, but to
  // 15 bytes.
  const Case cases[] = {
      {"the media prefix swapped for cast", Cast, "c1." + media.substr(3)},
      {"the cast prefix swapped for media", Media, "m1." + cast.substr(3)},
      {"an offline token as a media one", Media, "m1." + offline.substr(3)},
      {"a media token as an offline one", Offline, "o1." + media.substr(3)},
      {"a cast token where media is asked", Media, cast},
      {"padding on the tag", Media, media + "=="},
      {"padding on the payload", Media, media.substr(0, dot) + "=" + media.substr(dot)},
      {"a second dot in the tag", Media, media.substr(0, dot + 5) + "." + media.substr(dot + 5)},
      {"no dot", Media, media.substr(0, dot) + media.substr(dot + 1)},
      {"a changed tag", Media, flip_last(media)},
      {"a cut tag", Media, media.substr(0, media.size() - 2)},
      {"a changed payload", Media,
       media.substr(0, 5) + (media[5] == 'A' ? "B" : "A") + media.substr(6)},
      {"white space", Media, media + " "},
      {"empty", Media, ""},
      {"the prefix alone", Cast, "c1."},
      {"a session token", Media, session},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Error::internal("accepted");
    std::string_view want;
    switch (c.kind) {
      case Media:
        err = error_of(service_->authenticate_media(ctx_, c.token));
        want = "invalid or expired media token";
        break;
      case Cast:
        err = error_of(service_->authenticate_cast(ctx_, c.token));
        want = "invalid or expired cast token";
        break;
      case Offline:
        err = error_of(service_->authenticate_offline(ctx_, c.token));
        want = "invalid or expired offline token";
        break;
    }
    // The text follows the call, not the token's own prefix: a cast token offered as media is
    // answered with the media text.
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(err.kind(), ErrorKind::Unauthenticated);
  }
  // The originals still pass: the cases changed only what they name.
  EXPECT_TRUE(service_->authenticate_media(ctx_, media).has_value());
  EXPECT_TRUE(service_->authenticate_cast(ctx_, cast).has_value());
  EXPECT_TRUE(service_->authenticate_offline(ctx_, offline).has_value());
}

// Walks each kind up to its last valid millisecond and then across the boundary.
TEST_F(SignedTokens, TheExpirySecondIsAlreadyTooLate) {
  const std::string session = sign_in();
  struct Case {
    std::string name;
    Duration life;
    std::function<Result<SignedToken>()> issue;
    std::function<bool(const std::string&)> passes;
  };
  // The lambdas hide which pair of service calls a kind uses, so one loop can run all three; the
  // lives are written out here, not taken from the constants, so a changed constant is noticed.
  const Case cases[] = {
      {"media", 6h, [&] { return service_->issue_media_token(ctx_, session); },
       [&](const std::string& t) { return service_->authenticate_media(ctx_, t).has_value(); }},
      {"cast", 12h, [&] { return service_->issue_cast_token(ctx_, session); },
       [&](const std::string& t) { return service_->authenticate_cast(ctx_, t).has_value(); }},
      {"offline", 6h, [&] { return service_->issue_offline_token(ctx_, session, "r"); },
       [&](const std::string& t) { return service_->authenticate_offline(ctx_, t).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time start = clock_.now();
    auto t = c.issue();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // For a 6 hour life the checks fall at 5:59:59, 5:59:59.999 and 6:00:00, and only the last is
    // refused.
    clock_.advance(c.life - 1s);
    EXPECT_TRUE(c.passes(t->token));
    clock_.advance(999ms);
    EXPECT_TRUE(c.passes(t->token));
    clock_.advance(1ms);
    // Holds because the clock stands on a whole second at issue, so nothing is cut from the
    // expiry. With a fraction the token would end earlier and the 999ms check would fail.
    EXPECT_EQ(clock_.now(), t->expires_at);
    EXPECT_FALSE(c.passes(t->token));
    clock_.advance(1h);
    EXPECT_FALSE(c.passes(t->token));
    // Back to where the case began, so the session outlives every case.
    clock_.advance(start.since(clock_.now()));
  }
}

// Shows that a token is worth no more than its session, that using it leaves the session row
// alone, and that a database failure is kept apart from a refusal.
TEST_F(SignedTokens, ATokenDiesWithItsSessionAndNeverWrites) {
  const std::string session = sign_in();
  const std::string other = sign_in();
  const std::string media = service_->issue_media_token(ctx_, session)->token;
  const std::string cast = service_->issue_cast_token(ctx_, session)->token;
  const std::string offline = service_->issue_offline_token(ctx_, session, "abc")->token;
  const std::string others = service_->issue_media_token(ctx_, other)->token;

  // Hours later and from anywhere: verifying is a read.
  clock_.advance(2h);
  // Read after the clock has moved, so if one of the calls below stored the current time, the
  // value would differ from this one.
  const std::string seen = last_seen(session);
  ASSERT_TRUE(service_->authenticate_media(ctx_, media).has_value());
  ASSERT_TRUE(service_->authenticate_cast(ctx_, cast).has_value());
  ASSERT_TRUE(service_->authenticate_offline(ctx_, offline).has_value());
  EXPECT_EQ(last_seen(session), seen);

  // Only 2 hours have passed, so the tokens are still in date and correctly signed; the refusals
  // below can come only from the session lookup.
  ASSERT_TRUE(service_->logout(ctx_, session).has_value());
  EXPECT_TRUE(error_of(service_->authenticate_media(ctx_, media)).is(kBadMediaToken));
  EXPECT_TRUE(error_of(service_->authenticate_cast(ctx_, cast)).is(kBadCastToken));
  EXPECT_TRUE(error_of(service_->authenticate_offline(ctx_, offline)).is(kBadOfflineToken));
  // Renewal looks the session up too, so a cast token cannot be used to carry on after a logout.
  EXPECT_TRUE(error_of(service_->renew_cast_token(ctx_, cast)).is(kBadCastToken));
  // Another sign-in of the same person is untouched.
  EXPECT_TRUE(service_->authenticate_media(ctx_, others).has_value());

  // A failing read is no bad token: it comes back as it is.
  ASSERT_TRUE(q_->exec(ctx_, "DROP TABLE sessions").has_value());
  // This token was accepted a moment ago, so the dropped table is the only thing that can make it
  // fail now.
  auto broken = service_->authenticate_media(ctx_, others);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().is(kBadMediaToken));
  EXPECT_NE(broken.error().message(), "invalid or expired media token");
}

// Covers the longest record and the first lengths outside the range on both sides; a record of one
// byte is used in the expiry test.
TEST_F(SignedTokens, OfflineRecordsOfOneTo64Bytes) {
  const std::string session = sign_in();
  const std::string r64(64, 'r');
  auto t = service_->issue_offline_token(ctx_, session, r64);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto back = service_->authenticate_offline(ctx_, t->token);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->record, r64);
  // The record length is checked first, even before the session.
  for (const std::string& record : {std::string(65, 'r'), std::string()}) {
    SCOPED_TRACE(record.size());
    // With the unknown session the result must still be the record error, not kNotSignedIn, which
    // pins the order of the two checks.
    for (const std::string& s : {session, std::string("no such session")}) {
      auto refused = service_->issue_offline_token(ctx_, s, record);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().is(kBadOfflineRecord)) << refused.error().message();
    }
  }
}

// A renewed token gets a full new life but stays tied to the session of the first.
TEST_F(SignedTokens, RenewingACastTokenKeepsItsSession) {
  const std::string session = sign_in();
  auto first = service_->issue_cast_token(ctx_, session);
  ASSERT_TRUE(first.has_value());
  clock_.advance(3h);
  auto renewed = service_->renew_cast_token(ctx_, first->token);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  // The 12 hours count from the renewal, so this token ends 15 hours after the first was issued.
  EXPECT_EQ(renewed->expires_at, Time::from_unix(clock_.now().add(12h).unix()));
  // Leaves out the 8 expiry bytes, which are meant to differ, and compares the session digest.
  EXPECT_EQ(payload_of(renewed->token).substr(8), payload_of(first->token).substr(8));
  EXPECT_TRUE(service_->authenticate_cast(ctx_, renewed->token).has_value());
  // Renewing does not withdraw the earlier token, so a receiver still holding it goes on working.
  EXPECT_TRUE(service_->authenticate_cast(ctx_, first->token).has_value());
  // A media token is no cast token, and an expired cast token is not renewed.
  auto media = service_->issue_media_token(ctx_, session);
  EXPECT_TRUE(error_of(service_->renew_cast_token(ctx_, media->token)).is(kBadCastToken));
  // With the 3 hours above this makes 12, the very second the first token expires, while the
  // renewed one has 3 hours left.
  clock_.advance(9h);
  EXPECT_TRUE(error_of(service_->renew_cast_token(ctx_, first->token)).is(kBadCastToken));
  EXPECT_TRUE(service_->renew_cast_token(ctx_, renewed->token).has_value());
}

// Tries keys around the minimum length, and then shows that the key alone decides which service
// accepts a token.
TEST_F(SignedTokens, TheMediaKeyIsAtLeast16BytesOfHex) {
  const std::string session = sign_in();
  const std::string before = service_->issue_media_token(ctx_, session)->token;
  // Long enough at 16 bytes, so it can be refused only for its upper-case digits. The other bad
  // keys are empty, 15 bytes long, of an odd number of digits, or hold a character that is not
  // hex.
  const std::string upper16(32, 'A');
  for (const std::string& bad : {std::string(), std::string(30, 'a'), std::string(33, 'a'),
                                 std::string(31, 'a') + "g", upper16}) {
    SCOPED_TRACE(bad);
    auto st = service_->set_media_key(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "media token key must be at least 16 hex-encoded bytes");
    // The key in use stays.
    EXPECT_TRUE(service_->authenticate_media(ctx_, before).has_value());
  }
  // Exactly the minimum: 32 digits for 16 bytes.
  ASSERT_TRUE(service_->set_media_key(std::string(32, 'a')).has_value());
  // The session is still live and the token in date; it fails because it was signed with the key
  // just replaced.
  EXPECT_FALSE(service_->authenticate_media(ctx_, before).has_value());
  // Two services with the same key accept each other's tokens.
  auto twin = make_service();
  ASSERT_TRUE(twin->set_media_key(std::string(32, 'a')).has_value());
  // The twin did not issue this token, but it has the same key and finds the session in the shared
  // database.
  EXPECT_TRUE(twin->authenticate_media(ctx_, service_->issue_media_token(ctx_, session)->token));
  const std::string key = new_media_key();
  EXPECT_EQ(key.size(), 64u);
  // Decoding and encoding again gives the same text only if the key is lower-case hex, the form
  // set_media_key accepts.
  EXPECT_EQ(crypto::hex_encode(crypto::hex_decode(key).value()), key);
  EXPECT_NE(new_media_key(), key);
}

// Adds a settings store whose values are sealed by a box with a fixed key, so that a media key can
// outlive the service that uses it.
class MediaKeyAtStart : public SignedTokens {
 protected:
  void SetUp() override {
    SignedTokens::SetUp();
    // The box is made first because the store is built with it.
    box_ = settings::SecretBox::from_key(settings::SecretBox::Key{7});
    store_ = std::make_unique<settings::Store>(*q_, box_);
  }
  // A new start of the server: a new service, the stored key loaded.
  std::unique_ptr<Service> restart() {
    // Sessions live in the database, so one opened through service_ is also known to the service
    // made here.
    auto s = make_service();
    auto st = load_media_key(ctx_, *s, *store_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return s;
  }
  std::shared_ptr<const settings::SecretBox> box_;
  std::unique_ptr<settings::Store> store_;
};

// Checks that the first start stores a key, that the next start reuses it, and that a changed
// setting ends the tokens signed before.
TEST_F(MediaKeyAtStart, TokensOutliveARestartUntilTheKeyIsReplaced) {
  const std::string session = sign_in();
  auto first = restart();
  // Nothing was stored by the test itself, so the 64 digits found here were put there by the first
  // start.
  const std::string stored = store_->get(ctx_, kMediaKeySetting, "").value();
  ASSERT_EQ(stored.size(), 64u);
  // Sealed at rest: the row does not hold the key as it is used.
  const std::string raw =
      q_->query_one<std::string>(ctx_, "SELECT value FROM settings WHERE key = ?", kMediaKeySetting)
          .value();
  EXPECT_EQ(raw.find(stored), std::string::npos);

  const std::string token = first->issue_media_token(ctx_, session)->token;
  auto second = restart();
  EXPECT_TRUE(second->authenticate_media(ctx_, token).has_value());
  // A second start must not write a new key over a good one, or each restart would end all tokens.
  EXPECT_EQ(store_->get(ctx_, kMediaKeySetting, "").value(), stored);

  struct Case {
    std::string name;
    std::string stored;  // "" deletes the setting
  };
  // The first three leave no usable key (30 digits are only 15 bytes), so the next start has to
  // make one. The last is valid and must be taken as it is.
  const Case cases[] = {
      {"removed", ""},
      {"not hex", "not a key at all"},
      {"too short", std::string(30, 'b')},
      {"another good key", std::string(64, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from whatever the previous case left stored, so the old token is signed with the key
    // in force just before this change.
    auto before = restart();
    const std::string old_token = before->issue_media_token(ctx_, session)->token;
    ASSERT_TRUE(store_->set(ctx_, kMediaKeySetting, c.stored).has_value());
    auto after = restart();
    EXPECT_FALSE(after->authenticate_media(ctx_, old_token).has_value());
    auto fresh = after->issue_media_token(ctx_, session);
    // The start has to leave a working service behind even when the stored value was unusable.
    EXPECT_TRUE(after->authenticate_media(ctx_, fresh->token).has_value());
    const std::string now_stored = store_->get(ctx_, kMediaKeySetting, "").value();
    if (c.name == "another good key") {
      EXPECT_EQ(now_stored, c.stored);
    } else {
      // The new key was also written back; otherwise the following start would make yet another
      // one.
      EXPECT_EQ(now_stored.size(), 64u);
      EXPECT_NE(now_stored, c.stored);
    }
  }
}

// A key that cannot be saved would be lost at the next start, so loading reports the failure
// instead of going on with it.
TEST_F(MediaKeyAtStart, AKeyThatCannotBeStoredEndsStartUp) {
  ASSERT_TRUE(q_->exec(ctx_, "DROP TABLE settings").has_value());
  auto s = make_service();
  auto st = load_media_key(ctx_, *s, *store_);
  ASSERT_FALSE(st.has_value());
  // Only the start of the text is compared, because the rest comes from the underlying failure.
  EXPECT_TRUE(st.error().message().starts_with("store media token key: ")) << st.error().message();
}

}  // namespace
}  // namespace vc::auth
