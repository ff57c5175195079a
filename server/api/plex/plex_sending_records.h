// The records of the routes that send watched marks back to Plex: the
// admin's view and switches per connection, Send again, and each person's
// own sending. The service's records are sent as plexsync declares them,
// with the API's rules given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "plexsync/sending.h"

namespace vc::api {

// Describes the sending records to the API layer, giving each field its documentation, allowed
// values and limits. Records owned by plexsync get their rules from outside, through
// specialisations of ApiFieldsOf, so the service needn't know about the API; records that exist
// only for the routes carry their rules themselves and list their members for Boost.Describe. The
// records follow two paths: switches and Send again act on marks directly, while a check is
// started, polled by its id and then used up by Send. Generations tie a change or a check to the
// links it was based on. Nothing here runs; a rule must be kept in step with the struct it names.
template <>
struct ApiFieldsOf<plexsync::PlexSendCounts> {
  // Each field counts one outcome, and the names are the same seven that PlexSendExample allows
  // for its outcome. A new outcome has to be added in both places.
  static constexpr FieldRule api_fields[] = {
      {.member = "sent", .doc = "Marked played on Plex."},
      {.member = "already_watched",
       .doc = "Marked watched here when Plex already showed it watched: nothing to change."},
      {.member = "not_on_plex", .doc = "No item in a linked Plex library matches it."},
      {.member = "needs_closer_match",
       .doc = "Only Plex editions, or items the import wouldn't trust (conflicting IDs, several "
              "matches, another episode order), match it."},
      {.member = "no_access",
       .doc = "The matching Plex library isn't one this person can see in Plex."},
      {.member = "couldnt_send",
       .doc = "Plex couldn't be reached, or refused the person, for 7 days. Send again tries them "
              "again."},
      {.member = "dropped",
       .doc = "Not sent: sending was turned off, the person unlinked, or the item unwatched or "
              "changed here before it went."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendExample> {
  // The outcome values are spelled with underscores, unlike the categories of a check's examples
  // further down.
  static constexpr FieldRule api_fields[] = {
      {.member = "outcome",
       .one_of = "sent|already_watched|not_on_plex|needs_closer_match|no_access|couldnt_send|"
                 "dropped"},
      {.member = "kind",
       .one_of = "play|mark",
       .doc = "play: a play here reached the end, sent even when Plex showed it watched. mark: "
              "marked watched here."},
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "title", .doc = "The movie's or episode's title here; empty when it is gone."},
      {.member = "show", .doc = "The episode's show; empty for a movie."},
      {.member = "at", .doc = "When it was sent or settled."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendingPerson> {
  // Two switches decide whether marks go out: sending is enabled and not turned_off. With enabled
  // true and turned_off true, sending is false, so an admin can't override a person's refusal.
  // status is separate from both and tells how the last try went, so someone can be sending and
  // still have marks waiting.
  static constexpr FieldRule api_fields[] = {
      {.member = "user_id", .doc = "The local account."},
      {.member = "kind", .one_of = "owner|account|managed"},
      {.member = "enabled", .doc = "The admin's switch, off until an admin turns it on."},
      {.member = "turned_off",
       .doc = "The person turned sending off for themselves, which wins over enabled."},
      {.member = "sending", .doc = "Enabled and not turned off: marks made here are sent."},
      {.member = "status",
       .one_of = "ready|on_hold|needs_pin|access_refused|retrying",
       .doc = "As of the last try. on_hold: the connection needs reconnecting, and marks wait. "
              "needs_pin: a Home profile with a PIN now; access_refused: Plex refused the "
              "person's credential; retrying: Plex couldn't be reached. Their marks wait, and "
              "count as Couldn't send after 7 days."},
      {.member = "waiting", .doc = "Marks queued and not sent yet."},
      {.member = "retryable", .doc = "Marks that couldn't be sent that Send again would queue."},
      {.member = "last_week", .doc = "What happened to marks in the last 7 days."},
      {.member = "total", .doc = "What happened to marks since the connection was made."},
      {.member = "examples", .doc = "The last 7 days, latest first: up to three of each outcome."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSending> {
  // The status here belongs to the whole connection and holds back everyone's marks, whereas a
  // person's status concerns that person. The generation has to be kept by the client, since
  // PlexSendingUpdate asks for it.
  static constexpr FieldRule api_fields[] = {
      {.member = "generation", .doc = "The links' generation; send it back when switching."},
      {.member = "status",
       .one_of = "connected|needs_reconnect|needs_authorization",
       .doc = "The connection's. Anything but connected holds every send: marks wait, and count "
              "as Couldn't send after 7 days."},
      {.member = "waiting", .doc = "Marks waiting, everyone's together."},
      {.member = "people", .doc = "Everyone linked, in Plex user order."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendingSwitch> {
  // The minimum turns away 0 and negative ids before they are looked up. Whether a positive id is
  // linked on this connection can't be told from a rule.
  static constexpr FieldRule api_fields[] = {
      {.member = "user_id", .minimum = 1, .doc = "A local account linked on this connection."},
      {.member = "enabled",
       .doc = "Turning it off drops the person's waiting marks. Nothing already on Plex is taken "
              "back."}};
};

// The change an admin sends for several people at once. The generation guards against overwriting
// unseen changes: if it was read as 4 and the links have since moved to 5, the change is refused
// and the client has to read again.
struct PlexSendingUpdate {
  int64_t generation = 0;
  std::vector<plexsync::PlexSendingSwitch> people;
  static constexpr FieldRule api_fields[] = {
      {.member = "generation",
       .doc = "The generation last read; a change made from an older one is refused (409)."},
      {.member = "people", .max_items = 200, .doc = "1 to 200 switches."}};
};
// Boost.Describe sees only the members listed here; the empty pair of brackets says there are no
// base classes. A field added to the struct must be added to this list too, or code that walks the
// members will pass over it.
BOOST_DESCRIBE_STRUCT(PlexSendingUpdate, (), (generation, people))

struct PlexSendingUpdateInput {
  // The id comes from the path and the rest from the JSON body. Keeping the body as a record of
  // its own stops the path's id from becoming a field that clients could also send in the JSON.
  int64_t id = 0;
  PlexSendingUpdate body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexSendingUpdateInput, (), (id, body))

struct PlexSendRetry {
  // An empty list means everyone, not nobody. A client that filters its selection down to nothing
  // must not send the result, or it would retry every person on the connection.
  std::vector<int64_t> user_ids;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_ids",
       .max_items = 200,
       .doc = "The people whose marks to send again; empty for everyone."}};
};
BOOST_DESCRIBE_STRUCT(PlexSendRetry, (), (user_ids))

struct PlexSendRetryInput {
  int64_t id = 0;
  PlexSendRetry body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexSendRetryInput, (), (id, body))

struct PlexSendQueued {
  int64_t queued = 0;
};
BOOST_DESCRIBE_STRUCT(PlexSendQueued, (), (queued))

template <>
struct ApiFieldsOf<plexsync::MyPlexSending> {
  // The three flags build on each other: sending is available and on. Someone never linked has
  // available false but on true, since on holds only their own choice, and so sending is false. A
  // client should look at available first, as the server and admin names are empty without it.
  static constexpr FieldRule api_fields[] = {
      {.member = "available",
       .doc = "Linked to a Plex person with the admin's switch on. Otherwise there is nothing to "
              "show."},
      {.member = "on",
       .doc = "The person's own switch: on unless they turned it off. Kept when they are "
              "unlinked and linked again."},
      {.member = "sending", .doc = "Available and on: marks made here are sent."},
      {.member = "server",
       .doc = "The name of the Plex server their marks go to; with several, the first linked. "
              "Empty when not available."},
      {.member = "turned_on_by",
       .doc = "The name of the admin whose switch turned sending on for them, on that server. "
              "Empty when not available, or when that account is gone."},
      {.member = "status",
       .doc = "As PlexSendingPerson's, as of the last try: on_hold, the Plex connection needs an "
              "admin to reconnect it; needs_pin, their Home profile has a PIN now; "
              "access_refused, Plex refused their access; retrying, Plex couldn't be reached. "
              "Linked to several Plex servers, the one that needs most doing."},
      {.member = "waiting", .doc = "Marks queued and not sent yet."},
      {.member = "last_week", .doc = "What happened to their marks in the last 7 days."},
      {.member = "recent", .doc = "The last 7 days, latest first, at most 10."}};
};

struct MyPlexSendingUpdate {
  // Starts as true to agree with the rule that a person's sending is on unless they turned it off.
  bool on = true;
  static constexpr FieldRule api_fields[] = {
      {.member = "on",
       .doc = "Turning it off drops their waiting marks; nothing already on Plex is taken "
              "back."}};
};
BOOST_DESCRIBE_STRUCT(MyPlexSendingUpdate, (), (on))

struct MyPlexSendingUpdateInput {
  // There is no user id or connection id here, so the request can't name another person or choose
  // a single server.
  MyPlexSendingUpdate body;
};
BOOST_DESCRIBE_STRUCT(MyPlexSendingUpdateInput, (), (body))

struct PlexSendCheckStart {
  // As with Send again, an empty list takes in everybody, but here that covers only the linked
  // people who have sending on.
  std::vector<int64_t> user_ids;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_ids",
       .max_items = 200,
       .doc = "Linked people with sending on; empty for all of them."}};
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckStart, (), (user_ids))

struct PlexSendCheckStartInput {
  int64_t id = 0;
  PlexSendCheckStart body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckStartInput, (), (id, body))

struct PlexSendCheckIdInput {
  int64_t id = 0;
  // The limit only bounds the length. Ids are 32 digits long, so a string of 40 characters passes
  // this rule and must still be looked up and not found.
  std::string check_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."},
      {.member = "check_id", .in = In::Path, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(PlexSendCheckIdInput, (), (id, check_id))

template <>
struct ApiFieldsOf<plexsync::PlexSendCheckCounts> {
  // Only will_send leads to anything being sent; the other five explain why a mark stays here.
  // Marks that came from Plex are counted apart so that an import isn't echoed back to where it
  // came from.
  static constexpr FieldRule api_fields[] = {
      {.member = "will_send",
       .doc = "Marked watched here, matched on Plex and unwatched there: Send marks them "
              "played."},
      {.member = "already_watched", .doc = "Plex shows them watched already."},
      {.member = "not_on_plex", .doc = "No item in a linked Plex library matches them."},
      {.member = "needs_closer_match",
       .doc = "Only Plex editions, or items the import wouldn't trust, match them."},
      {.member = "no_access",
       .doc = "The matching Plex library isn't one this person can see in Plex."},
      {.member = "from_plex", .doc = "Marks the Plex import brought here: never sent back."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendCheckExample> {
  // The categories are the count names of PlexSendCheckCounts in camel case: will_send there is
  // willSend here. They have to match the text the service puts in the record, so the underscore
  // spelling used for outcomes won't do.
  static constexpr FieldRule api_fields[] = {
      {.member = "category",
       .one_of = "willSend|alreadyWatched|notOnPlex|needsCloserMatch|noAccess|fromPlex"},
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "show", .doc = "The episode's show; empty for a movie."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendCheckPerson> {
  // With incomplete, the counts cover only the libraries that could be read, so a low number
  // doesn't mean that little is left to send. The status is per person: one may fail while another
  // is complete.
  static constexpr FieldRule api_fields[] = {
      {.member = "status",
       .one_of = "complete|incomplete|failed",
       .doc = "incomplete: some linked libraries couldn't be read, and their marks are left out. "
              "failed: nothing could be read for this person."},
      {.member = "reason", .doc = "Why it isn't complete, as a reason code; empty when it is."},
      {.member = "examples", .doc = "Up to five of each category."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSendCheck> {
  // A check starts as running and ends as complete or failed. A complete one can become sent, or
  // stale when the links or switches change: made from generation 3, it no longer holds once they
  // stand at 4. Expiry is a separate limit, and the moment given in expires_at already counts as
  // too late. people is filled only on completion, so an empty list while running doesn't mean
  // that nobody is checked.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "32 hexadecimal digits."},
      {.member = "status",
       .one_of = "running|complete|failed|stale|sent",
       .doc = "stale: the links or the switches changed since; start another. sent: Send used "
              "it."},
      {.member = "reason", .doc = "Why it failed, as a reason code."},
      {.member = "generation", .doc = "The links' generation it was made from."},
      {.member = "expires_at", .doc = "Send refuses it from then on."},
      {.member = "people", .doc = "One per person checked, once complete."}};
};

}  // namespace vc::api
