// The restore-key routes over HTTP: the real sign-in service with its
// passkey and restore-key parts, the software restore key, a migrated
// database with the real trigger, and the fake clock.
#include "api/passkeys/restore_key_routes.h"

#include <gtest/gtest.h>

#include "api/signed_in_frame.h"
#include "auth/passkeys.h"
#include "auth/restore_keys.h"
#include "crypto/crypto.h"
#include "events/events.h"
#include "restorekey/restorekey.h"
#include "restorekey/soft_key.h"
#include "settings/store.h"

namespace vc::api {
namespace {

using restorekey::testing::KeyType;
using restorekey::testing::Reply;
using restorekey::testing::SoftKey;
using testing::run;
using testing::Sent;
using testing::TestRequest;

// Unpadded base64url, the form the routes take a public key in. The refusal table puts `ab+/`
// before such text to get a 422, since `+` and `/` are outside that alphabet.
std::string b64(std::string_view s) {
  return crypto::base64url_encode(s, crypto::Padding::Unpadded);
}

// Wires the frame to the real sign-in parts and drives it through call(). An enrolment or a
// sign-in takes two posts: the options answer gives a ceremony and a challenge, reply_for() turns
// them into a reply, and enrol_body() or login_body() sends that back with the same ceremony. The
// effects are then read from three places: the session list (marks), the bus (announced) and the
// captured log (log_).
class RestoreKeyRoutes : public testing::SignedInFrame {
 protected:
  void SetUp() override {
    SignedInFrame::SetUp();
    settings_ = std::make_unique<settings::Store>(*q_);
    // The passkey part has to be asked for here, because passkeys() below is what the restore
    // keys, the sign-in adapter and the frame are all built with.
    make_auth({.passkeys = auth::PasskeyPart{}});
    passkeys_ = auth_->passkeys();
    keys_ = std::make_unique<auth::RestoreKeys>(*auth_, *passkeys_, *q_, clock_);
    // The logger goes into the frame's Deps and the recorder stays in log_, so the counts in the
    // tests are of what was logged through the frame.
    auto [logger, rec] = vc::testing::LogRecorder::make();
    log_ = rec;
    Deps d = deps();
    d.auth = std::make_shared<ServiceSignIn>(auth_, passkeys_);
    d.passkeys = passkeys_;
    d.restore_keys = keys_.get();
    d.settings = settings_.get();
    d.log = logger;
    d.bus = &bus_;
    frame_ = std::make_unique<Frame>(New(std::move(d)));
    label_ = settings_->server_id(ctx_).value();
  }
  // Creates the account as well as the session, so a test uses a new name for each call. The kind
  // defaults to "device" because enrolment options refuse a browser sign-in with 403.
  std::string signed_in(std::string_view name, bool admin, std::string kind = "device") {
    auto u = auth_->create_user(ctx_, name, "correct horse battery", admin).value();
    return auth_->create_session(ctx_, u.id, auth::Client{.kind = kind}).value().token;
  }
  // An empty token sends no Authorization header at all. The sign-in routes are called that way,
  // as a new phone has no session yet.
  Sent call(std::string method, std::string target, std::string token, std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers = {{"Host", "localhost:27587"}, {"Content-Type", "application/json"}};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return run(frame_->router->handler(), r);
  }
  // Takes the challenge and the relying party id from the options answer, as a phone would. The
  // result is still plain fields: the key comes in at encode(), so a test can spoil a field before
  // that.
  Reply reply_for(const Sent& options, const std::string& credential, uint32_t counter = 0) {
    Reply r;
    r.challenge =
        restorekey::decode(options.json().at("publicKey").at("challenge").as_string()).value();
    r.rp_id = std::string(options.json().at("publicKey").at("rpId").as_string());
    r.credential_id = credential;
    r.counter = counter;
    return r;
  }
  static std::string ceremony(const Sent& options) {
    return std::string(options.json().at("ceremony").as_string());
  }
  // An empty public_key stands for the key's own DER, so this helper can't send an empty
  // publicKey. The override changes that one member and leaves the credential as a genuine reply
  // by the key.
  std::string enrol_body(const Sent& options, const SoftKey& key, const std::string& credential,
                         std::string public_key = "") {
    json::object o;
    o["ceremony"] = ceremony(options);
    o["publicKey"] = public_key.empty() ? b64(key.der()) : public_key;
    o["publicKeyAlgorithm"] = key.algorithm();
    // encode() gives JSON text; it is parsed so that the credential is nested as an object and not
    // as a quoted string.
    o["credential"] = json::parse(reply_for(options, credential).encode(key)).value();
    return json::serialize(o);
  }
  // If the options are refused, that answer is returned as it is, so the caller's status check
  // sees the refusal and no enrolment is posted.
  Sent enrol(const std::string& token, const SoftKey& key, const std::string& credential) {
    Sent o = call("POST", "/api/auth/restore-keys/options", token);
    if (o.status != 200) return o;
    return call("POST", "/api/auth/restore-keys", token, enrol_body(o, key, credential));
  }
  // credential_json is pasted in unescaped, so it must be JSON already. This also lets a test put
  // something other than an object there, such as `[1]`.
  std::string login_body(const Sent& options, const std::string& credential_json) {
    return R"({"ceremony":")" + ceremony(options) + R"(","credential":)" + credential_json +
           R"(,"client":{"deviceId":"new-phone","name":"New phone"}})";
  }
  // Returns whichever of the two posts is refused first. The change runs before encode(), so the
  // altered field goes into the encoded reply.
  Sent login(const SoftKey& key, const std::string& credential, uint32_t counter = 0,
             const std::function<void(Reply&)>& change = nullptr) {
    Sent o = call("POST", "/api/auth/restore-key/options", "");
    if (o.status != 200) return o;
    Reply r = reply_for(o, credential, counter);
    if (change) change(r);
    return call("POST", "/api/auth/restore-key/login", "", login_body(o, r.encode(key)));
  }
  // The last path segment of the problem's type: a type ending in `/restore-key-unknown` gives
  // "restore-key-unknown". A missing type, or one without a slash, gives "", which the table
  // expects for refusals that have no slug of their own.
  static std::string slug(const Sent& s) {
    json::value v = s.json();
    const json::value* t = v.is_object() ? v.as_object().if_contains("type") : nullptr;
    std::string type = t && t->is_string() ? std::string(t->as_string()) : "";
    auto at = type.rfind('/');
    return at == std::string::npos ? "" : type.substr(at + 1);
  }
  static std::string detail(const Sent& s) {
    json::value v = s.json();
    const json::value* t = v.is_object() ? v.as_object().if_contains("detail") : nullptr;
    return t && t->is_string() ? std::string(t->as_string()) : "";
  }
  // The restoreKey marks of the caller's sign-ins, most recently seen first.
  std::vector<bool> marks(const std::string& token) {
    std::vector<bool> out;
    // Kept in a named value because the loop below walks an array inside it; the temporary
    // document would be gone before the first item was read.
    const json::value list = call("GET", "/api/auth/sessions", token).json();
    for (const json::value& item : list.at("items").as_array())
      out.push_back(item.as_object().contains("restoreKey") && item.at("restoreKey").as_bool());
    return out;
  }

  // The people auth.sessions went to since sub was made.
  std::vector<int64_t> announced(events::Subscription& sub) {
    // Empties the subscription, so a second call returns just what came after the first. An event
    // of another type fails the test, and so does one that isn't private to a person.
    std::vector<int64_t> to;
    while (auto ev = sub.try_next()) {
      EXPECT_EQ(ev->type, "auth.sessions");
      EXPECT_TRUE(ev->to && ev->to->private_);
      if (ev->to) to.push_back(ev->to->user_id);
    }
    return to;
  }
  // The account must exist already, since the lookup's result is used unchecked.
  int64_t id_of(std::string_view name) { return q_->get_user_by_name(ctx_, name)->id; }

  // Members are destroyed in reverse order, so frame_ goes before the keys, settings and bus it
  // was given as plain pointers. Keep it declared after them.
  events::Bus bus_;
  std::unique_ptr<settings::Store> settings_;
  // Not owned: it points into auth_.
  auth::Passkeys* passkeys_ = nullptr;
  std::unique_ptr<auth::RestoreKeys> keys_;
  std::shared_ptr<vc::testing::LogRecorder> log_;
  std::unique_ptr<Frame> frame_;
  std::string label_;
};

TEST_F(RestoreKeyRoutes, EnrolSignInOnANewPhoneAndRemove) {
  const std::string ann = signed_in("Ann", false);
  const std::vector<int64_t> to_ann{id_of("Ann")};
  SoftKey key(KeyType::Ed25519);
  const std::string cred(16, 'k');
  // Subscribed after Ann's sign-in, so whatever that may have announced is not in the counts
  // below.
  events::Subscription sub = bus_.subscribe();

  Sent o = call("POST", "/api/auth/restore-keys/options", ann);
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(o.json().at("publicKey").at("rpId").as_string(), label_);
  // Milliseconds, so five minutes.
  EXPECT_EQ(o.json().at("publicKey").at("timeout"), 300000);
  EXPECT_EQ(o.json().at("publicKey").at("userVerification"), "discouraged");
  // The server names no credential: at this point it can't know which key a phone holds, and the
  // reply itself says so.
  EXPECT_TRUE(o.json().at("publicKey").at("allowCredentials").as_array().empty());
  EXPECT_EQ(ceremony(o).size(), 64u);
  Sent enrolled = call("POST", "/api/auth/restore-keys", ann, enrol_body(o, key, cred));
  ASSERT_EQ(enrolled.status, 204) << enrolled.body;
  EXPECT_EQ(log_->count("restore key enrolled"), 1);
  EXPECT_EQ(announced(sub), to_ann);
  EXPECT_EQ(marks(ann), (std::vector<bool>{true}));

  Sent in = login(key, cred, 1);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json().at("name"), "Ann");
  const std::string token(in.json().at("token").as_string());
  // The app gets its token in the body; no cookie is set for it.
  EXPECT_TRUE(in.headers.get("Set-Cookie").empty());
  EXPECT_EQ(log_->count("restore key sign-in"), 1);
  EXPECT_EQ(announced(sub), to_ann);
  // Two sign-ins now, the old phone's and the new one's, and both carry the mark because they
  // share the one key.
  EXPECT_EQ(marks(token), (std::vector<bool>{true, true}));

  // Removal from the new phone's sign-in ends the key; both stay signed in.
  const std::string new_id(in.json().at("sessionId").as_string());
  EXPECT_EQ(call("DELETE", "/api/auth/sessions/" + new_id + "/restore-key", token).status, 204);
  EXPECT_EQ(log_->count("restore key removed"), 1);
  EXPECT_EQ(announced(sub), to_ann);
  // Read with the old phone's token, which also shows that this sign-in outlived the key.
  EXPECT_EQ(marks(ann), (std::vector<bool>{false, false}));
  // Removing from a sign-in without a key, and a refused sign-in, announce
  // nothing.
  EXPECT_EQ(call("DELETE", "/api/auth/sessions/" + new_id + "/restore-key", token).status, 204);
  EXPECT_EQ(log_->count("restore key removed"), 1);
  // The counter goes up from 1 to 2, so a stale counter can't be the reason for the refusal; the
  // key is simply no longer known.
  Sent after = login(key, cred, 2);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(slug(after), "restore-key-unknown");
  EXPECT_TRUE(announced(sub).empty());
}

// The rows run in order on one database and share Ann's key, enrolled before the table. A new row
// must leave that key enrolled for those after it.
TEST_F(RestoreKeyRoutes, RefusalsAnswerByTheErrorTable) {
  const std::string ann = signed_in("Ann", false);
  const std::string browser = signed_in("Bo", false, "browser");
  SoftKey key(KeyType::P256);
  const std::string cred(16, 'c');
  ASSERT_EQ(enrol(ann, key, cred).status, 204);

  struct Case {
    const char* name;
    std::function<Sent()> run;
    int status;
    const char* slug;
    const char* detail;
  };
  const Case cases[] = {
      {"enrolment options from a browser",
       [&] { return call("POST", "/api/auth/restore-keys/options", browser); }, 403,
       "restore-key-device-only", "restore keys are enrolled by the app, signed in as a device"},
      {"enrolment options without a sign-in",
       [&] { return call("POST", "/api/auth/restore-keys/options", ""); }, 401, "",
       "sign in required"},
      {"a public key in the standard alphabet, before the ceremony is touched",
       [&] {
         Sent o = call("POST", "/api/auth/restore-keys/options", ann);
         Sent bad = call("POST", "/api/auth/restore-keys", ann,
                         enrol_body(o, key, cred, "ab+/" + b64(key.der())));
         // The same ceremony still works after the 422, so the key's text is checked before the
         // ceremony is used. It also shows that enrolling a key again for the same account is
         // accepted.
         Sent good = call("POST", "/api/auth/restore-keys", ann, enrol_body(o, key, cred));
         EXPECT_EQ(good.status, 204) << good.body;
         return bad;
       },
       422, "restore-key-invalid", "publicKey is not base64url"},
      {"an unusable key uses the ceremony up",
       [&] {
         SoftKey weak(KeyType::Rsa, 1024);
         Sent o = call("POST", "/api/auth/restore-keys/options", ann);
         Sent bad = call("POST", "/api/auth/restore-keys", ann, enrol_body(o, weak, cred));
         // A good key on the same ceremony now gets 409: the weak key's attempt had already spent
         // it.
         EXPECT_EQ(call("POST", "/api/auth/restore-keys", ann, enrol_body(o, key, cred)).status,
                   409);
         return bad;
       },
       422, "restore-key-invalid", "the restore key's reply didn't check out"},
      {"another account's key", [&] { return enrol(signed_in("Cy", false), key, cred); }, 409,
       "restore-key-taken", "this restore key is enrolled for another account here"},
      {"a key nobody enrolled", [&] { return login(SoftKey(KeyType::P256), "unknown key id"); },
       401, "restore-key-unknown", "that restore key didn't work here"},
      {"a bad signature",
       [&] { return login(key, cred, 0, [](Reply& r) { r.signature_override = "x"; }); }, 401,
       "restore-key-refused", "that restore key didn't work here"},
      {"a credential that is no object",
       [&] {
         Sent o = call("POST", "/api/auth/restore-key/options", "");
         return call("POST", "/api/auth/restore-key/login", "", login_body(o, "[1]"));
       },
       422, "", "credential is not valid JSON"},
      {"a spent ceremony",
       [&] {
         Sent o = call("POST", "/api/auth/restore-key/options", "");
         // Built once and posted twice, so the second post is an exact replay of a reply that has
         // just signed in.
         const std::string body = login_body(o, reply_for(o, cred, 7).encode(key));
         EXPECT_EQ(call("POST", "/api/auth/restore-key/login", "", body).status, 200);
         return call("POST", "/api/auth/restore-key/login", "", body);
       },
       409, "restore-key-ceremony-gone", "that took too long; try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = c.run();
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(slug(s), c.slug);
    EXPECT_EQ(detail(s), c.detail);
  }
  // Each refused reply is logged with its whole cause at debug only.
  EXPECT_EQ(log_->count("restore key sign-in failed"), 2);
  // Stays false if no record matches, so a cause that isn't logged fails the test just as one
  // logged at another level does.
  bool cause_logged = false;
  for (const log::Record& r : log_->records())
    if (r.message == "restore key refused")
      for (const log::Attr& a : r.attrs)
        if (const auto* text = std::get_if<std::string>(&a.value);
            a.key == "err" && text && text->find("bad signature") != std::string::npos)
          cause_logged = r.level == static_cast<int>(log::Level::Debug);
  EXPECT_TRUE(cause_logged);
}

TEST_F(RestoreKeyRoutes, RepeatedFailuresAnswer429WithRetryAfter) {
  const std::string ann = signed_in("Ann", false);
  SoftKey key(KeyType::P256);
  const std::string cred(16, 'r');
  ASSERT_EQ(enrol(ann, key, cred).status, 204);
  // Flips the lowest bit of the first challenge byte, so the reply is well formed but answers a
  // challenge that was not issued.
  auto bad = [](Reply& r) { r.challenge[0] ^= 1; };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(login(key, cred, 0, bad).status, 401);
  // The fake clock stands still during the failures, so the hold is 30 s, and 0.8 s later 29.2 s
  // remain. The header must round up to 30: with 29 a client would come back while still held.
  clock_.advance(std::chrono::milliseconds(800));  // 29.2 s left
  // This reply is correct, so the 429 comes from the earlier failures and not from the reply.
  Sent held = login(key, cred);
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(held.headers.get("Retry-After"), "30");
}

TEST_F(RestoreKeyRoutes, RemovalOfAnotherPersonsKey) {
  const std::string ann = signed_in("Ann", false);
  const std::string bo = signed_in("Bo", false);
  const std::string admin = signed_in("Admin", true);
  SoftKey key(KeyType::P256);
  ASSERT_EQ(enrol(ann, key, std::string(16, 'a')).status, 204);
  std::string id;
  // Ann's token is passed so that her sign-in is the one marked current; its id is what the others
  // then try to remove.
  std::vector<auth::Session> all = auth_->sessions(ctx_, 0, ann).value();
  for (const auth::Session& s : all)
    if (s.current) id = s.id;
  ASSERT_FALSE(id.empty());
  Sent other = call("DELETE", "/api/auth/sessions/" + id + "/restore-key", bo);
  // An id that doesn't exist must answer exactly like another person's, or the answer would tell
  // Bo which sign-ins exist.
  Sent missing = call("DELETE", "/api/auth/sessions/0000000000000000/restore-key", bo);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(detail(other), "session not found");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "session not found");
  // The refused removal left the key in place; the admin's, next, takes it away.
  EXPECT_EQ(marks(ann), (std::vector<bool>{true}));
  EXPECT_EQ(call("DELETE", "/api/auth/sessions/" + id + "/restore-key", admin).status, 204);
  EXPECT_EQ(marks(ann), (std::vector<bool>{false}));
}

TEST_F(RestoreKeyRoutes, TheSwitchIsSavedEveryTimeAndLoggedOnChange) {
  const std::string admin = signed_in("Admin", true);
  const std::string browser = signed_in("Bo", false, "browser");
  auto put = [&](bool on) {
    return call("PUT", "/api/settings", admin,
                std::string(R"({"restoreKeys":)") + (on ? "true" : "false") + "}");
  };
  ASSERT_EQ(put(false).status, 200);
  EXPECT_EQ(settings_->get(ctx_, "auth.restore_keys", "").value(), "0");
  // The second save changes nothing: it still answers 200, but the count below stays at one
  // because only a change is logged.
  Sent again = put(false);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json().at("restoreKeys"), false);
  EXPECT_EQ(log_->count("restore keys turned off"), 1);
  EXPECT_FALSE(auth_->restore_keys_on());
  // While off, the public server answer leaves the member out and does not say false; once on, it
  // is there and true.
  EXPECT_FALSE(call("GET", "/api/server", "").json().as_object().contains("restoreKeys"));

  // Off answers before any other check, also for a browser sign-in.
  for (const auto& [target, token] : std::vector<std::pair<std::string, std::string>>{
           {"/api/auth/restore-key/options", ""}, {"/api/auth/restore-keys/options", browser}}) {
    SCOPED_TRACE(target);
    Sent s = call("POST", target, token);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(slug(s), "restore-keys-off");
    EXPECT_EQ(detail(s), "signing in again on a new phone is turned off on this server");
  }
  ASSERT_EQ(put(true).status, 200);
  EXPECT_EQ(settings_->get(ctx_, "auth.restore_keys", "").value(), "1");
  EXPECT_EQ(log_->count("restore keys turned on"), 1);
  EXPECT_EQ(call("GET", "/api/server", "").json().at("restoreKeys"), true);
  // Turning the switch on takes effect at once, on the same frame.
  EXPECT_EQ(call("POST", "/api/auth/restore-key/options", "").status, 200);
}

// Only the exact text "0" turns restore keys off. No row, or other text such as "false" or " 0",
// leaves them on, while a failed read counts as off.
TEST(RestoreKeysAtStart, ExactlyZeroOrAFailedReadIsOff) {
  struct Case {
    const char* stored;  // nullptr: no row
    bool off;
  };
  const Case cases[] = {{nullptr, false}, {"1", false},  {"0", true},
                        {"false", false}, {"no", false}, {" 0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no row");
    // A new database for each row, so no stored value carries over. The directory is declared
    // before the pool and so is removed after the pool is closed.
    vc::testing::TempDir dir;
    auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5)).value();
    ASSERT_TRUE(db::migrate(Context(), *pool));
    db::Queries q(*pool);
    settings::Store store(q);
    if (c.stored) {
      ASSERT_TRUE(store.set(Context(), "auth.restore_keys", c.stored));
    }
    auto [logger, rec] = vc::testing::LogRecorder::make();
    EXPECT_EQ(auth::restore_keys_off_at_start(Context(), store, logger), c.off);
    EXPECT_TRUE(rec->messages().empty());
  }
  vc::testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5)).value();
  ASSERT_TRUE(db::migrate(Context(), *pool));
  db::Queries q(*pool);
  // Without its table the settings read fails, which is different from finding no row: the answer
  // is off, with one log message to say why.
  ASSERT_TRUE(q.exec(Context(), "DROP TABLE settings"));
  settings::Store store(q);
  auto [logger, rec] = vc::testing::LogRecorder::make();
  EXPECT_TRUE(auth::restore_keys_off_at_start(Context(), store, logger));
  EXPECT_EQ(rec->count("could not read whether restore keys are on; they are off until Settings "
                       "saves the switch"),
            1);
}

}  // namespace
}  // namespace vc::api
