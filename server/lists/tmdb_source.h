// The "tmdb" list source: TMDB's charts, the trending titles of the day or
// the week, a discover search with filters, a public TMDB list and a TMDB
// collection, turned into list entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "lists/source.h"
#include "tmdb/client.h"

namespace vc::lists {

// The TMDB web site, for the links to a list's page and the references
// people paste.
inline constexpr std::string_view kTmdbSite = "https://www.themoviedb.org";
inline constexpr std::string_view kTmdbDomain = "themoviedb.org";
// The most pages one fetch reads.
inline constexpr int64_t kMostTmdbPages = 14;

// A TMDB list's or collection's id from its number or its link; kind is
// "list" or "collection". An InvalidError with the words shown otherwise.
Result<int64_t> tmdb_ref(std::string_view ref, std::string_view kind);
// The discover query of the options for the media type; `today` caps the
// newest titles at the UTC date.
tmdb::Params discover_query(std::string_view media_type, const Params& p, Time today);

class TmdbSource final : public Source {
 public:
  // Both outlive the source; a null client has no key.
  TmdbSource(const tmdb::Client* client, Clock& clock) : client_(client), clock_(clock) {}

  Result<FetchResult> fetch(const Context& ctx, const Request& request) const override;
  std::string kind() const override { return "tmdb"; }
  std::string name(const Params&) const override { return "TMDB"; }
  Status validate(const Request& request) const override;

 private:
  const tmdb::Client* client_;
  Clock& clock_;
};

}  // namespace vc::lists
