/*
 * Drives the tuner client against fakes and checks what comes back as a value and what comes back
 * as one of the fixed refusals. Most tests share a fixture: names are looked up in a table held by
 * the test, and the transport's redirect then sends the connection to the fake, so the client
 * still applies its address rules to an ordinary private address. A table test sets the fake's
 * answer first and then calls the client. What is set on the fake stays in force until it is set
 * again, so the order of steps inside a test matters. The remaining tests need no fixture and
 * cover address text, refusal headers, secrets, redirect entries and the stand-alone fake program.
 */
#include "tuner/client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace vc::tuner {
namespace {

using namespace std::chrono_literals;

TEST(TunerAddress, NewNormalisesOrRefuses) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused
  };
  // Several rows sit on the edge of a rule: 172.31 is the last block inside 172.16/12 and 172.32
  // the first one outside it. An IPv4-mapped address is judged as IPv4 but keeps its written form.
  // A single trailing slash is dropped, while a path, a query mark or a fragment refuses the text.
  static constexpr Case kCases[] = {
      {"192.168.1.20", "http://192.168.1.20"},
      {"http://192.168.1.20/", "http://192.168.1.20"},
      {"HTTP://Tuner.LAN:80", "http://tuner.lan:80"},
      {"tuner.lan", "http://tuner.lan"},
      {"[::ffff:192.168.1.20]", "http://[::ffff:192.168.1.20]"},
      {"[fd00::20]", "http://[fd00::20]"},
      {"10.0.0.5", "http://10.0.0.5"},
      {"172.31.255.1", "http://172.31.255.1"},
      {"https://192.168.1.20", ""},
      {"192.168.1.20:5004", ""},
      {"user@192.168.1.20", ""},
      {"192.168.1.20/lineup.json", ""},
      {"192.168.1.20?", ""},
      {"192.168.1.20#top", ""},
      {"203.0.113.5", ""},
      {"127.0.0.1", ""},
      {"169.254.10.1", ""},
      {"100.64.0.1", ""},
      {"172.32.0.1", ""},
      {"[::1]", ""},
      {"[fe80::1]", ""},
      {"[fe80::1%25eth0]", ""},
      {"tu%6eer.lan", ""},
      {"tuner\\lan", ""},
      {"", ""},
      {"http://", ""},
      {"ftp://192.168.1.20", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto client = Client::New(c.in);
    // The streamed address() is evaluated only when the assertion fails, which is when a client
    // exists, so reading it there is valid. Comparing the message as well as the kind pins the
    // refusal to its fixed text, with no part of the input added.
    if (c.want.empty()) {
      ASSERT_FALSE(client.has_value()) << client->address();
      EXPECT_TRUE(client.error().is(kErrAddress));
      EXPECT_EQ(client.error().message(), kErrAddress.message);
    } else {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      EXPECT_EQ(client->address(), c.want);
    }
  }
}

// A client of the fake through the start-up redirect, with names resolved
// by a table of the test's own.
class TunerClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Transport> transport() {
    TransportOptions o;
    o.connect_to = connect_to(fake_.connect_to());
    // The resolver reads names_ through the captured fixture at look-up time, so a test can change
    // the table after the client was made. For the same reason the fixture must outlive the
    // client.
    o.resolve = [this](const Context&,
                       const std::string& host) -> Result<std::vector<std::string>> {
      auto it = names_.find(host);
      // A name that is not in the table fails as an unavailable look-up instead of giving an empty
      // list; "missing.lan" relies on this.
      if (it == names_.end()) return fail(ErrorKind::Unavailable, "no such host");
      return it->second;
    };
    return make_transport(std::move(o));
  }
  // Makes a new transport for the call, so clients made here do not share an HTTP client. The
  // default is an IP literal, which needs no entry in names_.
  Client client(std::string_view address = "192.168.77.2") {
    auto c = Client::New(address, transport());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Builds the text of discover.json from fitting defaults with the given changes laid over them.
  // Values are raw JSON, so a string brings its own quotes and a case can also pass 2.0 or 7 bare.
  // The value "-" leaves the field out.
  std::string discover(const std::map<std::string, std::string>& change) {
    std::map<std::string, std::string> fields = {
        {"DeviceID", R"("1234abcd")"},
        {"FriendlyName", R"("Den")"},
        {"ModelNumber", R"("HDHR5-4US")"},
        {"FirmwareVersion", R"("20250101")"},
        {"BaseURL", R"("http://192.168.77.2")"},
        {"LineupURL", R"("http://192.168.77.2/lineup.json")"},
        {"DeviceAuth", R"("abc.DEF-123")"},
        {"TunerCount", "4"},
    };
    for (const auto& [k, v] : change) {
      // A key spelt in other case replaces the usual one.
      for (auto it = fields.begin(); it != fields.end(); ++it)
        if (iequals_ascii(it->first, k)) {
          // Erasing invalidates the iterator, so the loop must be left at once. One removal is
          // enough because no two default keys are equal when case is ignored. For example
          // "deviceid" removes "DeviceID" and is then stored under its own spelling, so the text
          // never holds both.
          fields.erase(it);
          break;
        }
      if (v != "-") fields[k] = v;
    }
    std::string out = "{";
    // The size is 1 while the text is still just the opening brace, so the first field gets no
    // comma before it.
    for (const auto& [k, v] : fields)
      out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", k, v);
    return out + "}";
  }

  FakeTuner fake_;
  // Host name to addresses, keyed in lower case because the client lower-cases the host before it
  // is looked up.
  std::map<std::string, std::vector<std::string>> names_;
};

// Calls guide_auth because it returns the description and the DeviceAuth together. That shows the
// two degrees of strictness: a DeviceAuth that does not fit comes back empty and the description
// still stands, while any other misfit in the table refuses the whole answer.
TEST_F(TunerClientTest, DiscoverChecksTheDescription) {
  names_["tuner.lan"] = {"192.168.77.2"};
  struct Case {
    std::string_view what;
    std::map<std::string, std::string> change;
    bool good;
  };
  const std::string big(129, 'x');
  // Tuner counts 0 and 33 lie just outside the range 1 to 32, and 2.0 shows that the count must be
  // written as an integer, not merely equal one. The escape %6C stands for the letter l, so that
  // URL would decode to the right path; it is refused for how it is written.
  const Case cases[] = {
      {"as sent", {}, true},
      {"keys in other case", {{"deviceid", R"("1234ABCD")"}, {"TUNERCOUNT", "2"}}, true},
      {"base URL with port 80 written", {{"BaseURL", R"("http://192.168.77.2:80/")"}}, true},
      {"257-character DeviceAuth",
       {{"DeviceAuth", fmt::format("\"{}\"", std::string(257, 'a'))}},
       true},
      {"DeviceAuth with a space", {{"DeviceAuth", R"("a b")"}}, true},
      {"no DeviceAuth", {{"DeviceAuth", "-"}}, true},
      {"short device id", {{"DeviceID", R"("1234ABC")"}}, false},
      {"lower-case model", {{"ModelNumber", R"("hdhr5")"}}, false},
      {"no tuners", {{"TunerCount", "0"}}, false},
      {"33 tuners", {{"TunerCount", "33"}}, false},
      {"tuner count 2.0", {{"TunerCount", "2.0"}}, false},
      {"tuner count as text", {{"TunerCount", R"("2")"}}, false},
      {"name as a number", {{"FriendlyName", "7"}}, false},
      {"129-byte name", {{"FriendlyName", fmt::format("\"{}\"", big)}}, false},
      {"base URL on 5004", {{"BaseURL", R"("http://192.168.77.2:5004")"}}, false},
      {"base URL elsewhere", {{"BaseURL", R"("http://192.168.77.3")"}}, false},
      {"base URL with a query", {{"BaseURL", R"("http://192.168.77.2/?")"}}, false},
      {"lineup URL with a path escape",
       {{"LineupURL", R"("http://192.168.77.2/%6Cineup.json")"}},
       false},
      {"lineup URL with user info",
       {{"LineupURL", R"("http://u@192.168.77.2/lineup.json")"}},
       false},
      {"lineup URL with another path",
       {{"LineupURL", R"("http://192.168.77.2/lineup.xml")"}},
       false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake_.set_discover_body(discover(k.change));
    auto d = c.guide_auth(Context{});
    if (!k.good) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(d.error().is(kErrUnsupported)) << d.error().message();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // The default body sends the ID as 1234abcd, so this also checks the change to upper case.
    EXPECT_EQ(d->first.id, "1234ABCD");
    EXPECT_EQ(d->first.model, "HDHR5-4US");
    // Cases are picked out by their label here. A new good case whose DeviceAuth should survive
    // has to be added to this list, and renaming one of these labels breaks the check.
    const bool auth_kept = k.what == "as sent" || k.what == "keys in other case" ||
                           k.what == "base URL with port 80 written";
    EXPECT_EQ(d->second.empty(), !auth_kept);
  }
}

TEST_F(TunerClientTest, DiscoverOfANameAcceptsItsOwnAddresses) {
  names_["tuner.lan"] = {"192.168.77.2"};
  fake_.set_discover_body(discover({{"BaseURL", R"("http://192.168.77.2")"}}));
  // The mixed-case name finds the lower-case table entry, and the base URL fits although it holds
  // an address and not the name, because the name resolves to that address.
  auto d = client("Tuner.LAN").discover(Context{});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // An address the name does not resolve to is another device.
  names_["tuner.lan"] = {"192.168.77.2"};
  fake_.set_discover_body(discover({{"BaseURL", R"("http://192.168.77.9")"}}));
  EXPECT_TRUE(client("tuner.lan").discover(Context{}).error().is(kErrUnsupported));
}

TEST_F(TunerClientTest, DiscoverFailuresWithoutAFittingAnswer) {
  auto c = client();
  // The tuner did answer here, so a redirect that is not followed counts as an unsupported answer
  // and not as a missing one. It is cleared again before the next step so that the status alone
  // decides that one.
  fake_.set_redirect("http://192.168.77.2/elsewhere");
  EXPECT_TRUE(c.discover(Context{}).error().is(kErrUnsupported));
  fake_.set_redirect("");
  fake_.set_status(500);
  EXPECT_TRUE(c.discover(Context{}).error().is(kErrUnsupported));
  fake_.set_status(200);
  fake_.set_discover_body(std::string((2 << 20) + 1, ' '));
  EXPECT_TRUE(c.discover(Context{}).error().is(kErrUnsupported));
  fake_.set_discover_body("not json");
  EXPECT_TRUE(c.discover(Context{}).error().is(kErrUnsupported));
  // A head over 16,384 bytes is no exchange at all.
  fake_.set_discover_body(std::nullopt);
  // The same kind of reply as the first redirect, but the 17,000-character path pushes the headers
  // past the limit. The client never gets a whole head, so the error changes from unsupported to
  // no response.
  fake_.set_redirect("http://192.168.77.2/" + std::string(17000, 'x'));
  EXPECT_TRUE(c.discover(Context{}).error().is(kErrNoResponse));
  fake_.set_redirect("");
  // A LAN address where nothing answers (a stopped fake's ports).
  FakeTuner gone;
  TransportOptions o;
  // The redirect entries are taken while this fake is still running and it is stopped afterwards,
  // which leaves the client dialling ports that no longer have their listener.
  o.connect_to = connect_to(gone.connect_to());
  gone.stop();
  auto none = Client::New("192.168.77.2", make_transport(std::move(o)))->discover(Context{});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(kErrNoResponse)) << none.error().message();
}

// The first address of "mixed.lan" leads to the fake and would work by itself; the second, public
// one must rule out the name as a whole. The same failed dial is reported differently by each
// method: no response, a lineup error or an unavailable tuner.
TEST_F(TunerClientTest, ANameWithAnyOutsideAddressIsNeverDialled) {
  names_["mixed.lan"] = {"192.168.77.2", "203.0.113.5"};
  names_["public.lan"] = {"203.0.113.5"};
  for (std::string_view name : {"mixed.lan", "public.lan", "missing.lan"}) {
    SCOPED_TRACE(name);
    auto c = client(name);
    EXPECT_TRUE(c.discover(Context{}).error().is(kErrNoResponse));
    EXPECT_TRUE(c.lineup(Context{}).error().is(kErrLineup));
    // The path is well formed, so the refusal comes from the dial and not from the path check.
    auto s = c.open(Context{}, "/auto/v5.1");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(stream_error_of(s.error()), StreamError::TunerUnavailable);
  }
  // The errors alone could also follow a request that went wrong; the zero count shows that no
  // request reached the fake.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(TunerClientTest, LineupIsWholeOrRefused) {
  // Writes one lineup entry. The text in extra goes in just before the closing brace and so must
  // start with its own comma. Without a url the entry gets the stream address that matches its
  // number: "5.1" gives a URL ending in /auto/v5.1.
  auto entry = [](std::string_view number, std::string_view extra = "", std::string_view url = "") {
    std::string u =
        url.empty() ? fmt::format("http://192.168.77.2:5004/auto/v{}", number) : std::string(url);
    return fmt::format(R"({{"GuideNumber":"{}","GuideName":"Ch {}","URL":"{}"{}}})", number, number,
                       u, extra);
  };
  std::string thousand_and_one = "[";
  // The numbers 1 to 1001 are all different, so a duplicate cannot be what refuses this lineup.
  for (int i = 1; i <= 1001; ++i) thousand_and_one += (i > 1 ? "," : "") + entry(std::to_string(i));
  thousand_and_one += "]";
  struct Case {
    std::string_view what;
    std::string body;
    int count;  // -1: refused
  };
  // An empty array is a valid lineup of no channels, while null is refused. In "another path" the
  // URL ends in v5.10 for number 5.1, so a comparison by prefix would wrongly let it through.
  const Case cases[] = {
      {"empty", "[]", 0},
      {"two", "[" + entry("5.1") + "," + entry("7") + "]", 2},
      {"null", "null", -1},
      {"an object", "{}", -1},
      {"1001 entries", thousand_and_one, -1},
      {"a duplicate", "[" + entry("5.1") + "," + entry("5.1") + "]", -1},
      {"a blank name",
       R"([{"GuideNumber":"5.1","GuideName":"  ","URL":"http://192.168.77.2:5004/auto/v5.1"}])",
       -1},
      {"port 80 stream", "[" + entry("5.1", "", "http://192.168.77.2/auto/v5.1") + "]", -1},
      {"another path", "[" + entry("5.1", "", "http://192.168.77.2:5004/auto/v5.10") + "]", -1},
      {"a bad number", "[" + entry("5.1.1") + "]", -1},
      {"DRM as text", "[" + entry("5.1", R"(,"DRM":"1")") + "]", -1},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake_.set_lineup_body(k.body);
    auto l = c.lineup(Context{});
    if (k.count < 0) {
      ASSERT_FALSE(l.has_value());
      EXPECT_TRUE(l.error().is(kErrLineup));
    } else {
      ASSERT_TRUE(l.has_value()) << l.error().message();
      EXPECT_EQ(static_cast<int>(l->size()), k.count);
    }
  }
  // Copy protection can be marked in two ways: the word DRM within the Tags list, as on the first
  // entry, or a numeric DRM field, where 0 means unprotected.
  fake_.set_lineup_body("[" + entry("5.1", R"(,"Tags":"HD, DRM")") + "," +
                        entry("7.1", R"(,"DRM":0)") + "]");
  auto l = c.lineup(Context{});
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ((*l)[0], (Channel{"5.1", "5.1", "Ch 5.1", "/auto/v5.1", true}));
  EXPECT_FALSE((*l)[1].copy_protected);
  // A tuner that answers its description but not its lineup.
  fake_.set_lineup_status(500);
  EXPECT_TRUE(c.lineup(Context{}).error().is(kErrLineup));
}

TEST_F(TunerClientTest, OpenStreamsOrMapsTheRefusal) {
  auto c = client();
  // This path lacks the "/auto/v" form and is refused before anything is sent, which the request
  // count of 0 confirms.
  auto bad = c.open(Context{}, "/auto/ch5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(kErrLineup));
  EXPECT_EQ(fake_.request_count(), 0u);

  auto s = c.open(Context{}, "/auto/v5.1");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  char buf[188];
  // A read may return less than a full 188-byte packet, so only the first byte, the MPEG-TS sync
  // byte 0x47, is relied on.
  auto n = (*s)->read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_GT(*n, 0u);
  EXPECT_EQ(buf[0], 0x47);
  // Both s and second must stay alive until the third open. A stream lasts until its reader is
  // destroyed, and letting one go would free a tuner and make the third open succeed.
  auto second = c.open(Context{}, "/auto/v7.1");
  ASSERT_TRUE(second.has_value());
  // Both tuners are in use.
  auto third = c.open(Context{}, "/auto/v5.1");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(stream_error_of(third.error()), StreamError::TunersBusy);
  EXPECT_EQ(third.error().message(), "tuners_busy");
}

// A channel that sends a file (a recording's source in the playback tests):
// the file's bytes once, unchanged, then only null packets, as a tuner goes
// on sending after its programme; a file channel that names no file is
// unknown.
TEST_F(TunerClientTest, AFileChannelSendsTheFileOnceThenNullPackets) {
  vc::testing::TempDir dir;
  std::string bytes;
  // Makes 50 packets of 188 bytes, 9,400 in all, each filled with its own index after the sync
  // byte, so a lost, repeated or swapped packet shows in the comparison. With indexes up to 49
  // none of them carries the null packet ID 0x1fff.
  for (int i = 0; i < 50; ++i) {
    std::string p(188, static_cast<char>(i));
    p[0] = 0x47;
    bytes += p;
  }
  const std::string film = dir.file("film.ts");
  ASSERT_TRUE(io::write_file_atomic(film, bytes));
  // These entries carry settings for the fake beside the usual keys. They have no GuideName, which
  // does not matter here because the test opens the paths directly and never asks the client for
  // the lineup.
  fake_.set_lineup_body(fmt::format(
      R"([{{"GuideNumber":"3.1","URL":"http://192.168.77.2:5004/auto/v3.1","FakeStream":"file",)"
      R"("FakeFile":"{}","FakeSeconds":0.2}},)"
      R"({{"GuideNumber":"4.1","URL":"http://192.168.77.2:5004/auto/v4.1","FakeStream":"file"}}])",
      film));
  auto c = client();
  auto s = c.open(Context{}, "/auto/v3.1");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::string got;
  char buf[4096];
  // Collects until the file and three more packets have arrived, 9,400 + 564 = 9,964 bytes. Reads
  // may cut packets anywhere, so the checks wait for the collected text.
  while (got.size() < bytes.size() + 3 * 188) {
    auto n = (*s)->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GT(*n, 0u) << "the stream ended after " << got.size() << " bytes";
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, bytes.size()), bytes);
  // The last read can end inside a packet; the bound leaves such an incomplete tail unchecked.
  for (size_t at = bytes.size(); at + 188 <= got.size(); at += 188) {
    SCOPED_TRACE(fmt::format("packet at {}", at));
    EXPECT_EQ(got[at], 0x47);
    // The packet ID has 13 bits: the low five of the second byte and the whole third byte. Where
    // char is signed, 0xff would widen to -1 and spoil the result, hence the cast; the mask
    // already takes care of the second byte.
    EXPECT_EQ(((got[at + 1] & 0x1f) << 8) | static_cast<unsigned char>(got[at + 2]), 0x1fff)
        << "a null packet";
  }
  // Destroys the reader, not just the result around it, so the stream is given up before the next
  // open and a tuner still in use is not the reason for its failure.
  s->reset();
  auto unnamed = c.open(Context{}, "/auto/v4.1");
  EXPECT_FALSE(unnamed.has_value());
}

TEST(TunerRefusals, HeaderTextGivesTheKind) {
  struct Case {
    std::string header;
    StreamError want;
  };
  // Either a known code or known words decide the kind: "811" has no words and "All tuners busy"
  // has no code. An unknown code or no header at all falls back to TunerUnavailable.
  const Case cases[] = {
      {"803 System Busy", StreamError::TunersBusy},
      {"805 All Tuners In Use", StreamError::TunersBusy},
      {"806 Tune Failed", StreamError::TunerUnavailable},
      {"807 No Video Data", StreamError::NoSignal},
      {"811", StreamError::ProtectedChannel},
      {"All tuners busy", StreamError::TunersBusy},
      {"weak: no signal", StreamError::NoSignal},
      {"Content Protection Required", StreamError::ProtectedChannel},
      {"", StreamError::TunerUnavailable},
      {"900 Something else", StreamError::TunerUnavailable},
  };
  httpx::FakeServer srv;
  std::string current;
  std::mutex mu;
  srv.fallback([&](const httpx::FakeRequest&) {
    std::lock_guard lock(mu);
    httpx::FakeReply r{.status = 503};
    // The empty case sends no header, not a header with an empty value. The status is 503
    // throughout, so the header is all that tells the cases apart.
    if (!current.empty()) r.headers.push_back({"X-HDHomeRun-Error", current});
    return r;
  });
  TransportOptions o;
  // Sends every permitted connection to the fake server, whatever address and port were asked for.
  // The client still needs a private address to pass its own check.
  o.connect_to = [&](const std::string&, uint16_t) {
    return std::optional<httpx::Peer>(httpx::Peer{"127.0.0.1", srv.port()});
  };
  auto c = *Client::New("192.168.50.1", make_transport(std::move(o)));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.header);
    {
      // The lock must be released before open is called: the handler takes the same mutex to
      // answer, so holding it across the call would leave both sides waiting.
      std::lock_guard lock(mu);
      current = k.header;
    }
    auto s = c.open(Context{}, "/auto/v5.1");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(stream_error_of(s.error()), k.want) << s.error().message();
  }
}

TEST(TunerSecret, NeverShowsItsValue) {
  const Secret s("hidden-value");
  std::ostringstream printed;
  printed << s;
  // Covers fmt, stream output, to_string and JSON, so a change to one way of printing cannot
  // expose the value unnoticed.
  for (const std::string& shown : {fmt::format("{}", s), printed.str(), std::string(to_string(s)),
                                   json::serialize(vc_to_json(s))})
    EXPECT_EQ(shown.find("hidden"), std::string::npos) << shown;
  const Secret parts[] = {Secret("AB"), Secret("CD")};
  EXPECT_EQ(join(parts).reveal(), "ABCD");
  EXPECT_TRUE(join(std::span<const Secret>()).empty());
}

TEST(TunerConnectTo, EntriesAreCheckedWhole) {
  auto good = parse_connect_to("192.168.77.2:80:127.0.0.1:4000, 192.168.77.2:5004:127.0.0.1:4001");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  ASSERT_EQ(good->size(), 2u);
  auto to = connect_to(*good);
  auto peer = to("192.168.77.2", 5004);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->port, 4001);
  // A destination without an entry yields an empty optional and not an error.
  EXPECT_FALSE(to("192.168.77.2", 8080).has_value());
  // In order: no target port, a public tuner address, a tuner port other than 80 or 5004, a target
  // that is not loopback, a name in place of an address, and a field too many. The error must
  // quote the entry so that a reader can find it in a longer list.
  for (std::string_view bad :
       {"192.168.77.2:80:127.0.0.1", "203.0.113.5:80:127.0.0.1:4000",
        "192.168.77.2:8080:127.0.0.1:4000", "192.168.77.2:80:192.168.1.1:4000",
        "tuner.lan:80:127.0.0.1:4000", "192.168.77.2:80:127.0.0.1:4000:9"}) {
    SCOPED_TRACE(bad);
    auto r = parse_connect_to(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(std::string(bad)), std::string::npos);
  }
  EXPECT_TRUE(parse_connect_to("")->empty());
}

// The program prints the redirect the server needs first, answers as the
// tuner through it, and ends cleanly on SIGTERM.
TEST(FakeTunerProgram, PrintsItsRedirectAndAnswersThroughIt) {
  Context ctx;
  auto cmd = ffexec::command(ctx, VC_FAKE_TUNER_BIN, {"--device-id", "ABCD1234", "--tuners", "3"});
  // The pipe is asked for before start() so that the program's first line goes into it.
  auto out = cmd->stdout_pipe();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(cmd->start());
  std::string first_line;
  char ch = 0;
  while (true) {
    // Reading a single byte at a time stops right after the newline. The end of the output also
    // stops the loop, and the prefix check below then reports whatever had arrived.
    auto n = (*out)->read(std::span<char>(&ch, 1));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0 || ch == '\n') break;
    first_line.push_back(ch);
  }
  const std::string prefix = "VELLUMCAST_LIVE_TV_CONNECT_TO=";
  ASSERT_TRUE(first_line.starts_with(prefix)) << first_line;
  auto entries = parse_connect_to(first_line.substr(prefix.size()));
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  auto c = Client::New("192.168.77.2", make_transport({.connect_to = connect_to(*entries)}));
  auto d = c->discover(ctx);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->id, "ABCD1234");
  EXPECT_EQ(d->tuners, 3);
  auto l = c->lineup(ctx);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[2].name, "Fake Nine");
  EXPECT_TRUE((*l)[2].copy_protected);
  ASSERT_EQ(::kill(cmd->pid(), SIGTERM), 0);
  char rest[64];
  // Reads on until the program closes its output after the signal, and only then waits for its
  // exit status. A read error counts as 0 and ends the loop too.
  while ((*out)->read(rest).value_or(0) > 0) {
  }
  const Status st = cmd->wait();
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace vc::tuner
