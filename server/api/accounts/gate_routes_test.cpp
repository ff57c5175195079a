// Sign-in protection in Settings (keys, token checks), the update routes and
// the backup routes, against fakes on 127.0.0.1 and a real data folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/signed_in_frame.h"
#include "api/testing_http.h"
#include "backup/backup.h"
#include "base/io.h"
#include "challenge/gate.h"
#include "httpx/fake_server.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "updates/checker.h"

namespace vc::api {
namespace {

using testing::LogCapture;
using testing::run;
using testing::Sent;

// The secret is longer than the site key and has its own ending, so searching logs and answers for
// the secret is not set off by the site key, which may rightly appear there.
const std::string kSite = "0x4AAAAAAAAAAAAAAAAAAAAA";
const std::string kSecret = "0x4AAAAAAAAAAAAAAAAAAAAAsecret";
// Both are 40 characters, "6L" and 38 more, and pass as reCAPTCHA keys, whereas "6Lshort" in the
// cases below is turned down for its form. Different filler letters keep site key and secret
// apart.
const std::string kRecaptchaSite = "6L" + std::string(38, 'a');
const std::string kRecaptchaSecret = "6L" + std::string(38, 'b');
const std::string kToken(40, 't');

const std::vector<std::pair<std::string, std::string>> kAway = {{"X-Forwarded-For", "8.8.8.8"},
                                                                {"X-Forwarded-Proto", "https"}};

// The default is 200 because a provider's refusal is also a normal answer with success false in
// its body. Tests pass another status to play a provider that is out of order.
httpx::FakeReply verdict(std::string body, int status = 200) {
  return {.status = status, .body = std::move(body)};
}

// Runs the settings, update and backup routes as a signed-in admin. The frame holds plain pointers
// to the store, gate and checker owned here, so a test that replaces one of them calls build()
// before its next request.
class GateRoutes : public testing::SignedInFrame {
 protected:
  // The store and the gate must exist before build(), which takes their addresses, and the store
  // itself needs the q_ that the base SetUp prepares.
  void SetUp() override {
    SignedInFrame::SetUp();
    settings::SecretBox::Key key{};
    key[0] = 3;
    store_ = std::make_unique<settings::Store>(*q_, settings::SecretBox::from_key(key));
    account("owner", true, admin_);
    gate_ = make_gate({});
    build();
  }

  // Both providers talk to the one fake server on different paths, so a route set for /turnstile
  // never answers a reCAPTCHA check. They share meter_, whose address they keep. The gate starts
  // with no keys installed; the options are fixed at construction, so changing them means making a
  // new gate.
  std::shared_ptr<challenge::Gate> make_gate(challenge::GateOptions o) {
    std::vector<std::unique_ptr<challenge::Provider>> ps;
    ps.push_back(std::make_unique<challenge::Provider>(
        challenge::turnstile_spec(siteverify_.url("/turnstile")), &meter_));
    ps.push_back(std::make_unique<challenge::Provider>(
        challenge::recaptcha_spec(siteverify_.url("/recaptcha")), &meter_));
    return std::make_shared<challenge::Gate>(std::move(ps), o);
  }

  void build() {
    Deps d = deps();
    d.settings = store_.get();
    d.gate = gate_.get();
    if (checker_)
      d.updates = checker_.get();
    else
      d.updates = updates_off(d.version);
    d.data_dir = data_.path();
    frame_ = New(std::move(d));
  }

  // Without extra headers the request carries no forwarded address and is treated as coming from
  // home; passing kAway as extra makes the same admin a visitor from outside.
  Sent call(std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{"Authorization", "Bearer " + admin_},
                                                          {"Content-Type", "application/json"}};
    for (auto& x : extra) h.push_back(std::move(x));
    return run(frame_.router->handler(), {.method = std::move(method),
                                          .target = std::move(target),
                                          .headers = std::move(h),
                                          .body = std::move(body)});
  }
  // Falls back to the whole body when the answer has no detail member, so a failed comparison
  // prints what really came back.
  static std::string detail(const Sent& s) {
    auto j = s.json();
    return j.is_object() && j.as_object().contains("detail")
               ? std::string(j.at("detail").as_string())
               : s.body;
  }
  // The fallback text tells a missing row from one that holds an empty value.
  std::string stored(std::string_view key) { return *store_->get(ctx_, key, "<none>"); }

  httpx::FakeServer siteverify_;
  challenge::Meter meter_{challenge::Meter::kFree, std::string(challenge::Meter::kKey), nullptr,
                          clock_};
  std::unique_ptr<settings::Store> store_;
  std::shared_ptr<challenge::Gate> gate_;
  std::unique_ptr<updates::Checker> checker_;
  vc::testing::TempDir data_;
  std::string admin_;
  // Declared last, so it is destroyed first, while the store, gate and checker it points to are
  // still alive.
  Frame frame_;
};

TEST_F(GateRoutes, KeysAreCheckedBeforeTheyAreStored) {
  // The probe's token is a dummy, so a good secret shows itself by a complaint about the token
  // (invalid-input-response) and not about the secret. That is why a reply with success false lets
  // the keys be saved.
  siteverify_.route("POST", "/turnstile",
                    verdict(R"({"success":false,"error-codes":["invalid-input-response"]})"));
  LogCapture logs;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;
    std::string provider;  // installed afterwards
  };
  // The cases build on one another and must stay in this order. The first four are refused with
  // nothing installed, the fifth saves Turnstile keys, the sixth changes only the site key, and
  // the seventh is refused and must leave Turnstile in place.
  const std::vector<Case> cases{
      {"no provider",
       fmt::format(R"({{"challenge":{{"siteKey":"{}","secretKey":"{}"}}}})", kSite, kSecret), 422,
       "choose a check: turnstile or recaptcha", ""},
      {"no secret",
       fmt::format(R"({{"challenge":{{"provider":"turnstile","siteKey":"{}"}}}})", kSite), 422,
       "enter the secret key too", ""},
      {"reCAPTCHA keys sent as Turnstile",
       fmt::format(R"({{"challenge":{{"provider":"turnstile","siteKey":"{}","secretKey":"{}"}}}})",
                   kRecaptchaSite, kRecaptchaSecret),
       422,
       "those look like reCAPTCHA keys, not Turnstile ones; copy the site key and secret key from "
       "the widget in Cloudflare's dashboard, or choose Google reCAPTCHA",
       ""},
      {"a malformed key",
       R"({"challenge":{"provider":"recaptcha","siteKey":"6Lshort","secretKey":"x"}})", 422,
       "that does not look like a reCAPTCHA key; copy the site key and secret key from the key's "
       "Integration tab in Google Cloud (Use legacy key)",
       ""},
      {"the turnstile form saves",
       fmt::format(R"({{"turnstile":{{"siteKey":"{}","secretKey":"{}"}}}})", kSite, kSecret), 200,
       "", "turnstile"},
      {"a new site key keeps the saved secret",
       fmt::format(R"({{"challenge":{{"provider":"turnstile","siteKey":"{}x"}}}})", kSite), 200, "",
       "turnstile"},
      {"switching needs the other check's secret",
       fmt::format(R"({{"challenge":{{"provider":"recaptcha","siteKey":"{}"}}}})", kRecaptchaSite),
       422, "enter the secret key too", "turnstile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = call("PUT", "/api/settings", c.body);
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status != 200) {
      EXPECT_EQ(detail(s), c.detail);
    }
    // The provider is null while no keys are installed, which the table writes as an empty name.
    const challenge::Provider* p = gate_->keys().provider;
    EXPECT_EQ(p ? p->name() : "", c.provider);
  }
  // The secret was tested with the probe, and is sealed at rest.
  EXPECT_NE(siteverify_.requests().at(0).body.find("response=XXXX.DUMMY.TOKEN.XXXX"),
            std::string::npos);
  // The secret comes from the fifth case and the site key, with its added "x", from the sixth: a
  // save without a secret keeps the stored one as long as the provider stays the same.
  EXPECT_EQ(gate_->keys().secret, kSecret);
  EXPECT_EQ(gate_->keys().site, kSite + "x");
  // Read with plain SQL instead of through the store, so the test sees the value as it lies in the
  // table.
  auto raw = q_->query_one<std::string>(ctx_, "SELECT value FROM settings WHERE key = ?",
                                        "auth.turnstile.secret_key");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with(settings::kSealedPrefix));
  // Two saves succeeded, but only the first changed the provider, from none to Turnstile, so there
  // is a single switch line.
  ASSERT_EQ(logs.with_message("sign-in protection switched").size(), 1u);
  EXPECT_EQ(logs.with_message("sign-in protection switched")[0].attr("from"), "off");
  for (const auto& l : logs.lines())
    for (const auto& [k, v] : l.attrs) EXPECT_EQ(v.find(kSecret), std::string::npos) << l.message;

  json::value doc = call("GET", "/api/settings").json();
  const auto& ch = doc.at("challenge");
  EXPECT_EQ(ch.at("provider").as_string(), "turnstile");
  EXPECT_TRUE(ch.at("enabled").as_bool());
  // The page gets an ellipsis and the last four characters, here "cret", enough to recognise a key
  // by and no more.
  EXPECT_EQ(ch.at("secretKeyHint").as_string(), "\u2026" + kSecret.substr(kSecret.size() - 4));
  EXPECT_FALSE(ch.as_object().contains("secretKey"));
  EXPECT_EQ(doc.at("turnstile").at("siteKey").as_string(), kSite + "x");
  EXPECT_EQ(call("GET", "/api/settings").body.find(kSecret), std::string::npos);

  // Off again: both providers' keys are gone.
  Sent off = call("PUT", "/api/settings", R"({"challenge":{"siteKey":""}})");
  // An empty site key means off, so no provider has to be named, whereas the first case above,
  // with keys but no provider, was refused.
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(gate_->required());
  EXPECT_EQ(stored("auth.turnstile.secret_key"), "<none>");
  EXPECT_EQ(logs.with_message("sign-in protection turned off").size(), 1u);
}

TEST_F(GateRoutes, TheProvidersAnswerToTheSecretCheck) {
  struct Case {
    const char* name;
    httpx::FakeReply reply;
    int status;
    std::string detail;
  };
  // The two failures get different statuses because the admin's next step differs: 422 for a
  // secret that has to be corrected, 503 for one that may be fine and can be sent again later.
  const std::vector<Case> cases{
      {"refused", verdict(R"({"success":false,"error-codes":["invalid-input-secret"]})"), 422,
       "the secret key was refused by Cloudflare; copy it again from the Turnstile widget's "
       "settings"},
      {"unreachable", verdict("", 500), 503,
       "could not reach Cloudflare to check the secret key; try again in a minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    siteverify_.route("POST", "/turnstile", c.reply);
    Sent s =
        call("PUT", "/api/settings",
             fmt::format(R"({{"turnstile":{{"siteKey":"{}","secretKey":"{}"}}}})", kSite, kSecret));
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(detail(s), c.detail);
    // Looking for the site key shows that nothing was written: the secret is checked before either
    // key is stored, so a refusal cannot leave half a pair.
    EXPECT_EQ(stored("auth.turnstile.site_key"), "<none>");
    EXPECT_EQ(s.body.find(kSecret), std::string::npos);
  }
}

TEST_F(GateRoutes, FixedKeysCannotBeChangedHere) {
  // Assigning gate_ lets go of the old gate, which the current frame still points to, so build()
  // has to run before the next call. The fixed option does not stop set() on the gate itself; it
  // is the settings route that refuses changes.
  gate_ = make_gate({.fixed = true, .disabled = true});
  gate_->set(gate_->provider("recaptcha"), kRecaptchaSite, kRecaptchaSecret);
  build();
  Sent s = call("PUT", "/api/settings", R"({"challenge":{"siteKey":""}})");
  // Even turning protection off is refused, with 409 because the request itself is well formed.
  // The message names auth.recaptcha after the provider installed above.
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(detail(s),
            "sign-in protection is set in config.yaml or the environment (auth.recaptcha); change "
            "it there");
  json::value doc = call("GET", "/api/settings").json();
  EXPECT_EQ(doc.at("challenge").at("provider").as_string(), "recaptcha");
  EXPECT_FALSE(doc.at("challenge").at("enabled").as_bool());
  EXPECT_TRUE(doc.at("challenge").at("disabled").as_bool());
  EXPECT_EQ(doc.at("challenge").at("freeChecks").as_int64(), 10000);
  EXPECT_FALSE(doc.at("turnstile").at("enabled").as_bool());
  // Disabled: the check routes say it is off although keys are installed.
  Sent check = call("POST", "/api/settings/challenge/check", R"({"token":"abc"})");
  EXPECT_EQ(check.json().at("message").as_string(), "Sign-in protection is off.");
  // Neither installing the keys through set() nor the check on a disabled gate sent anything to
  // the provider.
  EXPECT_EQ(siteverify_.request_count(), 0u);
}

TEST_F(GateRoutes, TokenChecksWordTheirOwnMessages) {
  // Installing the keys on the gate directly skips the secret probe of the settings route, so the
  // fake's replies below answer token checks and nothing else.
  gate_->set(gate_->provider("recaptcha"), kRecaptchaSite, kRecaptchaSecret);
  struct Case {
    const char* name;
    httpx::FakeReply reply;
    bool ok;
    std::string message;
  };
  // The route answers 200 in all four cases, since the check itself ran; ok and message carry the
  // outcome. An exhausted quota is told apart from a refused token by its error code, though both
  // replies have success false.
  const std::vector<Case> cases{
      {"accepted", verdict(R"({"success":true})"), true,
       "Google accepted the check. Sign-in is protected."},
      {"refused", verdict(R"({"success":false,"error-codes":["invalid-input-response"]})"), false,
       "Google did not accept the token. If the widget showed an error, the site key may be wrong "
       "or not allow this host name."},
      {"unreachable", verdict("", 503), false,
       "Could not check the token with Google: it is unreachable, or the secret key no longer "
       "works."},
      {"over quota", verdict(R"({"success":false,"error-codes":["quota-exceeded"]})"), false,
       "Google's free checks for this month are used up; an admin can link billing in Google "
       "Cloud, or switch the check."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    siteverify_.route("POST", "/recaptcha", c.reply);
    // Both paths check with whichever provider is installed, so the turnstile path gives Google's
    // wording here too.
    for (const char* route : {"/api/settings/challenge/check", "/api/settings/turnstile/check"}) {
      Sent s = call("POST", route, fmt::format(R"({{"token":"{}"}})", kToken));
      ASSERT_EQ(s.status, 200) << s.body;
      EXPECT_EQ(s.json().at("ok").as_bool(), c.ok);
      EXPECT_EQ(s.json().at("message").as_string(), c.message);
    }
  }
  // Length is limited before wording matters: 2049 characters are refused outright with 422, while
  // the 40 of kToken went through above.
  Sent too_long = call("POST", "/api/settings/turnstile/check",
                       fmt::format(R"({{"token":"{}"}})", std::string(2049, 'a')));
  EXPECT_EQ(too_long.status, 422);
}

TEST_F(GateRoutes, UpdatesAreCheckedOnlyWhenAsked) {
  // Without a checker: off, and a check is refused.
  Sent off = call("GET", "/api/settings/updates");
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(off.json().at("enabled").as_bool());
  Sent refused = call("POST", "/api/settings/updates/check");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(detail(refused), "checking for updates is off (updates.enabled in config)");

  httpx::FakeServer list;
  list.route(
      "GET", "/releases.json",
      {.body = fmt::format(
           R"({{"releases":[{{"version":"2.1.0","notes":"- faster","assets":{{"linux-amd64":{{"url":"{}","size":5}}}}}}]}})",
           list.url("/vellumcast"))});
  // The running version is given as 2.0.0, so the list's 2.1.0 counts as newer. The frame was
  // built without a checker and needs build() to pick this one up.
  checker_ = std::make_unique<updates::Checker>(
      updates::Options{.url = list.url("/releases.json"), .version = "2.0.0", .clock = &clock_});
  build();
  Sent before = call("GET", "/api/settings/updates");
  EXPECT_TRUE(before.json().at("enabled").as_bool());
  EXPECT_FALSE(before.json().as_object().contains("latest"));
  // Neither creating the checker nor reading the update settings contacts the release list; the
  // POST below is the first request it gets.
  EXPECT_EQ(list.request_count(), 0u);
  Sent found = call("POST", "/api/settings/updates/check");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json().at("latest").as_string(), "2.1.0");
  EXPECT_TRUE(found.json().at("updateAvailable").as_bool());
  EXPECT_EQ(found.json().at("download").at("url").as_string(), list.url("/vellumcast"));
  list.route("GET", "/releases.json", httpx::FakeReply{.status = 500});
  Sent failed = call("POST", "/api/settings/updates/check");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(
      failed.json().at("error").as_string(),
      fmt::format("could not reach the release list at 127.0.0.1:{} (HTTP 500)", list.port()));
  // A failed check keeps the last version found and puts the error beside it, so one bad answer
  // does not hide a known update.
  EXPECT_EQ(failed.json().at("latest").as_string(), "2.1.0");
}

TEST_F(GateRoutes, BackupsAreWrittenKeptAndConfirmedAwayFromHome) {
  // With one backup to keep, writing the second one has to remove the first, which the count
  // further down shows.
  ASSERT_TRUE(store_->set(ctx_, "backup.keep", "1"));
  Sent first = call("POST", "/api/backups");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string name(first.json().at("name").as_string());
  EXPECT_TRUE(name.starts_with("vellumcast-backup-"));
  EXPECT_GT(first.json().at("size").as_int64(), 0);
  EXPECT_TRUE(std::filesystem::exists(data_.path() + "/backups/" + name));
  // Moves the test clock on so that the two backups are not made at the same moment.
  clock_.advance(std::chrono::seconds(2));
  Sent second = call("POST", "/api/backups");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(backup::list(data_.path()).size(), 1u);  // kept one

  // Writing a backup and both forms of the download are covered, as each would let an away admin
  // get at the data. The problem type names confirm-password, so a client can tell this 403 from a
  // plain refusal and ask for the password.
  for (auto [method, target] :
       {std::pair{"POST", "/api/backups"}, std::pair{"POST", "/api/backups/download"},
        std::pair{"GET", "/api/backups/download"}}) {
    SCOPED_TRACE(target);
    Sent away = call(method, target, "", kAway);
    EXPECT_EQ(away.status, 403);
    EXPECT_NE(away.json().at("type").as_string().find("confirm-password"), std::string::npos);
    EXPECT_EQ(away.headers.get("Content-Type"), "application/problem+json");
  }
  // From home the same admin passes without having confirmed anything. POST answers 204 with no
  // body; the archive itself comes from GET.
  EXPECT_EQ(call("POST", "/api/backups/download").status, 204);
}

TEST_F(GateRoutes, DownloadIsWholeOrVisiblyBroken) {
  Sent good = call("GET", "/api/backups/download");
  ASSERT_EQ(good.status, 200);
  EXPECT_FALSE(good.aborted);
  EXPECT_EQ(good.headers.get("Content-Type"), "application/gzip");
  EXPECT_EQ(good.headers.get("Content-Disposition"),
            "attachment; filename=\"vellumcast-backup.tar.gz\"");
  // Unpacking the whole body shows that the gzip stream is complete. A tar stores file names as
  // plain text, so a simple search finds the database's entry.
  auto tar = vc::testing::gunzip(good.body);
  ASSERT_TRUE(tar.has_value()) << tar.error().message();
  EXPECT_NE(tar->find("vellumcast.db"), std::string::npos);

  // A file that cannot be opened once the archive has begun: the transfer
  // breaks instead of ending as if whole.
  std::filesystem::create_directories(data_.path() + "/artwork");
  // A link that points to itself fails to open for any user, root included, which removing read
  // permission would not achieve.
  ASSERT_EQ(::symlink("loop", (data_.path() + "/artwork/loop").c_str()), 0);
  LogCapture logs;
  Sent broken = call("GET", "/api/backups/download");
  // The 200 and the headers have already gone out by the time the link is reached, so breaking the
  // connection is the only signal left for the client, and the log line is the one for the admin.
  EXPECT_TRUE(broken.aborted);
  EXPECT_EQ(logs.with_message("backup download failed").size(), 1u);

  // The snapshot fails before anything was sent: a problem, not an archive.
  vc::testing::TempDir other;
  // A regular file stands where the data folder should be, so nothing can be created beneath it,
  // again whoever runs the test.
  const std::string not_a_folder = other.file("data");
  ASSERT_TRUE(io::write_file_atomic(not_a_folder, "x").has_value());
  Deps d = deps();
  d.settings = store_.get();
  d.data_dir = not_a_folder;
  // A second frame on the same store and account leaves frame_ and its data folder as they were.
  Frame f = New(std::move(d));
  Sent failed = run(f.router->handler(), {.target = "/api/backups/download",
                                          .headers = {{"Authorization", "Bearer " + admin_}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.aborted);
  EXPECT_EQ(failed.headers.get("Content-Type"), "application/problem+json");
  EXPECT_NE(failed.headers.get("Content-Type"), "application/gzip");
}

// The data folder on a tiny tmpfs (tiny_disk.sh, as root): a backup that
// does not fit answers 507 and leaves neither an archive nor a partial file
// taking the little space there is.
class TinyDisk : public GateRoutes {
 protected:
  // GTEST_SKIP returns from here before anything is built, and the test body is then not run.
  // Otherwise the base SetUp makes the account, store and a frame on the ordinary temporary
  // folder, and that frame is replaced by one on the tiny disk.
  void SetUp() override {
    const char* dir = std::getenv("VC_TINY_DATA");
    if (!dir) GTEST_SKIP() << "runs only on its tiny tmpfs";
    GateRoutes::SetUp();
    Deps d = deps();
    d.settings = store_.get();
    d.data_dir = dir;
    frame_ = New(std::move(d));
    dir_ = dir;
  }
  std::string dir_;
};

TEST_F(TinyDisk, ABackupThatDoesNotFitAnswers507AndLeavesNothing) {
  Sent full = call("POST", "/api/backups");
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_EQ(detail(full), "not enough space in the data folder for a backup");
  EXPECT_EQ(full.headers.get("Content-Type"), "application/problem+json");
  EXPECT_TRUE(backup::list(dir_).empty());
  std::vector<std::string> left;
  // Walks the folder itself, because a partial file need not show up in backup::list. The folder
  // must therefore hold no regular files before the test starts.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
    if (e.is_regular_file()) left.push_back(e.path().string());
  // The message is evaluated only when the expectation fails, and then left has at least one
  // entry, so front() is never called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace vc::api
