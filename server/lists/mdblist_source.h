// The "mdblist" list source: follows one public MDBList list, named by its
// number, by owner/name or by a link to it, and turns its titles into list
// entries, finding the TMDB ids MDBList left out through the resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lists/resolver.h"
#include "lists/source.h"
#include "mdblist/client.h"
#include "mdblist/lists.h"

namespace vc::lists {

// A reference as people paste it: "12345", "user/name" or a link to a list
// on the MDBList web site. An InvalidError with the words shown otherwise.
Result<mdblist::ListRef> parse_mdblist_ref(std::string_view text);
// The client's failures as people read them; limits and transport failures
// pass unchanged.
Error mdblist_error(const Error& err);
// The path of a poster on TMDB's picture host ("/abc.jpg"), else empty.
std::string tmdb_poster_path(std::string_view address);

// The MDBList client of a server without one: it has no key, so MDBList
// lists are never ready and a fetch is refused before anything is sent.
class MdblistOff final : public mdblist::Requests {
 public:
  bool configured() const override { return false; }
  Result<json::value> call(const Context& ctx, std::string_view method, std::string_view path,
                           const tmdb::Params& query,
                           const std::optional<json::value>& body) override;
};

class MdblistSource final : public Source {
 public:
  // Both outlive the source (the client may be mdblist_off()); a null
  // resolver finds nothing.
  MdblistSource(mdblist::Requests& client, const Resolver* find) : client_(&client), find_(find) {}

  Result<FetchResult> fetch(const Context& ctx, const Request& request) const override;
  std::string kind() const override { return "mdblist"; }
  std::string name(const Params&) const override { return "MDBList"; }
  Status validate(const Request& request) const override;

 private:
  Result<std::optional<FoundTitle>> resolve(const Context& ctx, std::string_view kind,
                                            const mdblist::ListItem& item) const;

  mdblist::Requests* client_;  // never null
  const Resolver* find_;
};

}  // namespace vc::lists
