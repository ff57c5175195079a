/*
 * Runs small XMLTV documents through the parser and compares channels, programmes, counts and
 * error messages with expected values, and calls the text rules directly. Most documents pass
 * through read(), which feeds a collecting parser in short pieces; stream() does the same with a
 * Collector as the sink. The streaming tests take the collecting parser as their reference, so a
 * change to overlap or window handling has to keep both modes in step. Many tests are tables of
 * rows looped over under SCOPED_TRACE, so a failure names its row and a new case is usually one
 * more row.
 */
#include "xmltv/xmltv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"

namespace vc::xmltv {
namespace {

// Pieces of seven bytes split most tags, attributes and times across calls to feed(), so these
// tests also cover the parser's carrying of unfinished input. The first failing piece ends the
// read with its error; otherwise finish() decides. For an empty document feed() is never called
// and finish() alone reports the missing <tv>. The default times are zero, which leaves the window
// open on both sides.
vc::Result<Feed> read(std::string_view doc, Keep keep = {}, Time from = {}, Time to = {}) {
  Parser p(std::move(keep), from, to);
  // Fed in small pieces, as a download arrives.
  for (size_t i = 0; i < doc.size(); i += 7) {
    // substr stops at the end of the document, so the last piece may be shorter than seven bytes.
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
  // Messages are compared whole, so their wording is part of what is tested. A comment or white
  // space after </tv> is accepted, while text or a second <tv> there is not. A namespace prefix on
  // the root is ignored, as <x:tv> passes. Of the declared encodings, ASCII under two names and
  // UTF-8 are accepted.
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
      // Stops this test before error() is read from a result that holds a feed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(XmltvStructure, SyntaxErrorsAndEntities) {
  // The first document closes <channel> with the wrong end tag. The second uses &nbsp;, which HTML
  // defines but XML does not, so without a declaration it is a syntax error.
  const std::string bad[] = {
      "<tv><channel id=\"a\"></programme></tv>",
      "<tv><programme channel=\"a\" start=\"202401010000\" stop=\"202401010100\">"
      "<title>A&nbsp;B</title></programme></tv>",
  };
  for (const auto& doc : bad) {
    SCOPED_TRACE(doc);
    auto r = read(doc);
    ASSERT_FALSE(r.has_value());
    // The rest of the message is left open, so only the prefix is compared; on failure the full
    // text is printed.
    EXPECT_TRUE(r.error().message().starts_with("xmltv: XML syntax error")) << r.error().message();
  }
}

TEST(XmltvStructure, BillionLaughsFailsAtTheFirstDeclaration) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE tv [<!ENTITY a \"aaaaaaaaaa\">";
  char prev = 'a';
  // Ten levels, each naming the one before it ten times. Since a is ten letters, b stands for 100
  // and k for 10 to the 11th, all from a document of less than a kilobyte.
  for (char c = 'b'; c <= 'k'; ++c) {
    doc += fmt::format("<!ENTITY {} \"", c);
    for (int i = 0; i < 10; ++i) doc += fmt::format("&{};", prev);
    doc += "\">";
    prev = c;
  }
  doc += "]><tv><channel id=\"&k;\"/></tv>";
  auto r = read(doc);
  ASSERT_FALSE(r.has_value());
  // The message names the declaration, not the size or the reference, so the parser has to refuse
  // the document before it expands anything.
  EXPECT_EQ(r.error().message(), "xmltv: entity declarations are not accepted");
}

TEST(XmltvStructure, DepthIsBounded) {
  // With <tv> and <programme> the hundred elements make 102 open levels. None is closed, so a
  // parser without a limit would end with "unexpected EOF"; the expected message shows that the
  // depth was what stopped it.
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
  // The first row goes back an hour to 22:59:59, and the -0530 row moves forward five and a half
  // hours into February. A zone with a colon, a date without a time, 30 February and hour 24 are
  // refused, while 29 February passes because 2024 is a leap year.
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
    // Fails when one side has a time and the other has none, so both can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // The result is expressed in UTC whatever zone the text named.
      EXPECT_EQ(got->offset(), 0);
    }
  }
}

TEST(XmltvText, Clean) {
  struct Case {
    std::string in;
    std::string want;
  };
  // <b> vanishes without a trace, while <br/> and <p> leave a space, so words on either side of
  // them stay apart. Tag names match in any case, so <I> is inline as well and "MixedCase" is
  // joined. The accent row expects the single composed letter, not a letter followed by a
  // combining mark.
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

// Plain ASCII text takes a shorter way than text with any other byte; both
// must clean alike, so a text cleans the same whether or not a character
// past ASCII stands beside it.
TEST(XmltvText, CleanAlikeEitherSideOfAscii) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows with a '<' or a control character other than white space take the long way even alone, as
  // form_of() does not call them plain. The others take the short way in the first check and the
  // long way in the second.
  const Case cases[] = {
      {"News at Ten", "News at Ten"},
      {"News ", "News"},  // one space at either end, or two between words
      {" News", "News"},
      {"News  at Ten", "News at Ten"},
      {"  News \t\n at\r\n\v\fTen  ", "News at Ten"},
      {" ", ""},
      {"\t\n", ""},
      {"~tilde~", "~tilde~"},         // the last printable ASCII byte
      {"unit\x1fsep", "unitsep"},     // a control below space goes
      {"del\x7f gone", "del gone"},   // and DEL
      {"end<b>bold</b>", "endbold"},  // markup in ASCII text
      {"x < y", "x < y"},             // a lone '<' is no tag
      {"a\x01\x02  b", "a b"},
  };
  // The same text with a character past ASCII after it cleans the long way:
  // the text's part of the answer must not change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean(c.in), c.want);
    // White space at the end of the input is no longer at the end once a letter follows, so it
    // comes back as one space: "News " gives "News" alone but "News é" with the letter added. An
    // input of nothing but white space has no word before it, so no space is expected. The cast is
    // needed because isspace is undefined for negative values.
    const bool spaced = !c.want.empty() && std::isspace(static_cast<unsigned char>(c.in.back()));
    EXPECT_EQ(clean(c.in + "\u00e9"), c.want + (spaced ? " \u00e9" : "\u00e9"));
  }
  // A combining accent after ASCII composes with its last letter.
  EXPECT_EQ(clean("Cafe\u0301 "), "Caf\u00e9");
  // A first character past ASCII sends the whole text the long way, and the double space later in
  // it must still collapse.
  EXPECT_EQ(clean("\u00e9 News  at Ten"), "\u00e9 News at Ten");
  EXPECT_EQ(clean("News\u00a0at Ten"), "News at Ten");       // no-break space: a space
  EXPECT_EQ(clean("News at Ten\xff"), "News at Ten\ufffd");  // not UTF-8
  // The length is given because a string built from the literal alone would end at the NUL. The
  // NUL is dropped like other control characters.
  EXPECT_EQ(clean(std::string("a\0b", 3)), "ab");
}

TEST(XmltvText, CapDescription) {
  // Exactly 4000 characters is still within the cap and comes back unchanged.
  EXPECT_EQ(cap_description(std::string(4000, 'x')), std::string(4000, 'x'));
  // There is no space to cut at, so 3999 letters are kept and the ellipsis is the 4000th
  // character.
  EXPECT_EQ(cap_description(std::string(5000, 'x')), std::string(3999, 'x') + "\u2026");
  std::string words;
  while (words.size() < 4100) words += "word ";
  // The text is 820 times "word ". The first 3999 bytes hold 799 of these and a bare "word", so
  // the last space is at offset 3994 and the cut falls there, right after a whole word.
  auto capped = cap_description(words);
  EXPECT_TRUE(capped.ends_with("word\u2026"));
  // The bound is in bytes: 3999 ASCII characters and three bytes for the ellipsis in UTF-8.
  EXPECT_LE(capped.size(), 3999u + 3u);
  // Characters, not bytes: 4000 two-byte letters stay whole.
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "\u00e9";
  // These are 8000 bytes, so the early return on size does not apply and the characters have to be
  // counted.
  EXPECT_EQ(cap_description(accents), accents);
}

TEST(XmltvEpisodes, NumbersKindsAndSeries) {
  struct Case {
    std::string children;
    std::optional<int64_t> season, episode;
    std::string label, kind, series;
  };
  // On-screen text must match as a whole: up to four season digits and five episode digits are
  // read, and anything else becomes the label. A bad xmltv_ns value leaves no label. In the row
  // with both systems the result stays 1 and 1, although "4.4." would give 5 and 5. The letters at
  // the front of a dd_progid choose the kind, in any case, and the part before its dot is the
  // series key unless a series-id such as "cseries" supplies one.
  const Case cases[] = {
      {"<episode-num system=\"onscreen\">s02 e05</episode-num>", 2, 5, "", "", ""},
      {"<episode-num system=\"onscreen\">S2E5 Part 1</episode-num>", {}, {}, "S2E5 Part 1", "", ""},
      {"<episode-num system=\"onscreen\">S1234E12345</episode-num>", 1234, 12345, "", "", ""},
      {"<episode-num system=\"onscreen\">S12345E1</episode-num>", {}, {}, "S12345E1", "", ""},
      {"<episode-num system=\"onscreen\">S1E123456</episode-num>", {}, {}, "S1E123456", "", ""},
      {"<episode-num system=\"onscreen\">SE5</episode-num>", {}, {}, "SE5", "", ""},
      {"<episode-num system=\"onscreen\">S1E</episode-num>", {}, {}, "S1E", "", ""},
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
    // The wrapper supplies a declared channel, valid times and a title, since a programme lacking
    // any of these would not be kept and there would be nothing to compare.
    auto r = read(
        "<tv><channel id=\"c\"/><programme channel=\"c\" start=\"202401010000\" "
        "stop=\"202401010100\"><title>T</title>" +
        c.children + "</programme></tv>");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Guards the index below: an empty list would make it undefined.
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
  // Many fields appear twice here, first empty and then filled, to show that an empty element does
  // not use up the field. The channel id has spaces around it in <channel> but none in the
  // programme, so the two match only if the id is trimmed.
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
  // The display name made of one space is empty after cleaning and is left out; the others keep
  // their order.
  EXPECT_EQ(c.names, (std::vector<std::string>{"WXYZ", "2.1 WXYZ"}));
  EXPECT_EQ(c.lcn, "2.1");
  EXPECT_EQ(c.logo, "https://img.example/logo.png");
  ASSERT_EQ(r->programmes.size(), 1u);
  const auto& p = r->programmes[0];
  EXPECT_EQ(p.channel, "c1");
  // The markup is escaped in the document, so the XML reader delivers it as text, and it is
  // clean() that takes the tags out.
  EXPECT_EQ(p.title, "News at Ten");
  EXPECT_EQ(p.episode_title, "Late");
  EXPECT_EQ(p.description, "Story");
  // Eight digits come out with dashes between year, month and day.
  EXPECT_EQ(p.air_date, "2024-01-31");
  // "news" repeats "News" in another case and is left out, the first spelling stays, and the empty
  // category is skipped.
  EXPECT_EQ(p.categories, (std::vector<std::string>{"News", "Weather"}));
  EXPECT_EQ(p.poster, "https://img.example/posters/p.jpg");
  // The poster comes first in the document, yet the picture is the second icon: an address under
  // /posters/ never fills this field.
  EXPECT_EQ(p.picture, "https://img.example/assets/a.jpg");
  EXPECT_TRUE(p.hd);
  EXPECT_EQ(p.rating, "TV-PG");
  EXPECT_TRUE(p.is_new);
  // <new/> and <previously-shown/> set separate flags, and one does not clear the other.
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
  // A row with 0 kept and 0 dropped was ignored, not judged bad: its channel is unknown, filtered
  // or declared too late, or its times lie outside the window. The limits are inclusive, so 24
  // hours and 300 characters are kept, while one second or one character more is dropped. A title
  // of one space counts as missing, because it is empty once cleaned.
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
    // The window is January 2024 and channel "f" is filtered out. A stop equal to the opening or a
    // start equal to the closing is outside, as both comparisons are strict.
    auto r = read(
        "<tv><channel id=\"c\"/><channel id=\"f\"/>" + c.body + "</tv>",
        [](const Channel& ch) { return ch.id != "f"; }, at(2024, 1, 1, 0, 0), at(2024, 2, 1, 0, 0));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->programmes.size(), c.kept);
    // Checked beside the kept count, since a programme that vanishes must be counted or not
    // depending on the reason.
    EXPECT_EQ(r->dropped, c.dropped);
  }
}

TEST(XmltvProgrammes, OverlapsAndOrder) {
  auto doc = [](std::string progs) {
    // Channel "b" is declared before "a", so an order by channel id and the order of the document
    // give different results.
    return "<tv><channel id=\"b\"/><channel id=\"a\"/>" + progs + "</tv>";
  };
  auto prog = [](std::string ch, std::string start, std::string stop, std::string title) {
    return fmt::format(
        "<programme channel=\"{}\" start=\"{}\" stop=\"{}\"><title>{}</title></programme>", ch,
        start, stop, title);
  };
  {
    // "Second" comes first in the document but starts later. Once sorted, it overlaps "First" by
    // half an hour and its start moves from 20:30 to 21:00, while its stop stays at 22:00.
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
    // "Short" runs from 20:30:00 to 21:00:30. Moved to the end of "First" it would keep 30
    // seconds, less than the 60 required, so it is dropped and does not count as an overlap. It
    // leaves no mark on the schedule either: "Tiny" starts at 21:00:00, just where "First" ends.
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
    // "Two" starts together with "One" and is the later in the document, so it is the one that
    // gives way and begins at 21:00.
    EXPECT_EQ(r->programmes[1].start, at(2024, 1, 1, 21, 0));
  }
}

TEST(XmltvProgrammes, RepeatedChannelIdsAndPullReader) {
  std::string doc =
      "<tv><channel id=\"a\"><lcn>1</lcn></channel><channel id=\"a\"><lcn>2</lcn></channel>"
      "<other><programme channel=\"a\"/></other></tv>";
  io::StringReader r(doc);
  // Uses the pull form, which reads the whole document from an io::Reader, with no filter and an
  // open window.
  auto feed = parse(r, {}, {}, {});
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_EQ(feed->channels.size(), 1u);
  // The second <channel> with the same id is left out and does not overwrite the first.
  EXPECT_EQ(feed->channels[0].lcn, "1");
  EXPECT_TRUE(feed->programmes.empty());
  // The programme inside <other> has no times or title, so had it been read it would be counted
  // here. Zero shows that unknown elements are skipped with all they contain.
  EXPECT_EQ(feed->dropped, 0);
}

// What a streaming parser hands over, kept as it came.
struct Collector final : Sink {
  std::vector<std::string> channels;
  std::vector<Programme> handed;
  std::vector<size_t> batches;
  bool finished = false;  // set by the test once finish() is called
  size_t before_end = 0;  // programmes handed over before finish()
  Status channel(const Channel& c) override {
    channels.push_back(c.id);
    return ok();
  }
  Status programmes(std::vector<Programme>& batch) override {
    batches.push_back(batch.size());
    // Batches that arrive from finish() are left out of this count, which is how a test tells
    // streaming from handing over everything at the end.
    if (!finished) before_end += batch.size();
    // The batch is passed by reference and the sink may empty it, so the programmes are moved
    // rather than copied.
    for (auto& p : batch) handed.push_back(std::move(p));
    return ok();
  }
};

vc::Result<Feed> stream(std::string_view doc, Collector& sink, Keep keep = {}, Time from = {},
                        Time to = {}) {
  Parser p(std::move(keep), from, to, sink);
  // TRY returns the error of the first piece that fails, so after a failure finish() is not called
  // and finished stays false.
  for (size_t i = 0; i < doc.size(); i += 7) TRY(p.feed(doc.substr(i, 7)));
  sink.finished = true;
  return p.finish();
}

// title@start per channel, in the order given.
std::map<std::string, std::vector<std::string>> by_channel(const std::vector<Programme>& ps) {
  // Grouping by channel removes the one difference allowed between the two modes: a streaming
  // parser may mix channels, a collecting one puts them one after another. The order within a
  // channel is kept and compared, together with the start and stop times.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& p : ps)
    out[p.channel].push_back(fmt::format("{}@{}-{}", p.title, p.start.unix(), p.stop.unix()));
  return out;
}

TEST(XmltvStreaming, HandsOverWhatItWouldCollect) {
  auto prog = [](std::string ch, std::string start, std::string stop, std::string title) {
    return fmt::format(
        "<programme channel=\"{}\" start=\"{}\" stop=\"{}\"><title>{}</title></programme>", ch,
        start, stop, title);
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> unordered;
  };
  // In the first row "Moved" gives way to "First" and starts at 21:00, "Cut" would keep 10 seconds
  // and is dropped, "Tiny" is kept, and "Bad" stops before it starts: one overlap and two drops.
  // The second row needs the end of the last programme remembered per channel, as "A2" overlaps
  // "A1" with "B2" between them. In the third, "A1" starts before "A2", which makes "a" unordered,
  // and "A3" is not handed over although it starts later again.
  const Case cases[] = {
      {"overlaps, drops and the window",
       prog("a", "202401012000", "202401012100", "First") +
           prog("a", "202401012030", "202401012200", "Moved") +
           prog("a", "20240101215930", "20240101220010", "Cut") +
           prog("a", "20240101220000", "20240101220030", "Tiny") +
           prog("a", "202401012300", "202401012200", "Bad") +
           prog("b", "202312010000", "202312010100", "Before") +
           prog("b", "202401020000", "202401020100", "B") +
           prog("f", "202401020000", "202401020100", "Filtered"),
       {}},
      {"channels interleaved",
       prog("b", "202401010000", "202401010100", "B1") +
           prog("a", "202401010000", "202401010100", "A1") +
           prog("b", "202401010100", "202401010200", "B2") +
           prog("a", "202401010030", "202401010200", "A2") +
           prog("b", "202401010200", "202401010300", "B3"),
       {}},
      {"one channel out of order",
       prog("a", "202401012000", "202401012100", "A2") +
           prog("b", "202401010000", "202401010100", "B1") +
           prog("a", "202401011900", "202401012000", "A1") +
           prog("a", "202401012200", "202401012300", "A3") +
           prog("b", "202401010030", "202401010200", "B2"),
       {"a"}},
  };
  const Keep keep = [](const Channel& c) { return c.id != "f"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc =
        "<tv><channel id=\"a\"/><channel id=\"b\"/><channel id=\"f\"/>" + c.body + "</tv>";
    const Time from = at(2024, 1, 1, 0, 0), to = at(2024, 2, 1, 0, 0);
    // The collecting parser reads the same document with the same filter and window, and its
    // result is the reference below.
    auto collected = read(doc, keep, from, to);
    ASSERT_TRUE(collected.has_value()) << collected.error().message();
    Collector sink;
    auto streamed = stream(doc, sink, keep, from, to);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    // The filtered channel "f" is announced to the sink too; the filter holds back its programmes
    // alone.
    EXPECT_EQ(sink.channels, (std::vector<std::string>{"a", "b", "f"}));
    EXPECT_EQ(streamed->channels.size(), 3u);
    EXPECT_TRUE(streamed->programmes.empty());
    EXPECT_EQ(streamed->unordered, c.unordered);
    // Every channel that stayed in order gets what a collecting parser
    // keeps, in the same order, and its counts.
    auto want = by_channel(collected->programmes);
    auto got = by_channel(sink.handed);
    int64_t overlaps = collected->overlaps, dropped = collected->dropped;
    for (const auto& id : c.unordered) {
      // An unordered channel was handed over in part, so it is taken out of both sides before they
      // are compared.
      want.erase(id);
      got.erase(id);
      // Reading the channel alone gives its own share of the counts. That share is subtracted from
      // the reference because the streaming parser leaves such a channel out of its totals.
      auto alone = read(
          doc, [&](const Channel& ch) { return ch.id == id; }, from, to);
      ASSERT_TRUE(alone.has_value());
      overlaps -= alone->overlaps;
      dropped -= alone->dropped;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(streamed->overlaps, overlaps);
    EXPECT_EQ(streamed->dropped, dropped);
  }
  // The channel out of order: what came before its first late programme.
  Collector sink;
  auto r = stream("<tv><channel id=\"a\"/>" + prog("a", "202401012000", "202401012100", "A2") +
                      prog("a", "202401011900", "202401012000", "A1") + "</tv>",
                  sink);
  ASSERT_TRUE(r.has_value());
  // "A2" had been read before the order broke, so it reaches the sink; "A1" does not.
  ASSERT_EQ(sink.handed.size(), 1u);
  EXPECT_EQ(sink.handed[0].title, "A2");
}

TEST(XmltvStreaming, HandsOverAsItReadsAndStopsOnTheSinksError) {
  std::string doc = "<tv><channel id=\"a\"/>";
  constexpr int kCount = 10000;
  // Minute m of January 2024.
  auto stamp = [](int m) {
    // Minute 1500 is day 2 at 01:00: 1500 / 1440 is 1, 1500 / 60 % 24 is 1, and 1500 % 60 is 0.
    // The 10000 minutes used here end within seven days, so the month never changes.
    return fmt::format("202401{:02}{:02}{:02}00", 1 + m / 1440, m / 60 % 24, m % 60);
  };
  // Each programme lasts a minute and stops where the next one starts, so nothing overlaps or is
  // dropped and all 10000 must arrive.
  for (int i = 0; i < kCount; ++i)
    doc += fmt::format(
        "<programme channel=\"a\" start=\"{}\" stop=\"{}\"><title>T{}</title></programme>",
        stamp(i), stamp(i + 1), i);
  doc += "</tv>";
  Collector sink;
  auto r = stream(doc, sink);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(sink.handed.size(), static_cast<size_t>(kCount));
  // Most of the document was handed over before its end, in batches each a
  // small part of it: what the parser holds does not grow with the feed.
  EXPECT_GE(sink.before_end, static_cast<size_t>(kCount / 2));
  ASSERT_GT(sink.batches.size(), 2u);
  // No batch may exceed 2500 programmes, a quarter of the document.
  for (size_t n : sink.batches) EXPECT_LE(n, static_cast<size_t>(kCount / 4));
  // The last programme arrives as well, so a final batch that is not full is handed over and not
  // lost.
  EXPECT_EQ(sink.handed.back().title, fmt::format("T{}", kCount - 1));

  // A sink's error ends the read with that error, unwrapped.
  struct Refusing final : Sink {
    // Channels are accepted, so the failure can only come from the first batch of programmes.
    Status channel(const Channel&) override { return ok(); }
    Status programmes(std::vector<Programme>&) override {
      return fail(Error(ErrorKind::Unavailable, "disk full"));
    }
  } refusing;
  Parser p({}, {}, {}, refusing);
  // The whole document goes in with one call, and it is long enough for a batch to be handed over
  // before finish(), so the error surfaces here.
  auto st = p.feed(doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  // After an error the parser stays stopped: further input is refused, and finish() returns no
  // feed.
  EXPECT_FALSE(p.feed("<x/>"));
  EXPECT_FALSE(p.finish().has_value());
}

}  // namespace
}  // namespace vc::xmltv
