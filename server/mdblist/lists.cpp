/*
 * Turns a ListRef into requests to MDBList and the JSON replies into ListInfo and ListItem values.
 * Both info and items build their address with path and send it through the caller's Requests.
 * Then items hands the reply to read_items, which needs no client and so also works on a reply
 * parsed elsewhere. A failed request returns early through TRY, while a reply of the wrong shape
 * becomes an error made here.
 */
#include "mdblist/lists.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"

namespace vc::mdblist {

namespace {

// Compares plain ranges, so the answer does not change with the locale, and a byte above 7F falls
// in none of them.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

Error undecodable(const Error& why) {
  return Error(ErrorKind::Unavailable, fmt::format("mdblist: decode items: {}", why.message()));
}

// Appends to out, so read_items can call it once per part. A bad element fails the whole reply:
// the items already appended are dropped with the caller's vector.
Status read_into(const json::array& list, std::string_view kind, std::vector<ListItem>& out) {
  for (const json::value& el : list) {
    ListItem it;
    if (auto st = json::from_value(el, it); !st) return fail(undecodable(st.error()));
    if (it.mediatype.empty()) it.mediatype = std::string(kind);
    out.push_back(std::move(it));
  }
  return ok();
}

}  // namespace

std::string escape_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes: a space becomes %20, and a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
  // The cast to unsigned char keeps high bytes from being formatted as negative numbers.
  for (char c : s) {
    if (unreserved(c))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string path(const ListRef& ref) {
  if (ref.id > 0) return fmt::format("/lists/{}", ref.id);
  return fmt::format("/lists/{}/{}", escape_segment(ref.user), escape_segment(ref.slug));
}

std::string url(const ListInfo& info) {
  if (info.user_name.empty() || info.slug.empty()) return "";
  return fmt::format("{}/lists/{}/{}", kSite, escape_segment(info.user_name),
                     escape_segment(info.slug));
}

Result<ListInfo> info(Requests& client, const Context& ctx, const ListRef& ref) {
  const std::string p = path(ref);
  const json::value reply = TRY(client.call(ctx, "GET", p, {}, std::nullopt));
  if (!reply.is_array())
    return fail(
        Error(kErrUnreadable)
            .with_message(fmt::format("{}: decode {}: not a list", kErrUnreadable.message, p)));
  // Must come before front(), which has no element to return on an empty array.
  if (reply.get_array().empty()) return fail(kErrNotFound);
  ListInfo out;
  if (auto st = json::from_value(reply.get_array().front(), out); !st)
    return fail(Error(kErrUnreadable)
                    .with_message(fmt::format("{}: decode {}: {}", kErrUnreadable.message, p,
                                              st.error().message())));
  return out;
}

Result<std::vector<ListItem>> read_items(const json::value& reply) {
  std::vector<ListItem> out;
  if (reply.is_array()) {
    TRY(read_into(reply.get_array(), "", out));
  } else if (reply.is_object()) {
    const json::object& o = reply.get_object();
    // The order matters: the sort below is stable, so a movie stays ahead of a show of equal rank.
    // An absent or null part is skipped, so an object with neither gives an empty result, not an
    // error.
    for (std::string_view kind : {"movies", "shows"}) {
      const json::value* part = o.if_contains(kind);
      if (!part || part->is_null()) continue;
      if (!part->is_array())
        return fail(
            undecodable(Error(ErrorKind::Invalid, fmt::format("\"{}\" is not a list", kind))));
      TRY(read_into(part->get_array(), kind == "movies" ? "movie" : "show", out));
    }
  } else {
    return fail(undecodable(Error(ErrorKind::Invalid, "neither a list nor an object")));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ListItem& a, const ListItem& b) { return a.rank.v < b.rank.v; });
  return out;
}

Result<std::vector<ListItem>> items(Requests& client, const Context& ctx, const ListRef& ref,
                                    int64_t count) {
  // The limit is only asked for: a longer reply is not cut down here.
  const tmdb::Params query = {{"append_to_response", {"poster"}},
                              {"limit", {std::to_string(count <= 0 ? 1 : count)}}};
  const json::value reply = TRY(client.call(ctx, "GET", path(ref) + "/items", query, std::nullopt));
  return read_items(reply);
}

}  // namespace vc::mdblist
