/*
 * Tests the settings store against a real migrated database in a temporary directory, and the
 * sealing of secrets both alone and through the store. Many checks read or write rows with the raw
 * query object, because the store's own calls hide what they look for: whether a row is gone or
 * just empty, and whether its text is sealed. Several tests work through a store and a copy of it
 * at once, since copies must share the kept id and name and the record of warnings already given.
 */
#include "settings/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/io.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::settings {
namespace {

// Members are destroyed in reverse order, so the store goes before the query object it points to,
// and the directory goes last, after the pool that uses the file in it. The store has no box, so
// it writes secrets as plain text and cannot open sealed ones.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    auto st = db::migrate(ctx_, *pool_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    q_ = std::make_unique<db::Queries>(*pool_);
    store_ = std::make_unique<Store>(*q_);
  }
  // Counts rows directly, because get with an empty fallback gives the same answer for a missing
  // row and an empty one.
  int64_t rows(std::string_view key) {
    return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM settings WHERE key = ?", key);
  }

  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<db::Queries> q_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, EmptyValueDeletesTheKey) {
  EXPECT_EQ(*store_->get(ctx_, "tmdb.api_key", "fallback"), "fallback");
  ASSERT_TRUE(store_->set(ctx_, "tmdb.api_key", "abc").has_value());
  EXPECT_EQ(*store_->get(ctx_, "tmdb.api_key", "fallback"), "abc");
  ASSERT_TRUE(store_->set(ctx_, "tmdb.api_key", "").has_value());
  EXPECT_EQ(rows("tmdb.api_key"), 0);
  auto after = store_->get(ctx_, "tmdb.api_key", "fallback");
  ASSERT_TRUE(after.has_value());
  // Getting the fallback again, not an empty text, shows that the key counts as unset.
  EXPECT_EQ(*after, "fallback");
  // Deleting a key that has no row is a success, not an error.
  EXPECT_TRUE(store_->set(ctx_, "never.set", "").has_value());
}

TEST_F(StoreTest, SetManyAppliesAllOrNothing) {
  ASSERT_TRUE(store_->set(ctx_, "a", "old-a").has_value());
  ASSERT_TRUE(store_->set(ctx_, "c", "old-c").has_value());
  // One batch covers the three kinds of entry: a key overwritten, a key added and a key deleted by
  // its empty value.
  ASSERT_TRUE(store_->set_many(ctx_, {{"a", "new-a"}, {"b", "new-b"}, {"c", ""}}).has_value());
  EXPECT_EQ(*store_->get(ctx_, "a", ""), "new-a");
  EXPECT_EQ(*store_->get(ctx_, "b", ""), "new-b");
  EXPECT_EQ(rows("c"), 0);

  // A trigger that refuses one key makes its statement fail inside the batch.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER refuse_z BEFORE INSERT ON settings WHEN NEW.key = 'z' "
                       "BEGIN SELECT RAISE(ABORT, 'z refused'); END")
                  .has_value());
  // The map is walked in key order, so "z" is refused last, after "a", "b" and "y" have been
  // changed inside the transaction. The checks below therefore see a real rollback and not merely
  // a batch that stopped early.
  auto st = store_->set_many(ctx_, {{"a", "newer-a"}, {"b", ""}, {"y", "y"}, {"z", "z"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("z refused"), std::string::npos) << st.error().message();
  EXPECT_EQ(*store_->get(ctx_, "a", ""), "new-a");
  // The deletion of "b" has to be undone too, not only the writes.
  EXPECT_EQ(*store_->get(ctx_, "b", ""), "new-b");
  EXPECT_EQ(rows("y"), 0);
}

TEST_F(StoreTest, ServerIDIsMadeOnceEvenUnderARace) {
  constexpr int kThreads = 12;
  std::vector<std::string> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The threads join at the end of this block, before the results are read. Each writes only to
    // its own slot of the two vectors, so no lock is needed; both vectors have their full size
    // from the start.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i)
      ts.emplace_back([&, i] {
        auto id = store_->server_id(ctx_);
        if (id)
          ids[i] = *id;
        else
          errors[i] = id.error().message();
      });
  }
  // Errors are carried out as text and checked here, with the thread's index in the message.
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(errors[i], "") << i;
  std::set<std::string> distinct(ids.begin(), ids.end());
  // A single distinct value means that callers who lost the race dropped the id they had made and
  // took the stored one.
  ASSERT_EQ(distinct.size(), 1u);
  const std::string& id = ids[0];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(*store_->server_id(ctx_), id);
  // The kept id and the stored row must agree, or the identity would change at the next start.
  EXPECT_EQ(*store_->get(ctx_, "server.id", ""), id);
}

TEST(ServerName, HostNameRules) {
  struct Case {
    std::optional<std::string_view> host;
    const char* want;
  };
  // These cases fix the edges of the rule. The ".local" suffix and "localhost" are matched in
  // lower case only, and one final dot is removed before either is looked at. Twelve lower-case
  // hex digits are taken for a container id, but eleven digits, or twelve with capitals, are kept
  // as an ordinary name.
  const Case cases[] = {
      {std::nullopt, "VellumCast"},
      {"Den-PC.", "Den-PC"},
      {"media.local", "media"},
      {"media.LOCAL", "media.LOCAL"},
      {"media.local.", "media"},
      {".local", "VellumCast"},
      {"", "VellumCast"},
      {"0123456789ab", "VellumCast"},
      {"0123456789AB", "0123456789AB"},
      {"0123456789a", "0123456789a"},
      {"localhost", "VellumCast"},
      {"localhost.", "VellumCast"},
      {"Localhost", "Localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<failed>"));
    EXPECT_EQ(Store::server_name_from_host(c.host), c.want);
  }
}

TEST_F(StoreTest, ServerNamePrefersTheSetting) {
  // No name is stored yet. The default depends on the machine running the test, so it is computed
  // instead of written out.
  EXPECT_EQ(store_->server_name(ctx_), Store::default_server_name());
  ASSERT_TRUE(store_->set(ctx_, "server.name", "Living Room").has_value());
  EXPECT_EQ(store_->server_name(ctx_), "Living Room");
}

// The id and name are kept between reads; every way a store writes must
// show at once, through the store that wrote and through its copies.
TEST_F(StoreTest, IdAndNameShowEveryWriteAtOnce) {
  // The copy is made before any read, so whatever it knows later must come from state shared with
  // the store.
  Store copy = *store_;
  struct Case {
    const char* label;
    std::function<Status()> write;
    std::string want_name;  // empty: the default name
    bool id_kept;
  };
  // The cases run in order on the same database and each builds on the one before. "id deleted"
  // still expects "Hall", because deleting the id drops the kept name as well and the name must
  // then be read back from its row.
  const Case cases[] = {
      {"set", [&] { return store_->set(ctx_, "server.name", "Den"); }, "Den", true},
      {"set by a copy", [&] { return copy.set(ctx_, "server.name", "Attic"); }, "Attic", true},
      {"set_many",
       [&] {
         return store_->set_many(ctx_, {{"server.name", "Loft"}});
       },
       "Loft", true},
      {"emptied",
       [&] {
         return copy.set_many(ctx_, {{"server.name", ""}});
       },
       "", true},
      {"set again", [&] { return store_->set(ctx_, "server.name", "Hall"); }, "Hall", true},
      {"id deleted", [&] { return copy.set(ctx_, "server.id", ""); }, "Hall", false},
  };
  std::string id = *store_->server_id(ctx_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both read first, so both have something kept to go stale.
    ASSERT_TRUE(store_->server_id(ctx_).has_value());
    (void)store_->server_name(ctx_);
    (void)copy.server_name(ctx_);
    // Every case writes through one of the two stores, and both are then asked, so a value kept by
    // just one of them would show up as stale.
    ASSERT_TRUE(c.write().has_value());
    std::string want = c.want_name.empty() ? Store::default_server_name() : c.want_name;
    EXPECT_EQ(store_->server_name(ctx_), want);
    EXPECT_EQ(copy.server_name(ctx_), want);
    // When the id was deleted, this call makes the new one; the store and the row must then give
    // the same id.
    std::string now = *copy.server_id(ctx_);
    EXPECT_EQ(now == id, c.id_kept);
    EXPECT_EQ(*store_->server_id(ctx_), now);
    EXPECT_EQ(*store_->get(ctx_, "server.id", ""), now);
    // Later cases compare with the id now in force, not with the first one.
    id = now;
  }
}

// Readers running through a run of renames: once the last rename returned,
// no reader is left with an earlier name.
TEST_F(StoreTest, NameReadDuringRenamesEndsOnTheLast) {
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) (void)store_->server_name(ctx_);
    });
  int stale = 0;
  for (int i = 0; i < 300; ++i) {
    std::string name = "Room " + std::to_string(i);
    ASSERT_TRUE(store_->set(ctx_, "server.name", name).has_value());
    // Counted instead of asserted, so that the loop runs through all 300 renames while the readers
    // are racing with them.
    if (store_->server_name(ctx_) != name) ++stale;
  }
  // Destroying a jthread requests its stop and joins it, so after this line no reader can put an
  // older name back.
  readers.clear();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(store_->server_name(ctx_), "Room 299");
}

TEST_F(StoreTest, HardwarePreferenceInForce) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> stored;
    HardwareChoice want;
    const char* error;  // empty: no error
  };
  // Each case is read with "nvenc" and device 1 configured, so a 1 in the result comes from the
  // configuration. A stored "-1" differs from no row: it asks for the default adapter and removes
  // the configured 1. The value 3000000000 does not fit 32 bits and shows that the device is
  // handled as a 64-bit number.
  const Case cases[] = {
      {"nothing stored", {}, {"nvenc", 1}, ""},
      {"other backend drops the configured device",
       {{"transcode.hwaccel", "qsv"}},
       {"qsv", std::nullopt},
       ""},
      {"same backend keeps it", {{"transcode.hwaccel", "nvenc"}}, {"nvenc", 1}, ""},
      {"empty stored backend wins", {{"transcode.hwaccel", ""}}, {"", std::nullopt}, ""},
      {"stored default device", {{"transcode.device", "-1"}}, {"nvenc", std::nullopt}, ""},
      {"stored device", {{"transcode.hwaccel", "qsv"}, {"transcode.device", "2"}}, {"qsv", 2}, ""},
      {"unreadable device", {{"transcode.device", "two"}}, {}, "stored hardware device: "},
      {"two signs", {{"transcode.device", "+-1"}}, {}, "stored hardware device: "},
      {"explicit plus", {{"transcode.device", "+2"}}, {"nvenc", 2}, ""},
      {"wide device", {{"transcode.device", "3000000000"}}, {"nvenc", 3000000000}, ""},
      {"beyond 64 bits",
       {{"transcode.device", "99999999999999999999"}},
       {},
       "stored hardware device: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM settings").has_value());
    // Written with the raw statement, because the store's set would delete the key for the empty
    // backend instead of storing it.
    for (const auto& [k, v] : c.stored) ASSERT_TRUE(q_->set_setting(ctx_, k, v).has_value());
    auto got = store_->hardware_preference(ctx_, "nvenc", 1);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      // Only the start of the message is compared, so a case can give the wrapping text alone or
      // the whole error.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM settings").has_value());
  // A configured -1 means the same as no configured device, even though the backend matches.
  EXPECT_EQ(*store_->hardware_preference(ctx_, "auto", -1), (HardwareChoice{"auto", std::nullopt}));
}

TEST_F(StoreTest, SetHardwarePreferenceChecksAndStoresBoth) {
  // An empty backend is a valid choice, and both keys get a row for it.
  ASSERT_TRUE(store_->set_hardware_preference(ctx_, *pool_, "", std::nullopt).has_value());
  EXPECT_EQ(rows("transcode.hwaccel"), 1);
  // The fallback "x" would come back if the row were missing, so the empty result proves that an
  // empty value is stored.
  EXPECT_EQ(*store_->get(ctx_, "transcode.hwaccel", "x"), "");
  EXPECT_EQ(*store_->get(ctx_, "transcode.device", ""), "-1");

  ASSERT_TRUE(store_->set_hardware_preference(ctx_, *pool_, "nvenc", 3).has_value());
  // The configured backend differs from the stored one, so both parts of the answer must come from
  // the rows.
  EXPECT_EQ(*store_->hardware_preference(ctx_, "auto", std::nullopt), (HardwareChoice{"nvenc", 3}));

  // The running platform's rules: a render node is fine on Linux, an AMF
  // adapter index is not.
  auto bad = store_->set_hardware_preference(ctx_, *pool_, "amf", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "explicit amf adapter indices are supported on Windows only");
  EXPECT_EQ(store_->set_hardware_preference(ctx_, *pool_, "cuda", std::nullopt).error().message(),
            "unknown hardware backend \"cuda\"");
  // Both refused pairs fail validation before the transaction begins, so the earlier choice is
  // still whole.
  EXPECT_EQ(*store_->hardware_preference(ctx_, "auto", std::nullopt), (HardwareChoice{"nvenc", 3}));
}

TEST_F(StoreTest, UploadPreference) {
  struct Case {
    const char* label;
    const char* stored;  // null: nothing stored
    int64_t want_bps;
    bool want_enforce;
    const char* error;
  };
  // Once a value is stored, the defaults passed to upload no longer fill its gaps: with only
  // "enforce" given, bps is the struct's own 0 and not 500. Unknown fields are ignored. The limit
  // itself is accepted, and one above it is refused on reading, even though the plain set let it
  // in.
  const Case cases[] = {
      {"defaults", nullptr, 500, true, ""},
      {"only enforce", "{\"enforce\":true}", 0, true, ""},
      {"both", "{\"bps\":1000000000000,\"enforce\":false,\"extra\":1}", 1000000000000, false, ""},
      {"over range", "{\"bps\":1000000000001}", 0, false,
       "remote upload bps must be between 0 and 1000000000000"},
      {"not json", "fast", 0, false, "stored upload setting: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case without a stored value passes an empty text, which also deletes the row left by the
    // case before it.
    ASSERT_TRUE(store_->set(ctx_, "network.upload", c.stored ? c.stored : "").has_value());
    auto got = store_->upload(ctx_, 500, true);
    if (*c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->bps, c.want_bps);
      EXPECT_EQ(got->enforce, c.want_enforce);
    }
  }
  EXPECT_FALSE(store_->upload(ctx_, -1, false).has_value());

  ASSERT_TRUE(store_->set_upload(ctx_, 1250000, true).has_value());
  // Compares the exact stored text, which pins the field names and their order.
  EXPECT_EQ(*store_->get(ctx_, "network.upload", ""), "{\"bps\":1250000,\"enforce\":true}");
  EXPECT_EQ(store_->set_upload(ctx_, -5, false).error().message(),
            "remote upload bps must be between 0 and 1000000000000");
  // The refused call must not have touched the value stored before it.
  EXPECT_EQ(*store_->get(ctx_, "network.upload", ""), "{\"bps\":1250000,\"enforce\":true}");
}

TEST(ChallengeKeys, Names) {
  EXPECT_EQ(Store::challenge_keys("turnstile"),
            std::make_pair(std::string("auth.turnstile.site_key"),
                           std::string("auth.turnstile.secret_key")));
}

}  // namespace
}  // namespace vc::settings

namespace vc::settings {
namespace {

TEST(IsSecretKey, Names) {
  struct Case {
    const char* key;
    bool secret;
  };
  // Only the last element decides. "auth.media_token_key" is secret through its "_key" ending,
  // while "auth.turnstile.site_key" has the same ending but is the one exception, as site keys are
  // public.
  const Case cases[] = {
      {"tmdb.api_key", true},
      {"lists.mdblist.api_key", true},
      {"auth.turnstile.secret_key", true},
      {"auth.turnstile.site_key", false},
      {"auth.media_token_key", true},
      {"shares.nas.password", true},
      {"server.name", false},
      {"transcode.device", false},
      {"sort.skip_articles", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_secret_key(c.key), c.secret);
  }
}

TEST(SecretBox, SealsBoundToTheSettingAndKey) {
  testing::TempDir dir;
  auto box = SecretBox::open_or_create(dir.file("settings.key"));
  ASSERT_TRUE(box.has_value()) << box.error().message();
  // The second call finds the file and has to read the same key; the loop below proves it by
  // opening with this box what the first one sealed.
  auto again = SecretBox::open_or_create(dir.file("settings.key"));
  ASSERT_TRUE(again.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("settings.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty text leaves just nonce and tag, one byte is the smallest ciphertext, and 1000 bytes
  // span many cipher blocks.
  for (std::string plain : {std::string(""), std::string("k"), std::string(1000, 'z')}) {
    SCOPED_TRACE(plain.size());
    auto sealed = (*box)->seal("tmdb.api_key", plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(sealed->starts_with(kSealedPrefix));
    // A very short text such as "k" could turn up in the base64 by chance, so only the long one is
    // searched for.
    if (plain.size() > 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(*(*again)->open("tmdb.api_key", *sealed), plain);
    // Same box and same text, but another setting name: the authenticated data differs and the tag
    // does not match.
    EXPECT_FALSE((*box)->open("lists.mdblist.api_key", *sealed).has_value());
    std::string damaged = *sealed;
    size_t at = kSealedPrefix.size() + 20;  // inside the nonce and tag bytes
    // Character 20 of the base64 begins raw byte 15, which is past the 12 nonce bytes: part of the
    // tag for the two short texts and of the ciphertext for the long one. Swapping one valid
    // character for another keeps the base64 readable, so the failure has to come from the tag
    // check.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE((*box)->open("tmdb.api_key", damaged).has_value());
  }
  SecretBox::Key other{};
  other[0] = 1;
  auto sealed = (*box)->seal("tmdb.api_key", "secret");
  EXPECT_FALSE(SecretBox::from_key(other)->open("tmdb.api_key", *sealed).has_value());

  // A key file of the wrong length is an error; it is not replaced by a new key.
  ASSERT_TRUE(io::write_file_atomic(dir.file("short.key"), "abc", 0600).has_value());
  EXPECT_FALSE(SecretBox::open_or_create(dir.file("short.key")).has_value());
}

TEST_F(StoreTest, SecretValuesAreSealedAtRest) {
  // A fixed key with first byte 7 and zeros after it, so no key file is needed.
  std::shared_ptr<const SecretBox> box = SecretBox::from_key(SecretBox::Key{7});
  Store sealed(*q_, box);
  ASSERT_TRUE(sealed.set(ctx_, "tmdb.api_key", "tmdb-secret").has_value());
  ASSERT_TRUE(sealed
                  .set_many(ctx_, {{"auth.turnstile.secret_key", "ts-secret"},
                                   {"auth.turnstile.site_key", "0xsite"}})
                  .has_value());
  // The raw statement shows what is really in the table, for a single write and for a batch alike.
  EXPECT_TRUE(q_->get_setting(ctx_, "tmdb.api_key")->starts_with(kSealedPrefix));
  EXPECT_TRUE(q_->get_setting(ctx_, "auth.turnstile.secret_key")->starts_with(kSealedPrefix));
  EXPECT_EQ(*q_->get_setting(ctx_, "auth.turnstile.site_key"), "0xsite");
  EXPECT_EQ(*sealed.get(ctx_, "tmdb.api_key", ""), "tmdb-secret");
  EXPECT_EQ(*sealed.get(ctx_, "auth.turnstile.secret_key", ""), "ts-secret");

  // A value stored before sealing existed still reads; without the key a
  // sealed value is refused rather than handed out as garbage.
  ASSERT_TRUE(q_->set_setting(ctx_, "lists.mdblist.api_key", "plain-old").has_value());
  EXPECT_EQ(*sealed.get(ctx_, "lists.mdblist.api_key", ""), "plain-old");
  // The fixture's store has no box, so it returns an error here, not the sealed text or the
  // fallback.
  EXPECT_FALSE(store_->get(ctx_, "tmdb.api_key", "").has_value());

  // Only secret keys are ever sealed: an ordinary value that merely looks
  // sealed is given back as it was written, with or without a box.
  const std::string look_alike = std::string(kSealedPrefix) + "Living Room";
  ASSERT_TRUE(sealed.set(ctx_, "server.name", look_alike).has_value());
  EXPECT_EQ(*q_->get_setting(ctx_, "server.name"), look_alike);
  // server_name is checked as well as get, because it turns a read error into the default name and
  // would hide a failed opening.
  for (const Store* s : {&sealed, store_.get()}) {
    auto got = s->get(ctx_, "server.name", "");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, look_alike);
    EXPECT_EQ(s->server_name(ctx_), look_alike);
  }
}

// Keeps each record as its message and attributes.
class KeptLines final : public log::Handler {
 public:
  // Accepts every level, so no record is filtered out before the test counts them.
  bool enabled(int) const override { return true; }
  // Adds only attributes that hold text; the setting name is one of these, so a line ends in "
  // setting=" and the key.
  void handle(const log::Record& r) override {
    std::string line = r.message;
    for (const auto& a : r.attrs)
      if (auto* v = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *v;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST_F(StoreTest, ASealedValueTheKeyCannotOpenIsReportedOncePerSettingWithoutItsValue) {
  Store before(*q_, SecretBox::from_key(SecretBox::Key{7}));
  ASSERT_TRUE(before.set(ctx_, "tmdb.api_key", "tmdb-secret").has_value());
  ASSERT_TRUE(before.set(ctx_, "lists.mdblist.api_key", "mdb-secret").has_value());
  // Taken from the row itself, so that the log can be searched for the sealed form of the secret
  // too.
  const std::string sealed_text = *q_->get_setting(ctx_, "tmdb.api_key");

  // The settings key was replaced since.
  auto kept = std::make_shared<KeptLines>();
  Store after(*q_, SecretBox::from_key(SecretBox::Key{8}), log::Logger(kept));
  // The copy shares the set of settings already reported, so its failed reads must not add lines
  // of their own.
  Store copy = after;
  // Six failed reads of one setting, three through each store, may leave a single line; the read
  // after the loop adds the second, for another setting.
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(after.get(ctx_, "tmdb.api_key", "").has_value());
    EXPECT_FALSE(copy.get(ctx_, "tmdb.api_key", "").has_value());
  }
  EXPECT_FALSE(after.get(ctx_, "lists.mdblist.api_key", "").has_value());
  ASSERT_EQ(kept->lines.size(), 2u);
  EXPECT_TRUE(kept->lines[0].ends_with(" setting=tmdb.api_key")) << kept->lines[0];
  EXPECT_TRUE(kept->lines[1].ends_with(" setting=lists.mdblist.api_key")) << kept->lines[1];
  for (const auto& line : kept->lines) {
    EXPECT_NE(line.find("settings.key"), std::string::npos);
    // Neither the plain secrets nor the sealed text may be logged. The prefix is cut off before
    // the search, so a line that carried only the encoded part would be caught as well.
    for (const std::string& secret : {std::string("tmdb-secret"), std::string("mdb-secret"),
                                      sealed_text.substr(kSealedPrefix.size())})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vc::settings
