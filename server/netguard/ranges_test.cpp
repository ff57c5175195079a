/*
 * Checks the address and list readers through their text form, and prefix matching through
 * contains. Most tests walk a table of inputs and expected texts, with SCOPED_TRACE naming the
 * case that failed. Successful lists are compared in order, so the tests also fix the order in
 * which keywords expand, and failures are compared by their full message.
 */
#include "netguard/ranges.h"

#include <gtest/gtest.h>

namespace vc::netguard {
namespace {

// Keeps the order of the prefixes, so a comparison with the result checks sequence as well as
// content.
std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.to_string());
  return out;
}

// Addresses written back as they are read: dotted quads with one-, two-
// and three-digit parts and zeros, and IPv6 in its shortest form.
TEST(AddressText, WrittenAsTyped) {
  // Together the parts take each digit branch of to_string: 9 writes one digit, 40 writes two, and
  // 100 must keep both of its zeros. The mapped address shows that Address::parse alone does not
  // unmap.
  const char* texts[] = {"0.0.0.0",   "127.0.0.1", "10.20.30.40", "255.255.255.255",
                         "1.0.100.9", "::1",       "fe80::1:2",   "::ffff:192.0.2.1"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto a = Address::parse(text);
    // A failed ASSERT leaves the test at once, so the dereference below is not reached without a
    // value.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), text);
  }
}

TEST(SplitList, EmptyAndWhiteSpaceGiveNothingOtherwiseEveryComma) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  // Text that is not blank gives one item more than it has commas: "a,,b," has three commas and
  // four items, the last one empty.
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a", {"a"}},
      {" a , b", {" a ", " b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_list(c.in), c.want);
  }
}

TEST(Parse, ReadsAddressesRangesAndKeywords) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The entries cover trimming, masking, letter case, unmapping, zones and skipped empty items.
  // The last one shows that "any" adds to the ranges before it and does not replace them.
  const Case cases[] = {
      {{" 10.1.2.3 "}, {"10.1.2.3/32"}},
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}},  // masked to its prefix
      {{"FE80::1/10"}, {"fe80::/10"}},
      {{"::1"}, {"::1/128"}},
      // Clients over IPv4 are compared as IPv4, so a mapped entry must be too.
      {{"::ffff:192.168.1.1"}, {"192.168.1.1/32"}},
      {{"fe80::1%eth0"}, {"fe80::1/128"}},  // the zone names no network
      {{"", "  ", "ANY"}, {"0.0.0.0/0", "::/0"}},
      {{"192.168.1.0/24", "any"}, {"192.168.1.0/24", "0.0.0.0/0", "::/0"}},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so an empty input gets an empty label.
    SCOPED_TRACE(c.in.empty() ? "" : c.in.back());
    auto r = parse(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(texts(*r), c.want);
  }
}

TEST(Parse, LocalIsTheLocalTable) {
  std::vector<std::string> in = {"Local"};
  auto r = parse(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(texts(*r), texts(local_ranges()));
  // True as soon as one prefix of the parsed list holds the address, whichever keyword range it
  // came from.
  auto has = [&](const char* ip) {
    auto a = *Address::parse(ip);
    for (const auto& p : *r)
      if (p.contains(a)) return true;
    return false;
  };
  EXPECT_TRUE(has("192.168.4.5"));
  EXPECT_TRUE(has("100.64.0.1"));
  // Covered by fc00::/7: seven bits of the first byte count, and 0xfd & 0xfe is 0xfc.
  EXPECT_TRUE(has("fd00::1"));
  EXPECT_FALSE(has("8.8.8.8"));
  EXPECT_FALSE(has("172.32.0.1"));
}

TEST(Parse, RejectsWithTheItemQuoted) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  // The "nope" case has a good address before it, so it shows that one bad item fails the list,
  // and that the message quotes the item after trimming.
  const Case cases[] = {
      {{" !10.0.0.0/8 "}, "\"!10.0.0.0/8\": exclusions are not allowed here"},
      {{"10.0.0.1", " nope "}, "\"nope\" is not an address or CIDR range"},
      {{"10.0.0.0/33"}, "\"10.0.0.0/33\" is not an address or CIDR range"},
      {{"10.0.0.0/"}, "\"10.0.0.0/\" is not an address or CIDR range"},
      {{"10.0.0.0/-1"}, "\"10.0.0.0/-1\" is not an address or CIDR range"},
      {{"fe80::1%"}, "\"fe80::1%\" is not an address or CIDR range"},
      {{"10.0.0.1%eth0"}, "\"10.0.0.1%eth0\" is not an address or CIDR range"},
      {{"fe80::/10%eth0"}, "\"fe80::/10%eth0\" is not an address or CIDR range"},
      {{"1.2.3"}, "\"1.2.3\" is not an address or CIDR range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ParseRules, DividesInclusionsAndExclusions) {
  std::vector<std::string> in = {"local", " !192.168.1.0/24", "! 10.0.0.9", "203.0.113.7"};
  auto r = parse_rules(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The keyword expands to the whole local table and the single address adds one more prefix at
  // the end.
  EXPECT_EQ(r->inclusions.size(), local_ranges().size() + 1);
  EXPECT_EQ(r->inclusions.back().to_string(), "203.0.113.7/32");
  EXPECT_EQ(texts(r->exclusions), (std::vector<std::string>{"192.168.1.0/24", "10.0.0.9/32"}));

  std::vector<std::string> bad_inc = {"!zz", "yy"};  // inclusions are read first
  EXPECT_EQ(parse_rules(bad_inc).error().message(), "\"yy\" is not an address or CIDR range");
  // With no inclusion to fail first, the exclusion's own error comes through, quoted without the
  // "!" that parse_rules has already cut off.
  std::vector<std::string> bad_exc = {"!zz"};
  EXPECT_EQ(parse_rules(bad_exc).error().message(), "\"zz\" is not an address or CIDR range");
}

TEST(Prefix, ContainsOnlyItsOwnFamilyAndBits) {
  auto p = *Prefix::parse("172.16.0.0/12");
  EXPECT_TRUE(p.contains(*Address::parse("172.31.255.255")));
  EXPECT_FALSE(p.contains(*Address::parse("172.32.0.0")));
  // contains does not unmap, so a caller holding a mapped client address must call unmap first.
  EXPECT_FALSE(p.contains(*Address::parse("::ffff:172.16.0.1")));
  // Length 0 masks every byte away, which leaves the family check as the only test.
  auto all = *Prefix::parse("::/0");
  EXPECT_TRUE(all.contains(*Address::parse("2001:db8::1")));
  EXPECT_FALSE(all.contains(*Address::parse("1.2.3.4")));
}

}  // namespace
}  // namespace vc::netguard
