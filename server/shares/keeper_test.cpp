#include "shares/keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/io.h"
#include "base/json.h"
#include "platform/share_access.h"
#include "settings/secrets.h"
#include "shares/sealer.h"
#include "testing/testing.h"

namespace vc::shares {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPassword = "hunter2-clear";

// Scripts the Windows codes of connect and cancel, and keeps every call.
struct Calls {
  std::vector<std::string> log;                        // "connect <remote> <user>", "cancel <name>"
  std::map<std::string, std::vector<uint32_t>> codes;  // by remote: codes of successive connects
  std::vector<std::string> passwords;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Status cancel(const std::string& name) override {
    calls_->log.push_back("cancel " + name);
    return ok();
  }
  Status connect(const std::string& remote, const std::string& user,
                 const Secret& password) override {
    calls_->log.push_back("connect " + remote + " " + user);
    calls_->passwords.push_back(password.reveal());
    auto& queue = calls_->codes[remote];
    if (queue.empty()) return ok();
    const uint32_t code = queue.front();
    queue.erase(queue.begin());
    if (code == 0) return ok();
    return fail(platform::windows_error(code, "system text for " + std::to_string(code)));
  }

 private:
  std::shared_ptr<Calls> calls_;
};

settings::SecretBox::Key key_of(uint8_t b) {
  settings::SecretBox::Key k{};
  k.fill(b);
  return k;
}

// A keeper given an account, over a temporary data folder, with a fake
// connector, a scripted path check, the real sealer and a fake clock.
struct Keeper {
  testing::TempDir data;
  std::string dir = data.path() + "/share-sign-ins";
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::map<std::string, uint32_t> stat_codes;  // by UNC path; absent: reachable
  int stats = 0;
  testing::FakeClock clock;
  std::shared_ptr<testing::LogRecorder> logs;
  log::Logger log{nullptr};
  uint8_t key = 1;

  Keeper() { std::tie(log, logs) = testing::LogRecorder::make(); }

  Result<std::unique_ptr<Manager>> open(std::string account = "NT SERVICE\\VellumCast",
                                        bool fake_connector = true) {
    OpenOptions o;
    if (fake_connector) o.connector = std::make_unique<FakeConnector>(calls);
    o.sealer = box_sealer(settings::SecretBox::from_key(key_of(key)));
    o.stat = [this](const std::string& p) -> Status {
      ++stats;
      auto it = stat_codes.find(p);
      if (it == stat_codes.end()) return ok();
      return fail(platform::windows_error(it->second, "stat text " + std::to_string(it->second)));
    };
    o.clock = &clock;
    return Manager::open(dir, std::move(account), log, std::move(o));
  }
  std::unique_ptr<Manager> must_open() {
    auto m = open();
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string file() const { return dir + "/sign-ins.json"; }
  std::string text() const { return io::read_file(file()).value_or(""); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Split, SharePathsAndOthers) {
  struct Case {
    std::string_view path;
    bool share;
    std::string_view host, name;
  } cases[] = {
      {"\\\\nas\\media", true, "nas", "media"},
      {"\\\\NAS\\Media\\Movies\\Film (2020)", true, "NAS", "Media"},
      {"//nas/media/Movies", true, "nas", "media"},
      {"\\\\nas", false, "", ""},
      {"\\\\nas\\", false, "", ""},
      {"\\\\?\\C:\\Films", false, "", ""},
      {"\\\\.\\pipe\\x", false, "", ""},
      {"\\\\\\media", false, "", ""},
      {"D:\\Films", false, "", ""},
      {"/srv/films", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = split(c.path);
    ASSERT_EQ(s.has_value(), c.share);
    if (!s) continue;
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->share, c.name);
  }
}

TEST(KindOf, WindowsCodesWithAndWithoutAKeptSignIn) {
  struct Case {
    uint32_t code;
    std::string_view kept, none;
  } cases[] = {
      {5, kRefused, kSignIn},    {65, kRefused, kSignIn},  {1326, kRefused, kSignIn},
      {1909, kRefused, kSignIn}, {53, kOffline, kOffline}, {1232, kOffline, kOffline},
      {121, kOffline, kOffline}, {67, kNoShare, kNoShare}, {1219, kConflict, kConflict},
      {1329, kOther, kOther},    {3, kOther, kOther},      {50, kOther, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Error e = platform::windows_error(c.code, "x").wrap("wrapped");
    EXPECT_EQ(kind_of(e, true), c.kept);
    EXPECT_EQ(kind_of(e, false), c.none);
    EXPECT_EQ(offline(e), c.kept == kOffline);
  }
  // No code: access denied counts as 5, anything else is "other".
  EXPECT_EQ(kind_of(Error::from_errno(EACCES, "open"), false), kSignIn);
  EXPECT_EQ(kind_of(Error::from_errno(ENOENT, "open"), true), kOther);
  EXPECT_FALSE(offline(Error::from_errno(EACCES, "open")));
}

TEST(ShareErrorText, EachKindInWords) {
  const Error cause = platform::windows_error(1329, "Logon failure: user not allowed here.");
  struct Case {
    std::string_view kind;
    std::optional<Error> err;
    std::string_view text;
  } cases[] = {
      {kSignIn, cause, "nas didn't let the server in"},
      {kRefused, cause, "nas refused bob's password"},
      {kOffline, cause, "nas didn't answer"},
      {kNoShare, cause, "nas has no share named media"},
      {kConflict, cause, "Windows is already signed in to nas as another user"},
      {kOther, cause, "nas: Logon failure: user not allowed here."},
      {"strange", std::nullopt, "nas couldn't be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ShareError e{std::string(c.kind), "nas", "media", "bob", c.err};
    EXPECT_EQ(e.text(), c.text);
    const Error wrapped = to_error(e).wrap("scan");
    ASSERT_NE(share_error(wrapped), nullptr);
    EXPECT_EQ(share_error(wrapped)->kind, c.kind);
  }
}

TEST(SecretValue, EveryRenderingIsRedacted) {
  const Secret s{std::string(kPassword)};
  EXPECT_EQ(s.reveal(), kPassword);
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(Secret().empty());
  EXPECT_EQ(s.string(), "[redacted]");
  EXPECT_EQ(s.log_value(), "[redacted]");
  EXPECT_EQ(s.marshal_binary(), "[redacted]");
  EXPECT_EQ(s.debug(), "shares.Secret{redacted}");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "shares.Secret{redacted}");
  EXPECT_EQ(fmt::format("{}", s), "[redacted]");
  const std::string doc = json::serialize(vc_to_json(s));
  EXPECT_EQ(doc, "\"[redacted]\"");
  EXPECT_EQ(doc.size(), 12u);
}

TEST(Keeper, WithoutAnAccountDoesNothingAndTouchesNothing) {
  Keeper k;
  auto m = k.open("");
  ASSERT_TRUE(m);
  Manager& keeper = **m;
  EXPECT_FALSE(keeper.service());
  EXPECT_TRUE(keeper.list().empty());
  EXPECT_FALSE(keeper.For("nas"));
  auto put = keeper.put("\\\\nas\\media", "bob", Secret("pw"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(),
            "share sign-ins are kept only when the server runs as a Windows service");
  EXPECT_TRUE(keeper.remove("nas"));
  EXPECT_TRUE(keeper.reach(Context{}, "\\\\nas\\media"));
  keeper.reach_all(Context{}, {"\\\\nas\\media", "\\\\other\\x"});
  EXPECT_FALSE(keeper.classify("\\\\nas\\media", Error::from_errno(EACCES, "open")));
  EXPECT_TRUE(k.calls->log.empty());
  EXPECT_EQ(k.stats, 0);
  EXPECT_FALSE(fs::exists(k.dir));
}

TEST(Keeper, PutKeepsTheTrimmedUserSealedOwnerOnlyAndSorted) {
  Keeper k;
  auto m = k.must_open();
  auto a = m->put("//zeta/films", "  carol\t", Secret(std::string(kPassword)));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->host, "zeta");
  EXPECT_EQ(a->user, "carol");
  auto b = m->put("\\\\Alpha\\media\\Movies", "bob", Secret("pw two"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"Alpha", "bob"}, SignIn{"zeta", "carol"}));
  EXPECT_EQ(m->For("ALPHA"), (SignIn{"Alpha", "bob"}));
  EXPECT_THAT(k.calls->log,
              ElementsAre("connect \\\\zeta\\films carol", "connect \\\\Alpha\\media bob"));

  const std::string text = k.text();
  EXPECT_THAT(text, Not(HasSubstr(std::string(kPassword))));
  EXPECT_THAT(text, Not(HasSubstr("pw two")));
  EXPECT_FALSE(text.ends_with("\n"));
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 2u);
  EXPECT_EQ(doc->as_array()[0].as_object().at("host").as_string(), "Alpha");
  EXPECT_EQ(text.find("{\"host\":\"Alpha\",\"user\":\"bob\",\"password\":\""), 1u);
  EXPECT_EQ(json::serialize(*doc), text);  // compact

  struct stat st {};
  ASSERT_EQ(::stat(k.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(k.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(k.names(), ElementsAre("sign-ins.json"));  // no temporary file left

  // Opened again, the passwords come back for the connector.
  auto again = k.must_open();
  EXPECT_THAT(again->list(), ElementsAre(SignIn{"Alpha", "bob"}, SignIn{"zeta", "carol"}));
  k.calls->passwords.clear();
  ASSERT_TRUE(again->reach(Context{}, "\\\\zeta\\films\\Movies"));
  EXPECT_THAT(k.calls->passwords, ElementsAre(std::string(kPassword)));
  for (const auto& r : k.logs->records()) {
    for (const auto& attr : r.attrs) {
      if (const auto* s = std::get_if<std::string>(&attr.value)) {
        EXPECT_THAT(*s, Not(HasSubstr(std::string(kPassword))));
      }
    }
  }
}

TEST(Keeper, PutRefusesWhatCannotBeASignIn) {
  Keeper k;
  auto m = k.must_open();
  struct Case {
    std::string_view path, user, password, message;
  } cases[] = {
      {"D:\\Films", "bob", "pw", "D:\\Films is not a \\\\computer\\share path"},
      {"\\\\nas", "bob", "pw", "\\\\nas is not a \\\\computer\\share path"},
      {"\\\\nas\\media", "   ", "pw", "a user name and a password are needed"},
      {"\\\\nas\\media", "bob", "", "a user name and a password are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = m->put(c.path, c.user, Secret(std::string(c.password)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(k.calls->log.empty());
  EXPECT_FALSE(fs::exists(k.file()));
}

TEST(Keeper, ALaterSignInOfTheSameComputerInAnotherCaseReplacesIt) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("one")));
  ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media"));  // connected
  k.calls->log.clear();
  ASSERT_TRUE(m->put("\\\\NAS\\tv", "carol", Secret("two")));
  // The connection under the old sign-in is dropped first.
  EXPECT_THAT(k.calls->log, ElementsAre("cancel \\\\nas\\media", "connect \\\\NAS\\tv carol"));
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"NAS", "carol"}));
  auto doc = json::parse(k.text());
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->as_array().size(), 1u);
  EXPECT_EQ(doc->as_array()[0].as_object().at("host").as_string(), "NAS");
}

TEST(Keeper, CaseTwinsInTheFileKeepTheLaterEntry) {
  Keeper k;
  {
    auto m = k.must_open();
    ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("one")));
    ASSERT_TRUE(m->put("\\\\other\\x", "carol", Secret("two")));
  }
  // Make the second entry a twin of the first.
  auto doc = json::parse(k.text());
  ASSERT_TRUE(doc);
  doc->as_array()[1].as_object()["host"] = "NAS";
  ASSERT_TRUE(io::write_file_atomic(k.file(), json::serialize(*doc), 0600));
  auto m = k.must_open();
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"NAS", "carol"}));
}

TEST(Keeper, ConnectCodes) {
  struct Case {
    std::string_view name;
    std::vector<uint32_t> codes;
    std::optional<std::string_view> kind;  // none: kept
    std::vector<std::string> calls;
  } cases[] = {
      {"conflict twice",
       {1219, 1219},
       kConflict,
       {"connect \\\\nas\\media bob", "cancel \\\\nas\\IPC$", "connect \\\\nas\\media bob"}},
      {"conflict then through",
       {1219, 0},
       std::nullopt,
       {"connect \\\\nas\\media bob", "cancel \\\\nas\\IPC$", "connect \\\\nas\\media bob"}},
      {"already assigned", {85}, std::nullopt, {"connect \\\\nas\\media bob"}},
      {"already remembered", {1202}, std::nullopt, {"connect \\\\nas\\media bob"}},
      {"wrong password", {1326}, kRefused, {"connect \\\\nas\\media bob"}},
      {"no such share", {67}, kNoShare, {"connect \\\\nas\\media bob"}},
      {"not allowed here", {1329}, kOther, {"connect \\\\nas\\media bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k;
    auto m = k.must_open();
    k.calls->codes["\\\\nas\\media"] = c.codes;
    auto r = m->put("\\\\nas\\media", "bob", Secret("pw"));
    EXPECT_EQ(k.calls->log, c.calls);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(m->problem("\\\\nas\\media"));
      continue;
    }
    ASSERT_FALSE(r);
    const ShareError* e = share_error(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, *c.kind);
    EXPECT_EQ(m->problem("\\\\NAS\\Media\\Films")->kind, *c.kind);
    EXPECT_TRUE(m->list().empty());
    EXPECT_FALSE(fs::exists(k.file()));
    EXPECT_EQ(k.logs->count("share: sign-in refused"), 1);
    if (*c.kind == kConflict) {
      EXPECT_EQ(r.error().message(), "Windows is already signed in to nas as another user");
    }
    if (*c.kind == kOther) {
      EXPECT_EQ(r.error().message(), "nas: system text for 1329");
    }
  }
}

TEST(Keeper, ARefusedPutKeepsTheSignInBefore) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("good")));
  const std::string before = k.text();
  k.calls->codes["\\\\nas\\media"] = {1326};
  auto r = m->put("\\\\nas\\media", "bob", Secret("bad"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nas refused bob's password");
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"nas", "bob"}));
  EXPECT_EQ(k.text(), before);
}

TEST(Keeper, TheLinuxConnectorSaysNetworkSignInIsNotAvailable) {
  Keeper k;
  auto m = k.open("NT SERVICE\\VellumCast", /*fake_connector=*/false);
  ASSERT_TRUE(m);
  auto r = (*m)->put("\\\\nas\\media", "bob", Secret("pw"));
  ASSERT_FALSE(r);
  ASSERT_NE(share_error(r.error()), nullptr);
  EXPECT_EQ(share_error(r.error())->kind, kOther);
  EXPECT_EQ(r.error().message(), "nas: network sign-in is not available on this system");
}

TEST(Keeper, AFailedSaveKeepsTheMapAndLeavesNoTemporaryFile) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("one")));
  // The file's name taken by a folder with something in it: the rename fails.
  ASSERT_TRUE(fs::remove(k.file()));
  fs::create_directory(k.file());
  ASSERT_TRUE(io::write_file_atomic(k.file() + "/x", "x"));
  auto r = m->put("\\\\other\\tv", "carol", Secret("two"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(share_error(r.error()));
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"nas", "bob"}));
  EXPECT_THAT(k.names(), ElementsAre("sign-ins.json"));
  EXPECT_FALSE(m->remove("nas"));
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"nas", "bob"}));
  EXPECT_THAT(k.names(), ElementsAre("sign-ins.json"));
}

TEST(Keeper, EntriesThatDoNotOpenAreKeptByteForByte) {
  Keeper k;
  {
    auto m = k.must_open();
    ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret(std::string(kPassword))));
  }
  // One entry from another install, one damaged.
  auto doc = json::parse(k.text());
  ASSERT_TRUE(doc);
  boost::json::object damaged{{"host", "broken"}, {"user", "eve"}, {"password", "not base64!"}};
  doc->as_array().push_back(damaged);
  ASSERT_TRUE(io::write_file_atomic(k.file(), json::serialize(*doc), 0600));
  const std::string nas_sealed(doc->as_array()[0].as_object().at("password").as_string());

  k.key = 2;  // another install's key
  k.calls->log.clear();
  auto m = k.must_open();
  EXPECT_EQ(k.logs->count("share: sign-in can't be read; enter it again"), 2);
  EXPECT_THAT(m->list(), ElementsAre(SignIn{"broken", "eve"}, SignIn{"nas", "bob"}));
  auto r = m->reach(Context{}, "\\\\nas\\media\\Films");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nas refused bob's password");
  EXPECT_EQ(share_error(r.error())->err->message(), "the kept password can't be read");
  EXPECT_EQ(m->problem("\\\\nas\\media")->kind, kRefused);
  EXPECT_TRUE(k.calls->log.empty());  // nothing was sent with the old password

  // Another sign-in saved: the unusable entries are written back unchanged.
  ASSERT_TRUE(m->put("\\\\zeta\\x", "zed", Secret("z")));
  auto after = json::parse(k.text());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->as_array().size(), 3u);
  EXPECT_EQ(after->as_array()[0].as_object().at("password").as_string(), "not base64!");
  EXPECT_EQ(after->as_array()[1].as_object().at("password").as_string(), nas_sealed);
}

TEST(Keeper, ADamagedFileStopsTheStart) {
  Keeper k;
  fs::create_directories(k.dir);
  ASSERT_TRUE(io::write_file_atomic(k.file(), "[{\"host\":", 0600));
  auto m = k.open();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), ::testing::StartsWith("share sign-ins: "));
}

TEST(Keeper, ReachSignsInOnceAndKeepsAnAnsweringShare) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("pw")));
  k.calls->log.clear();
  k.stats = 0;
  // Connected by the put: a share that answers costs one check, no connect.
  ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media\\Films"));
  EXPECT_EQ(k.stats, 1);
  EXPECT_TRUE(k.calls->log.empty());
  // A failure that is not the sign-in's keeps the connection.
  k.stat_codes["\\\\nas\\media"] = 3;
  ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media\\Films"));
  EXPECT_TRUE(k.calls->log.empty());
  // Refused access: the connection is cancelled and made again.
  k.stat_codes["\\\\nas\\media"] = 5;
  ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media\\Films"));
  EXPECT_THAT(k.calls->log, ElementsAre("cancel \\\\nas\\media", "connect \\\\nas\\media bob"));
  // Not a share: nothing at all.
  k.stats = 0;
  ASSERT_TRUE(m->reach(Context{}, "/srv/films"));
  EXPECT_EQ(k.stats, 0);
  // An ended context stops before connecting.
  k.calls->codes["\\\\nas\\tv"] = {};
  CancelSource src{Context{}};
  src.cancel();
  EXPECT_FALSE(m->reach(src.context(), "\\\\nas\\tv"));
}

TEST(Keeper, ReachWithoutAKeptSignInRecordsOnlySignInAndOffline) {
  struct Case {
    uint32_t code;
    std::optional<std::string_view> kind;
  } cases[] = {
      {1326, kSignIn}, {5, kSignIn}, {53, kOffline}, {67, std::nullopt}, {3, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Keeper k;
    auto m = k.must_open();
    k.stat_codes["\\\\nas\\media"] = c.code;
    auto r = m->reach(Context{}, "\\\\nas\\media\\Films");
    EXPECT_TRUE(k.calls->log.empty());
    if (!c.kind) {
      EXPECT_TRUE(r);
      EXPECT_FALSE(m->problem("\\\\nas\\media"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(share_error(r.error())->kind, *c.kind);
    EXPECT_EQ(share_error(r.error())->user, "");
    EXPECT_EQ(m->problem("\\\\nas\\media")->kind, *c.kind);
    // Reached again, the problem goes.
    k.stat_codes.clear();
    ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media"));
    EXPECT_FALSE(m->problem("\\\\nas\\media"));
  }
}

TEST(Keeper, RemoveForgetsTheSignInItsConnectionsAndProblems) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("pw")));
  ASSERT_TRUE(m->reach(Context{}, "\\\\nas\\media"));
  k.calls->codes["\\\\nas\\tv"] = {53};
  ASSERT_FALSE(m->reach(Context{}, "\\\\nas\\tv"));
  ASSERT_TRUE(m->problem("\\\\nas\\tv"));
  k.calls->log.clear();
  ASSERT_TRUE(m->remove("NAS"));
  EXPECT_THAT(k.calls->log, ElementsAre("cancel \\\\nas\\media"));
  EXPECT_TRUE(m->list().empty());
  EXPECT_FALSE(m->problem("\\\\nas\\tv"));
  EXPECT_FALSE(m->problem("\\\\nas\\media"));
  EXPECT_EQ(k.text(), "[]");
  EXPECT_EQ(k.logs->count("share: sign-in removed"), 1);
  EXPECT_TRUE(m->remove("nas"));  // nothing kept: nothing happens
}

TEST(Keeper, ClassifyExplainsWithoutRecording) {
  Keeper k;
  auto m = k.must_open();
  const Error denied = Error::from_errno(EACCES, "open \\\\nas\\media");
  EXPECT_EQ(m->classify("\\\\nas\\media", denied)->kind, kSignIn);
  EXPECT_FALSE(m->classify("\\\\nas\\media", Error::from_errno(ENOENT, "open")));
  EXPECT_FALSE(m->classify("/srv/films", denied));
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("pw")));
  auto c = m->classify("\\\\nas\\media", denied);
  EXPECT_EQ(c->kind, kRefused);
  EXPECT_EQ(c->user, "bob");
  EXPECT_FALSE(m->problem("\\\\nas\\media"));
}

TEST(Keeper, ReachAllTriesEveryShareAndStopsWhenTheContextEnds) {
  Keeper k;
  auto m = k.must_open();
  ASSERT_TRUE(m->put("\\\\nas\\media", "bob", Secret("pw")));
  ASSERT_TRUE(m->put("\\\\box\\tv", "carol", Secret("pw")));
  k.calls->log.clear();
  m = k.must_open();  // nothing connected yet
  m->reach_all(Context{}, {"\\\\nas\\media\\Films", "/srv/local", "\\\\box\\tv"});
  EXPECT_THAT(k.calls->log, ElementsAre("connect \\\\nas\\media bob", "connect \\\\box\\tv carol"));
  CancelSource src{Context{}};
  src.cancel();
  k.calls->log.clear();
  m = k.must_open();
  m->reach_all(src.context(), {"\\\\nas\\media"});
  EXPECT_TRUE(k.calls->log.empty());
}

TEST(Keeper, DriveLetters) {
  EXPECT_EQ(drive_letter("d:\\Films"), "D:");
  EXPECT_EQ(drive_letter("Z:"), "Z:");
  EXPECT_EQ(drive_letter("1:\\x"), "");
  EXPECT_EQ(drive_letter("/srv"), "");
  Keeper k;
  auto m = k.must_open();
  EXPECT_FALSE(m->mapped_drive("Z:\\Films"));  // no drive letters here
}

// The memory of local folders the service account cannot read.
struct Folders : Keeper {
  std::unique_ptr<Manager> m = must_open();
  std::set<std::string> closed;  // what refuses the account
  int tests = 0;
  std::function<bool(const std::string&)> refused = [this](const std::string& p) {
    ++tests;
    return closed.contains(p);
  };
};

TEST(FolderMemory, NotesLastFifteenMinutesAndLibraryFoldersWin) {
  Folders f;
  f.m->note_closed("/srv/Films");
  f.m->note_closed("/srv/new");
  f.clock.advance(std::chrono::minutes(10));
  f.m->note_closed("/srv/later");
  const std::vector<LocalFolder> libs{{"/SRV/films", 3, false}};
  EXPECT_EQ(f.m->with_closed(libs),
            (std::vector<LocalFolder>{{"/SRV/films", 3, false}, {"/srv/later"}, {"/srv/new"}}));
  f.clock.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(f.m->with_closed(libs),
            (std::vector<LocalFolder>{{"/SRV/films", 3, false}, {"/srv/later"}}));
  f.m->opened("/srv/LATER");  // exactly the path, not ignoring case
  EXPECT_EQ(f.m->with_closed({}).size(), 1u);
  f.m->opened("/srv/later");
  EXPECT_TRUE(f.m->with_closed({}).empty());

  Keeper none;
  auto off = none.open("");
  ASSERT_TRUE(off);
  (*off)->note_closed("/srv/x");
  EXPECT_EQ((*off)->with_closed(libs), libs);
  EXPECT_EQ((*off)->unreadable(libs, f.refused),
            (std::pair<std::vector<LocalFolder>, std::vector<LocalFolder>>{}));
}

TEST(FolderMemory, ACheckIsCachedThirtySecondsAndReadableAgainIsToldOnce) {
  Folders f;
  const std::vector<LocalFolder> list{{"/srv/a", 1, false}, {"/srv/b", 2, true}};
  f.closed = {"/srv/a", "/srv/b"};
  auto [closed, again] = f.m->unreadable(list, f.refused);
  EXPECT_EQ(closed, list);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(f.tests, 2);
  EXPECT_EQ(f.logs->count("folder: not readable by the service account"), 2);

  // Within 30 s and the same list: nothing tested, even though /srv/a opened.
  f.closed = {"/srv/b"};
  f.clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(f.m->unreadable(list, f.refused).first, list);
  EXPECT_EQ(f.tests, 2);
  // After 30 s the same list is tested again: /srv/a is readable again,
  // told once; /srv/b stays closed and is not warned about again.
  f.clock.advance(std::chrono::seconds(2));
  auto [c2, a2] = f.m->unreadable(list, f.refused);
  EXPECT_EQ(c2, (std::vector<LocalFolder>{{"/srv/b", 2, true}}));
  EXPECT_EQ(a2, (std::vector<LocalFolder>{{"/srv/a", 1, false}}));
  EXPECT_EQ(f.tests, 4);
  EXPECT_EQ(f.logs->count("folder: not readable by the service account"), 2);
  EXPECT_EQ(f.logs->count("folder: readable by the service account again"), 1);
  // Another list is checked at once, within 30 s.
  const std::vector<LocalFolder> other{{"/srv/b", 2, false}};
  EXPECT_EQ(f.m->unreadable(other, f.refused).first, other);
  EXPECT_EQ(f.tests, 5);
  EXPECT_EQ(f.logs->count("folder: readable by the service account again"), 1);
}

}  // namespace
}  // namespace vc::shares
