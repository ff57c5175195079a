/*
 * Covers the helpers beside the Deleter interface: the path test over a table of pairs, the access
 * setting as it reads back, and the error that carries an AppFailure.
 */
#include "integrations/deleter.h"

#include <gtest/gtest.h>

namespace vc::integrations {
namespace {

TEST(Inside, ComparesNormalisedPaths) {
  struct Case {
    std::string_view path, folder;
    bool inside;
  };
  // The two paths of the NFC row differ in bytes, since one writes the accent as a separate
  // character, but both normalise to the same letter.
  const Case cases[] = {
      {"/media/movies/Alien (1979)/Alien.mkv", "/media/movies", true},
      {"/media/movies", "/media/movies/", true},                  // the folder itself
      {"/media/movies2/Alien.mkv", "/media/movies", false},       // a sibling's longer name
      {"/media/movies/../secret/x.mkv", "/media/movies", false},  // cleaned before comparing
      // A backslash is a character of a file name here, never a separator.
      {"/media/movies\\Alien.mkv", "/media/movies", false},
      {"/media/a\\b/x.mkv", "/media/a\\b", true},
      {"  /media/movies/a.mkv ", "/media/movies ", true},  // spaces trimmed
      {"/anything/at/all.mkv", "/", true},
      {"/media/movies/a.mkv", "", false},                     // an empty folder holds nothing
      {"/media/Cafe\u0301/a.mkv", "/media/Caf\u00e9", true},  // compared in NFC
      {"/media/movies/a.mkv", "/media/movies/a.mkv/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(inside(c.path, c.folder), c.inside);
  }
}

TEST(DeleteAccess, OnlyTheExactWordWidensIt) {
  EXPECT_EQ(read_access("everyone"), "everyone");
  // Other case, a trailing space or an unknown word falls back to admins, so a misspelt setting
  // narrows access instead of opening it.
  for (std::string_view stored : {"", "admins", "Everyone", "EVERYONE", "everyone ", "all"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(read_access(stored), "admins");
  }
}

TEST(AppFailure, KeepsWhereItCameFromAndWhatThePeerSaid) {
  Error said = app_failure(AppFailure::Source::Seerr, 500, "database locked");
  // The lines below dereference this pointer, so a missing detail has to end the test here.
  ASSERT_NE(said.as<AppFailure>(), nullptr);
  EXPECT_EQ(said.as<AppFailure>()->source, AppFailure::Source::Seerr);
  EXPECT_EQ(said.message(), "database locked");
  // With nothing said by the peer, the message is made from the status.
  Error silent = app_failure(AppFailure::Source::App, 503, "");
  EXPECT_EQ(silent.message(), "answered 503");
  EXPECT_EQ(silent.as<AppFailure>()->status, 503);
}

}  // namespace
}  // namespace vc::integrations
