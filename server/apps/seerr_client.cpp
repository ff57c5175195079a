/*
 * Turns typed operations into HTTP calls to Seerr's API and reads the JSON answers into records.
 * The operations build a Call with the shared helper and pass it to the AppClient, the only state
 * the client holds; a failed send goes back to the caller as its error. A user id of 0 makes the
 * call as the key's owner, a higher one as that person. Making a request takes a path of its own,
 * because there the HTTP status decides what an answer without a request means.
 */
#include "apps/seerr_client.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/text.h"

namespace vc::apps {
namespace {

// With both limits at most 50 calls are made, for 50 x 100 = 5000 users, so a wrong total in the
// answers can't keep the loop running.
constexpr int kUsersPageSize = 100;
constexpr int kUsersMaxPages = 50;

// These records live in an unnamed namespace, so they declare the apps' key
// case for themselves.
constexpr json::KeyCase json_key_case(const void*) {
  // With this, page_info is read from "pageInfo".
  return json::KeyCase::LowerCamel;
}

struct UsersPageInfo {
  int64_t pages = 0;
  // The number of users over all pages, not on this one; it ends the loop in `users`.
  int64_t results = 0;
};
BOOST_DESCRIBE_STRUCT(UsersPageInfo, (), (pages, results))

struct UsersPage {
  UsersPageInfo page_info;
  std::vector<SeerrUser> results;
};
BOOST_DESCRIBE_STRUCT(UsersPage, (), (page_info, results))

struct MediaPage {
  std::vector<Media> results;
};
BOOST_DESCRIBE_STRUCT(MediaPage, (), (results))

struct RequestPage {
  std::vector<MediaRequest> results;
};
BOOST_DESCRIBE_STRUCT(RequestPage, (), (results))

}  // namespace

// One shared bit is enough: permissions 288 (256 + 32) pass a test for {32, 262144} through the
// 32.
bool SeerrUser::has(std::initializer_list<int64_t> bits) const {
  if ((permissions & kSeerrAdmin) != 0) return true;
  for (int64_t b : bits)
    if ((permissions & b) != 0) return true;
  return false;
}

// A type other than "movie" or "tv" is refused before the permissions are looked at, so even an
// administrator gets false.
bool SeerrUser::can_request(std::string_view media_type) const {
  if (media_type == "movie") return has({kSeerrRequest, kSeerrRequestMovie});
  if (media_type == "tv") return has({kSeerrRequest, kSeerrRequestTv});
  return false;
}

// The right to manage requests counts as approval for both types, while the bits for one type
// count for that type alone: 512 approves shows but not movies.
bool SeerrUser::auto_approved(std::string_view media_type) const {
  if (media_type == "movie")
    return has({kSeerrAutoApprove, kSeerrManageRequests, kSeerrAutoApproveMovie});
  if (media_type == "tv")
    return has({kSeerrAutoApprove, kSeerrManageRequests, kSeerrAutoApproveTv});
  return false;
}

// Keeps the order and any duplicates of `seasons`; nothing is sorted here.
std::vector<int64_t> MediaRequest::season_numbers() const {
  std::vector<int64_t> out;
  out.reserve(seasons.size());
  for (const auto& s : seasons) out.push_back(s.season_number);
  return out;
}

SeerrClient::SeerrClient(std::string_view address, std::string_view key,
                         std::shared_ptr<httpx::Client> http) {
  // Dropping every final slash keeps the joined path free of "//": "host//" gives "host/api/v1".
  std::string base(trim(address));
  while (!base.empty() && base.back() == '/') base.pop_back();
  api_ =
      AppClient("Seerr", base + "/api/v1", std::string(trim(key)), std::move(http), kSeerrMaxBody);
}

// Only builds the call; nothing is sent here. Callers pass the path already escaped and add a body
// themselves.
Call SeerrClient::call(std::string method, std::string path, const Query& query, int64_t user,
                       std::vector<int> extra) const {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  // A plus sign in a value is escaped already, so every "+" left is a space.
  std::string q = encode_query(query);
  // For "alien+ x" the encoder gives "alien%2B+x", and this loop makes it "alien%2B%20x".
  std::string spaced;
  for (char ch : q) spaced += ch == '+' ? std::string("%20") : std::string(1, ch);
  c.query = std::move(spaced);
  c.accepted = {200, 201, 204};
  c.accepted.insert(c.accepted.end(), extra.begin(), extra.end());
  if (user > 0) c.headers.push_back({"X-Api-User", std::to_string(user)});
  return c;
}

// Two calls in a fixed order: the first shows that Seerr answers at all, the second that it takes
// the key. A wrong address is thus reported as such and not as a refused key.
Result<SeerrStatus> SeerrClient::status(const Context& ctx) const {
  SeerrStatus s;
  if (auto st = api_.send(ctx, call("GET", "/status", {}, 0), s); !st) {
    // A page that is not the API: what answers there is not Seerr.
    if (!foreign_app(st.error()).empty())
      return fail(Error::invalid("that address doesn't answer as Seerr"));
    return fail(std::move(st).error());
  }
  // JSON from some other service can decode without an error and still leave the version empty.
  if (s.version.empty()) return fail(Error::invalid("that address doesn't answer as Seerr"));
  // Only the success of this call counts; the account it returns is dropped.
  json::value me;
  if (auto st = api_.send(ctx, call("GET", "/auth/me", {}, 0), me); !st) {
    int code = status_of(st.error());
    // Both statuses get the same fixed words, whatever the body says. Other failures, such as a
    // 500, keep their own message.
    if (code == 401 || code == 403)
      return fail(app_error("Seerr", code, "the API key was refused"));
    return fail(std::move(st).error());
  }
  return s;
}

// Gathers the pages in one list. A failure on a later page fails the whole call, so a caller never
// takes part of the list for all of it.
Result<std::vector<SeerrUser>> SeerrClient::users(const Context& ctx) const {
  std::vector<SeerrUser> out;
  for (int i = 0; i < kUsersMaxPages; ++i) {
    UsersPage page;
    TRY(api_.send(ctx,
                  call("GET", "/user",
                       {{"skip", std::to_string(i * kUsersPageSize)},
                        {"sort", "displayname"},
                        {"take", std::to_string(kUsersPageSize)}},
                       0),
                  page));
    // An empty page ends the loop even when the total promises more.
    if (page.results.empty()) break;
    for (auto& u : page.results) out.push_back(std::move(u));
    // With 230 users the list grows to 100, 200 and 230, and the third page ends the loop without
    // a fourth call.
    if (static_cast<int64_t>(out.size()) >= page.page_info.results) break;
  }
  return out;
}

Result<Media> SeerrClient::movie(const Context& ctx, int64_t tmdb_id) const {
  Media m;
  TRY(api_.send(ctx, call("GET", fmt::format("/movie/{}", tmdb_id), {}, 0), m));
  // The endpoint asked decides the type, so it is set here over whatever the answer held.
  m.media_type = "movie";
  return m;
}

Result<Media> SeerrClient::tv(const Context& ctx, int64_t tmdb_id) const {
  Media m;
  TRY(api_.send(ctx, call("GET", fmt::format("/tv/{}", tmdb_id), {}, 0), m));
  m.media_type = "tv";
  return m;
}

// Everything but "movie" is looked up as a show, an unknown type included.
Result<Media> SeerrClient::lookup(const Context& ctx, std::string_view media_type,
                                  int64_t tmdb_id) const {
  return media_type == "movie" ? movie(ctx, tmdb_id) : tv(ctx, tmdb_id);
}

// People and other kinds are dropped after the page is read, so the result can be shorter than the
// page, or empty.
Result<std::vector<Media>> SeerrClient::search(const Context& ctx, std::string_view query) const {
  MediaPage page;
  TRY(api_.send(ctx, call("GET", "/search", {{"page", "1"}, {"query", std::string(query)}}, 0),
                page));
  std::vector<Media> out;
  for (auto& m : page.results)
    if (m.media_type == "movie" || m.media_type == "tv") out.push_back(std::move(m));
  return out;
}

Result<MediaRequest> SeerrClient::request(const Context& ctx, int64_t user,
                                          std::string_view media_type, int64_t tmdb_id,
                                          const std::vector<int64_t>& seasons) const {
  json::object body{{"mediaType", media_type}, {"mediaId", tmdb_id}, {"is4k", false}};
  // Seasons given for a movie are ignored. For a show the list is sent as it is, even when empty.
  if (media_type == "tv") {
    json::array a;
    for (int64_t s : seasons) a.emplace_back(s);
    body["seasons"] = std::move(a);
  }
  Call c = call("POST", "/request", {}, user, {202});
  c.body = std::move(body);
  // `exchange` hands back the status and the raw body, which `send` doesn't; both are needed below
  // to tell a 202 from other answers.
  const AppClient::Answer answer = TRY(api_.exchange(ctx, c));
  MediaRequest req;
  // The result is kept rather than returned at once, because a body that can't be read may still
  // belong to a 202.
  auto read = api_.decode_answer(c.path, answer.body, req);
  if (read && req.id != 0) return req;
  // Seerr's 202 that made no request is a refusal in its words. Any other
  // answer without a request is not Seerr's API (a proxy's sign-in page):
  // reporting it as "nothing left to request" would tell a person a state
  // that is not true.
  if (answer.status == 202)
    return fail(app_error("Seerr", 202, api_.scrub(message(202, answer.body))));
  if (!read) return fail(std::move(read).error());
  // Here the body was readable but its id is 0, as with "{}".
  return fail(api_.unexpected(c.path, Error::invalid("no request in the answer")));
}

// The id serves twice: it filters the list and names the person the call is made for. One page is
// read, from the newest setting of "added" on, with no further calls.
Result<std::vector<MediaRequest>> SeerrClient::user_requests(const Context& ctx, int64_t user,
                                                             int64_t how_many) const {
  RequestPage page;
  TRY(api_.send(ctx,
                call("GET", "/request",
                     {{"filter", "all"},
                      {"requestedBy", std::to_string(user)},
                      {"skip", "0"},
                      {"sort", "added"},
                      {"take", std::to_string(how_many)}},
                     user),
                page));
  // A member of a local isn't moved by a plain return, so the move avoids a copy of the list.
  return std::move(page.results);
}

Status SeerrClient::delete_request(const Context& ctx, int64_t user, int64_t request_id) const {
  TRY(api_.send(ctx, call("DELETE", fmt::format("/request/{}", request_id), {}, user)));
  return ok();
}

// `media_id` is Seerr's own media id, not the TMDB id. Season and episode are sent even when they
// are 0.
Result<int64_t> SeerrClient::create_issue(const Context& ctx, int64_t user, int64_t media_id,
                                          int64_t issue_type, std::string_view message,
                                          int64_t season, int64_t episode) const {
  Call c = call("POST", "/issue", {}, user);
  c.body = json::object{{"issueType", issue_type},
                        {"message", message},
                        {"mediaId", media_id},
                        {"problemSeason", season},
                        {"problemEpisode", episode}};
  SeerrIssue issue;
  TRY(api_.send(ctx, c, issue));
  return issue.id;
}

Status SeerrClient::delete_media(const Context& ctx, int64_t media_id) const {
  TRY(api_.send(ctx, call("DELETE", fmt::format("/media/{}", media_id), {}, 0)));
  return ok();
}

Status SeerrClient::run_job(const Context& ctx, std::string_view job_id) const {
  // A slash is not a pchar, so "../user" becomes "..%2Fuser" and stays one segment that can't lead
  // to another endpoint.
  std::string segment = boost::urls::encode(job_id, boost::urls::pchars);
  TRY(api_.send(ctx, call("POST", "/settings/jobs/" + segment + "/run", {}, 0)));
  return ok();
}

Result<PublicSettings> SeerrClient::public_settings(const Context& ctx) const {
  PublicSettings out;
  TRY(api_.send(ctx, call("GET", "/settings/public", {}, 0), out));
  return out;
}

Result<RequestCounts> SeerrClient::request_counts(const Context& ctx) const {
  RequestCounts out;
  TRY(api_.send(ctx, call("GET", "/request/count", {}, 0), out));
  return out;
}

}  // namespace vc::apps
