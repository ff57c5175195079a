#include "xmltv/xmltv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/io.h"

namespace vc::xmltv {
namespace {

vc::Result<Feed> read(std::string_view doc, Keep keep = {}, Time from = {}, Time to = {}) {
  Parser p(std::move(keep), from, to);
  // Fed in small pieces, as a download arrives.
  for (size_t i = 0; i < doc.size(); i += 7) {
    auto st = p.feed(doc.substr(i, 7));
    if (!st) return fail(st.error());
  }
  return p.finish();
}

Time at(int y, int mo, int d, int h, int mi, int s = 0) {
  return Time::from_civil(y, mo, d, h, mi, s);
}

TEST(XmltvStructure, TopLevelRules) {
  struct Case {
    std::string doc;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><!-- nothing -->", "xmltv: no <tv> element"},
      {"", "xmltv: no <tv> element"},
      {"<tv/>", ""},
      {"<tv></tv>\n  <!-- done -->\n", ""},
      {"<x:tv xmlns:x=\"urn:x\"></x:tv>", ""},
      {"<tv></tv><tv></tv>", "xmltv: <tv> after </tv>"},
      {"<tv></tv> junk", "xmltv: text outside <tv>"},
      {"junk <tv></tv>", "xmltv: text outside <tv>"},
      {"<listings></listings>", "xmltv: <listings> where <tv> should be"},
      {"<tv><channel id=\"a\">", "xmltv: unexpected EOF"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><tv/>", ""},
      {"<?xml version=\"1.0\" encoding=\"ascii\"?><tv/>", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv/>", ""},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv/>",
       "xmltv: unsupported encoding \"ISO-8859-1\""},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><tv/>",
       "xmltv: unsupported encoding \"UTF-16\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = read(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(XmltvStructure, SyntaxErrorsAndEntities) {
  const std::string bad[] = {
      "<tv><channel id=\"a\"></programme></tv>",
      "<tv><programme channel=\"a\" start=\"202401010000\" stop=\"202401010100\">"
      "<title>A&nbsp;B</title></programme></tv>",
  };
  for (const auto& doc : bad) {
    SCOPED_TRACE(doc);
    auto r = read(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("xmltv: XML syntax error")) << r.error().message();
  }
}

TEST(XmltvStructure, BillionLaughsFailsAtTheFirstDeclaration) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE tv [<!ENTITY a \"aaaaaaaaaa\">";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    doc += fmt::format("<!ENTITY {} \"", c);
    for (int i = 0; i < 10; ++i) doc += fmt::format("&{};", prev);
    doc += "\">";
    prev = c;
  }
  doc += "]><tv><channel id=\"&k;\"/></tv>";
  auto r = read(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "xmltv: entity declarations are not accepted");
}

TEST(XmltvStructure, DepthIsBounded) {
  std::string doc = "<tv><programme>";
  for (int i = 0; i < 100; ++i) doc += "<x>";
  auto r = read(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "xmltv: the document is nested too deeply");
}

TEST(XmltvTime, ParseTime) {
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"20240131235959 +0100", at(2024, 1, 31, 22, 59, 59)},
      {"202401312359", at(2024, 1, 31, 23, 59)},
      {"  20240131235959-0530 ", at(2024, 2, 1, 5, 29, 59)},
      {"20240131235959 +01:00", std::nullopt},
      {"2024-01-31", std::nullopt},
      {"20240131", std::nullopt},
      {"20241331000000", std::nullopt},
      {"20240230000000", std::nullopt},
      {"20240131240000", std::nullopt},
      {"20240229120000", at(2024, 2, 29, 12, 0)},
      {"2024013123595x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_time(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(got->offset(), 0);
    }
  }
}

TEST(XmltvText, Clean) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"<b>News</b> at Ten", "News at Ten"},
      {"News<br/>at Ten", "News at Ten"},
      {"News<p class=\"x\">at</p>Ten", "News at Ten"},
      {"a < b and c > d", "a < b and c > d"},
      {"  tab\tand\nline\r  ", "tab and line"},
      {"no\u00a0break\u0085next", "no break next"},
      {"bell\x07 gone\x7f", "bell gone"},
      {"Cafe\u0301", "Caf\u00e9"},
      {"<I>Mixed</I>Case", "MixedCase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean(c.in), c.want);
  }
}

TEST(XmltvText, CapDescription) {
  EXPECT_EQ(cap_description(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(cap_description(std::string(5000, 'x')), std::string(3999, 'x') + "\u2026");
  std::string words;
  while (words.size() < 4100) words += "word ";
  auto capped = cap_description(words);
  EXPECT_TRUE(capped.ends_with("word\u2026"));
  EXPECT_LE(capped.size(), 3999u + 3u);
  // Characters, not bytes: 4000 two-byte letters stay whole.
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "\u00e9";
  EXPECT_EQ(cap_description(accents), accents);
}

TEST(XmltvEpisodes, NumbersKindsAndSeries) {
  struct Case {
    std::string children;
    std::optional<int64_t> season, episode;
    std::string label, kind, series;
  };
  const Case cases[] = {
      {"<episode-num system=\"onscreen\">s02 e05</episode-num>", 2, 5, "", "", ""},
      {"<episode-num system=\"onscreen\">S2E5 Part 1</episode-num>", {}, {}, "S2E5 Part 1", "", ""},
      {"<episode-num system=\"xmltv_ns\">1.4/10.</episode-num>", 2, 5, "", "", ""},
      {"<episode-num system=\"xmltv_ns\">.4.</episode-num>", {}, 5, "", "", ""},
      {"<episode-num system=\"xmltv_ns\">1</episode-num>", {}, {}, "", "", ""},
      {"<episode-num system=\"xmltv_ns\">x.4.</episode-num>", {}, {}, "", "", ""},
      {"<episode-num system=\"onscreen\">S1E1</episode-num>"
       "<episode-num system=\"xmltv_ns\">4.4.</episode-num>",
       1, 1, "", "", ""},
      {"<episode-num system=\"dd_progid\">EP01234567.0003</episode-num>",
       {},
       {},
       "",
       "episode",
       "EP01234567"},
      {"<episode-num system=\"DD_PROGID\">sh0123</episode-num>", {}, {}, "", "show", "sh0123"},
      {"<episode-num system=\"dd_progid\">MV1.2</episode-num>"
       "<series-id system=\"other\">o</series-id><series-id>plain</series-id>"
       "<series-id system=\"cseries\">cs</series-id>",
       {},
       {},
       "",
       "movie",
       "cs"},
      {"<series-id system=\"other\">o</series-id><series-id>plain</series-id>",
       {},
       {},
       "",
       "",
       "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.children);
    auto r = read(
        "<tv><channel id=\"c\"/><programme channel=\"c\" start=\"202401010000\" "
        "stop=\"202401010100\"><title>T</title>" +
        c.children + "</programme></tv>");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->programmes.size(), 1u);
    const auto& p = r->programmes[0];
    EXPECT_EQ(p.season, c.season);
    EXPECT_EQ(p.episode, c.episode);
    EXPECT_EQ(p.episode_label, c.label);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.series_key, c.series);
  }
}

TEST(XmltvProgrammes, FieldsOfOneProgramme) {
  auto r = read(R"(<tv>
    <channel id=" c1 "><display-name> </display-name><display-name>WXYZ</display-name>
      <display-name>2.1 WXYZ</display-name><lcn></lcn><lcn>2.1</lcn>
      <icon src="https://img.example/logo.png"/></channel>
    <programme channel="c1" start="20240101200000 +0000" stop="20240101210000 +0000">
      <title></title><title>&lt;b&gt;News&lt;/b&gt; at Ten</title><sub-title>Late</sub-title>
      <desc>Story</desc><date>20240131</date>
      <category>News</category><category>news</category><category></category><category>Weather</category>
      <icon src="https://img.example/posters/p.jpg"/><icon src="https://img.example/assets/a.jpg"/>
      <video><quality>hdtv</quality></video><rating system="x"><value></value></rating>
      <rating><value>TV-PG</value></rating><new/><previously-shown/>
    </programme></tv>)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->channels.size(), 1u);
  const auto& c = r->channels[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.names, (std::vector<std::string>{"WXYZ", "2.1 WXYZ"}));
  EXPECT_EQ(c.lcn, "2.1");
  EXPECT_EQ(c.logo, "https://img.example/logo.png");
  ASSERT_EQ(r->programmes.size(), 1u);
  const auto& p = r->programmes[0];
  EXPECT_EQ(p.channel, "c1");
  EXPECT_EQ(p.title, "News at Ten");
  EXPECT_EQ(p.episode_title, "Late");
  EXPECT_EQ(p.description, "Story");
  EXPECT_EQ(p.air_date, "2024-01-31");
  EXPECT_EQ(p.categories, (std::vector<std::string>{"News", "Weather"}));
  EXPECT_EQ(p.poster, "https://img.example/posters/p.jpg");
  EXPECT_EQ(p.picture, "https://img.example/assets/a.jpg");
  EXPECT_TRUE(p.hd);
  EXPECT_EQ(p.rating, "TV-PG");
  EXPECT_TRUE(p.is_new);
  EXPECT_TRUE(p.repeat);
  EXPECT_FALSE(p.live);
  EXPECT_EQ(p.start, at(2024, 1, 1, 20, 0));
}

TEST(XmltvProgrammes, DroppedIgnoredAndWindow) {
  // Programmes of channel "c" from 2024-01-01; the title and times vary.
  struct Case {
    std::string name;
    std::string body;
    size_t kept;
    int64_t dropped;
  };
  auto prog = [](std::string ch, std::string start, std::string stop, std::string title) {
    return fmt::format(
        "<programme channel=\"{}\" start=\"{}\" stop=\"{}\"><title>{}</title></programme>", ch,
        start, stop, title);
  };
  const Case cases[] = {
      {"exactly 24 hours", prog("c", "20240101000000", "20240102000000", "T"), 1, 0},
      {"24 hours and a second", prog("c", "20240101000000", "20240102000001", "T"), 0, 1},
      {"stop equals start", prog("c", "20240101000000", "20240101000000", "T"), 0, 1},
      {"bad time", prog("c", "2024-01-01", "20240101010000", "T"), 0, 1},
      {"no title", prog("c", "20240101000000", "20240101010000", " "), 0, 1},
      {"300 characters", prog("c", "20240101000000", "20240101010000", std::string(300, 'x')), 1,
       0},
      {"301 characters", prog("c", "20240101000000", "20240101010000", std::string(301, 'x')), 0,
       1},
      {"unknown channel", prog("zz", "20240101000000", "20240101010000", "T"), 0, 0},
      {"empty channel id", "<channel id=\"\"/>" + prog("", "20240101000000", "20240101010000", "T"),
       0, 0},
      {"filtered channel", prog("f", "20240101000000", "20240101010000", "T"), 0, 0},
      {"channel declared later",
       prog("late", "20240101000000", "20240101010000", "T") + "<channel id=\"late\"/>", 0, 0},
      {"before the window", prog("c", "20231201000000", "20231201010000", "T"), 0, 0},
      {"ends as the window opens", prog("c", "20231231230000", "20240101000000", "T"), 0, 0},
      {"starts as the window closes", prog("c", "20240201000000", "20240201010000", "T"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(
        "<tv><channel id=\"c\"/><channel id=\"f\"/>" + c.body + "</tv>",
        [](const Channel& ch) { return ch.id != "f"; }, at(2024, 1, 1, 0, 0), at(2024, 2, 1, 0, 0));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->programmes.size(), c.kept);
    EXPECT_EQ(r->dropped, c.dropped);
  }
}

TEST(XmltvProgrammes, OverlapsAndOrder) {
  auto doc = [](std::string progs) {
    return "<tv><channel id=\"b\"/><channel id=\"a\"/>" + progs + "</tv>";
  };
  auto prog = [](std::string ch, std::string start, std::string stop, std::string title) {
    return fmt::format(
        "<programme channel=\"{}\" start=\"{}\" stop=\"{}\"><title>{}</title></programme>", ch,
        start, stop, title);
  };
  {
    auto r = read(doc(prog("a", "202401012030", "202401012200", "Second") +
                      prog("a", "202401012000", "202401012100", "First") +
                      prog("b", "202401010000", "202401010030", "B")));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->programmes.size(), 3u);
    // Channels in document order; each by start.
    EXPECT_EQ(r->programmes[0].title, "B");
    EXPECT_EQ(r->programmes[1].title, "First");
    EXPECT_EQ(r->programmes[2].title, "Second");
    EXPECT_EQ(r->programmes[2].start, at(2024, 1, 1, 21, 0));
    EXPECT_EQ(r->programmes[2].stop, at(2024, 1, 1, 22, 0));
    EXPECT_EQ(r->overlaps, 1);
    EXPECT_EQ(r->dropped, 0);
  }
  {
    auto r = read(doc(prog("a", "202401012000", "202401012100", "First") +
                      prog("a", "20240101203000", "20240101210030", "Short") +
                      prog("a", "20240101210000", "20240101210030", "Tiny")));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->programmes.size(), 2u);
    EXPECT_EQ(r->dropped, 1);
    EXPECT_EQ(r->overlaps, 0);
    // A 30-second programme that overlaps nothing is kept whole.
    EXPECT_EQ(r->programmes[1].title, "Tiny");
  }
  {
    // Equal starts keep their document order.
    auto r = read(doc(prog("a", "202401012000", "202401012100", "One") +
                      prog("a", "202401012000", "202401012200", "Two")));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->programmes.size(), 2u);
    EXPECT_EQ(r->programmes[0].title, "One");
    EXPECT_EQ(r->programmes[1].start, at(2024, 1, 1, 21, 0));
  }
}

TEST(XmltvProgrammes, RepeatedChannelIdsAndPullReader) {
  std::string doc =
      "<tv><channel id=\"a\"><lcn>1</lcn></channel><channel id=\"a\"><lcn>2</lcn></channel>"
      "<other><programme channel=\"a\"/></other></tv>";
  io::StringReader r(doc);
  auto feed = parse(r, {}, {}, {});
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_EQ(feed->channels.size(), 1u);
  EXPECT_EQ(feed->channels[0].lcn, "1");
  EXPECT_TRUE(feed->programmes.empty());
  EXPECT_EQ(feed->dropped, 0);
}

}  // namespace
}  // namespace vc::xmltv
