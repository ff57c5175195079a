// The records of the Plex connection, sign-in, mapping, import and history
// routes. What the service answers is sent as plexsync declares it; here
// are the API's rules of those records (every file that encodes them
// includes this header) and the routes' own inputs and lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "plexsync/service.h"

namespace vc::api {

// The specialisation attaches the API's rules to a record without touching its declaration in
// plexsync. C++ requires it to be declared before anything instantiates the template for that
// type, otherwise files could disagree about the rules. Members are named by text, so a rename in
// plexsync has to be repeated here.
template <>
struct ApiFieldsOf<plexsync::PlexAddress> {
  static constexpr FieldRule api_fields[] = {
      {.member = "local", .doc = "On the server's own network."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexServer> {
  // The addresses are suggestions and no closed list: PlexConnectBody takes the origin as free
  // text.
  static constexpr FieldRule api_fields[] = {
      {.member = "name", .doc = "The server's name in Plex."},
      {.member = "addresses",
       .doc = "Addresses Plex knows for it, relays left out. Another address can be given when "
              "connecting."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexSignIn> {
  // What is filled in depends on the status: auth_url belongs to pending, servers to ready. The id
  // is what a client keeps, first to ask for the status through PlexSignInIdInput and then to
  // connect through PlexConnectBody.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "The sign-in's id (32 hexadecimal digits)."},
      {.member = "status",
       .one_of = "pending|ready",
       .doc = "pending until the admin has signed in on Plex's page."},
      {.member = "auth_url",
       .doc = "Plex's own sign-in page for this attempt, while pending. VellumCast never asks for "
              "a Plex password."},
      {.member = "expires_at", .doc = "When the Plex PIN behind this sign-in expires."},
      {.member = "servers", .doc = "The servers the signed-in Plex account owns, once ready."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexConnection> {
  // The approval is tied to the generation, and the schedule is a separate switch. If an import
  // completes at generation 4 and the links are then changed, the generation rises, the approval
  // no longer covers the current links, and another import is needed before the sync can be turned
  // on. An approved import with the sync off is a normal state.
  static constexpr FieldRule api_fields[] = {
      {.member = "machine_identifier", .doc = "The Plex server's identity."},
      {.member = "name", .doc = "The server's name in Plex."},
      {.member = "origin", .doc = "The address VellumCast reads the server at."},
      {.member = "status",
       .one_of = "connected|needs_reconnect|needs_authorization",
       .doc = "needs_reconnect: sign in to Plex again (Plex withdrew the grant, or the server was "
              "restored from a backup). needs_authorization: the admin who connected it is gone; "
              "another admin connects it again."},
      {.member = "problem", .doc = "Why it can't be used, as a reason code."},
      {.member = "history_capability",
       .one_of = "available|unavailable|unknown",
       .doc = "Whether the server let its owner read play history when connected."},
      {.member = "sync_enabled",
       .doc = "Whether imports run on a schedule. Connecting alone imports nothing; recurring "
              "sync is explicitly enabled."},
      {.member = "has_approved_import",
       .doc = "A completed or partial import approved the current mapping generation, so "
              "recurring checks may be resumed. Independent of run-list pagination."},
      {.member = "generation",
       .doc = "Goes up with every change to the links; send it back when saving them."},
      {.member = "linked_users", .doc = "The number of person links."},
      {.member = "linked_libraries", .doc = "The number of library links."}};
};

// Wrapping the list gives the answer a named items field, so other fields can be added beside it
// without changing its shape.
struct PlexConnectionList {
  std::vector<plexsync::PlexConnection> items;
};
// Boost.Describe learns the members from this line; the empty parentheses say there are no base
// classes. Code that walks the description can't see a member missing from it, so one added to the
// struct must be added here too.
BOOST_DESCRIBE_STRUCT(PlexConnectionList, (), (items))

template <>
struct ApiFieldsOf<plexsync::PlexPerson> {
  // Two different ids stand here: plex_user_id is what a link is made with, history_account_id
  // finds the person in the server's play history and may be absent. Neither the title nor the
  // history id may stand in for the first. A client must also cope with a missing kind.
  static constexpr FieldRule api_fields[] = {
      {.member = "plex_user_id", .doc = "The person's Plex user ID, which links them."},
      {.member = "kind",
       .one_of = "owner|account|managed",
       .doc = "owner; account: signs in to the Plex account service (invited, or a Home member); "
              "managed: a Home profile without such a sign-in. Left out when Plex lists the "
              "person with conflicting kinds."},
      {.member = "title",
       .doc = "Plex's display name, to recognise the person by. Never used to match anyone."},
      {.member = "status",
       .one_of = "ready|needs_profile_authorization|needs_pin|unavailable",
       .doc = "Only ready people can be linked."},
      {.member = "reason", .doc = "Why the person isn't ready, as a reason code."},
      {.member = "history_account_id",
       .doc = "The person's account in the server's own play history; absent when the server "
              "doesn't list them."},
      {.member = "linked_user_id", .doc = "The local account they are linked to."}};
};

struct PlexUserList {
  // People and libraries are read separately, each with a generation, but PlexLinks saves both
  // under one. If people were read at 4 and libraries at 5, the links changed in between, and a
  // save sent with 4 is refused; both lists need reading again.
  int64_t generation = 0;
  std::vector<plexsync::PlexPerson> users;
  // A table need not name every member: users has no rule of its own here, and its entries are
  // described by PlexPerson's table above.
  static constexpr FieldRule api_fields[] = {
      {.member = "generation", .doc = "Send back when saving mappings."}};
};
BOOST_DESCRIBE_STRUCT(PlexUserList, (), (generation, users))

template <>
struct ApiFieldsOf<plexsync::PlexSection> {
  // The two types decide what a section can be linked to: a movie section to a movie library, a
  // show section to a TV library.
  static constexpr FieldRule api_fields[] = {
      {.member = "title", .doc = "The library's name in Plex."},
      {.member = "type", .one_of = "movie|show"},
      {.member = "linked_library_id", .doc = "The local library it is linked to."}};
};

struct PlexLibraryList {
  int64_t generation = 0;
  std::vector<plexsync::PlexSection> libraries;
  static constexpr FieldRule api_fields[] = {
      {.member = "generation", .doc = "Send back when saving mappings."}};
};
BOOST_DESCRIBE_STRUCT(PlexLibraryList, (), (generation, libraries))

// ---- Inputs ----

struct PlexSignInIdInput {
  std::string id;
  // The bound is wider than the 32 digits of a real id and doesn't check its form: a text of 40
  // letters passes this rule and is left for the lookup to turn down.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The sign-in's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexSignInIdInput, (), (id))

struct PlexConnectionIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexConnectionIdInput, (), (id))

struct PlexConnectBody {
  // Ties the connection to a finished sign-in; the machine identifier then says which server is
  // meant and the origin where to reach it.
  std::string sign_in_id;
  std::string machine_identifier;
  std::string origin;
  // The limits concern length alone: an empty text is refused, as is an origin of 513 characters.
  // That the origin has a scheme, a host and a port is told in the doc text and is not a rule of
  // this table.
  static constexpr FieldRule api_fields[] = {
      {.member = "sign_in_id", .min_length = 1, .max_length = 64},
      {.member = "machine_identifier", .min_length = 1, .max_length = 256},
      {.member = "origin",
       .min_length = 1,
       .max_length = 512,
       .doc = "The server's address: HTTP or HTTPS, a host and a port, such as "
              "http://192.168.1.20:32400."}};
};
BOOST_DESCRIBE_STRUCT(PlexConnectBody, (), (sign_in_id, machine_identifier, origin))

struct PlexConnectInput {
  // In these inputs the body member holds what the request sends as its body, while members marked
  // In::Path or In::Query come from the URL. With nothing from the URL, this one needs no table.
  PlexConnectBody body;
};
BOOST_DESCRIBE_STRUCT(PlexConnectInput, (), (body))

template <>
struct ApiFieldsOf<plexsync::PlexUserLink> {
  // The minimum of 1 turns away 0, the usual value of an id that was never set.
  static constexpr FieldRule api_fields[] = {
      {.member = "plex_user_id", .minimum = 1},
      {.member = "user_id", .minimum = 1, .doc = "The local account."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexLibraryLink> {
  // The matching of types can't be expressed as a field rule, since the link holds two bare ids;
  // it takes a look at both libraries.
  static constexpr FieldRule api_fields[] = {
      {.member = "section_id", .minimum = 1},
      {.member = "library_id",
       .minimum = 1,
       .doc = "A local library of the same type: movies to movies, shows to TV."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexLinks> {
  // The generation keeps one admin from overwriting another unseen. Two admins read generation 7;
  // the first saves and it rises; the second still sends 7 and gets 409, so they must read again
  // and decide anew. The limit of 200 holds for each list by itself.
  static constexpr FieldRule api_fields[] = {
      {.member = "generation",
       .doc = "The generation last read; a save made from an older one is refused (409)."},
      {.member = "users", .max_items = 200},
      {.member = "libraries", .max_items = 200}};
};

struct PlexMappingsInput {
  int64_t id = 0;
  plexsync::PlexLinks body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexMappingsInput, (), (id, body))

template <>
struct ApiFieldsOf<plexsync::PlexCounts> {
  // Of these counts, will_mark alone announces a change here; the others explain why an item would
  // be left as it is. A person's own activity outranks Plex, which is why local_kept is kept apart
  // from already_watched.
  static constexpr FieldRule api_fields[] = {
      {.member = "will_mark",
       .doc = "Watched in Plex, matched, and undecided here: an import would mark it watched."},
      {.member = "already_watched", .doc = "Watched in Plex and already watched here."},
      {.member = "local_kept",
       .doc = "Watched in Plex, but the person's own activity here decides it (a play in "
              "progress, a rewatch, an unwatch), or the person excluded it."},
      {.member = "unmatched",
       .doc = "Watched in Plex, with no local item of the same TMDB or IMDb id."},
      {.member = "ambiguous",
       .doc = "Watched in Plex, but the ids conflict, name several local items, or the episode "
              "order or edition can't be trusted."},
      {.member = "unavailable",
       .doc = "Matched, but the local item changed or went while the preview ran."},
      {.member = "not_watched", .doc = "Not watched in Plex: an import changes nothing for it."},
      {.member = "unknown_state", .doc = "Plex didn't say whether it is watched."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexExample> {
  // The category texts are the count names in camel case, willMark for will_mark. Six of the eight
  // counts have examples; not_watched and unknown_state have none. A category added to the counts
  // needs its text here as well.
  static constexpr FieldRule api_fields[] = {
      {.member = "category",
       .one_of = "willMark|alreadyWatched|localKept|unmatched|ambiguous|unavailable"},
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "item_id",
       .doc = "The local movie or episode; not given for unmatched and ambiguous items."},
      {.member = "reason",
       .doc = "Why it is unmatched or ambiguous, as a reason code, or \"excluded\"."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexPreviewUser> {
  // Five examples in each of six categories make at most 30 per person, so the counts and not the
  // examples tell the size of an import. With status incomplete the counts are too low by whatever
  // the unread libraries hold.
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "owner|account|managed"},
      {.member = "user_id", .doc = "The local account the marks would go to."},
      {.member = "status",
       .one_of = "complete|incomplete|failed",
       .doc = "incomplete: some libraries couldn't be read, and are left out of the counts."},
      {.member = "skipped_sections",
       .doc = "Linked libraries left out: not visible to this person, or changed in Plex since "
              "linking."},
      {.member = "examples", .doc = "At most five per category."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexPreview> {
  // A preview describes one generation of the mappings. Made at 4 and looked at after the links
  // changed, it is stale, and its counts no longer say what an import would do. Its id is what
  // PlexRunStartBody asks for, so a preview comes before each import started that way.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "The preview's id (32 hexadecimal digits)."},
      {.member = "status",
       .one_of = "running|complete|failed|stale",
       .doc = "stale: the mappings changed since; start another."},
      {.member = "reason", .doc = "Why it failed, as a reason code."},
      {.member = "generation", .doc = "The mappings' generation it was made from."},
      {.member = "users", .doc = "One per linked person, once complete."},
      {.member = "unlinked",
       .doc = "The people on the server who are not linked, with why not; nothing of theirs is "
              "read."},
      {.member = "history",
       .one_of = "not_read",
       .doc = "Play history is not read by previews; only current watched marks are."}};
};

struct PlexPreviewIdInput {
  int64_t id = 0;
  std::string preview_id;
  // The preview is named together with its connection, so both must be known to read it.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."},
      {.member = "preview_id", .in = In::Path, .max_length = 64, .doc = "The preview's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexPreviewIdInput, (), (id, preview_id))

template <>
struct ApiFieldsOf<plexsync::PlexHistoryCoverage> {
  // The window leaves out its start and includes its end. With from at 10:00 and through at 11:00,
  // a play at exactly 10:00 is outside and one at 11:00 inside, so a following window that starts
  // at 11:00 neither repeats nor misses a play. Both are texts in the database's form, not the
  // API's usual times.
  static constexpr FieldRule api_fields[] = {
      {.member = "from", .doc = "Database time text: plays after it were read."},
      {.member = "through", .doc = "Database time text: plays up to it were read."},
      {.member = "complete",
       .doc = "The fixed window was fully read; false means bounded backfill continues in a "
              "later run."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexRun> {
  // status and history must be read separately: a run can be complete for the watched marks while
  // history is unavailable. The phase has no fixed set of values, unlike the status, so a client
  // should show or ignore a phase it doesn't know and base decisions on the status.
  static constexpr FieldRule api_fields[] = {
      {.member = "generation", .doc = "The link generation the run imports for."},
      {.member = "status", .one_of = "queued|running|complete|partial|failed|cancelled"},
      {.member = "phase",
       .doc = "The run's current step (for example queued, waiting, reading, finished)."},
      {.member = "reason", .doc = "Why it failed, was cancelled or waits, as a reason code."},
      {.member = "started_at", .doc = "Database time text."},
      {.member = "history",
       .one_of = "complete|unavailable|partial|not_read|disabled",
       .doc = "History is independent of watched marks."}};
};

template <>
struct ApiFieldsOf<plexsync::PlexRunPage> {
  // active is given beside the page because a retried run keeps its old id. If the page holds runs
  // 90 to 61 and run 12 is retried, it isn't among the items, and active is where a client finds
  // it.
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "Newest first."},
      {.member = "next", .doc = "Pass as before for the next page."},
      {.member = "active",
       .doc = "The active import, even when its original run ID is older than this page after a "
              "retry."}};
};

struct PlexRunStartBody {
  std::string preview_id;
  bool enable_sync = false;
  // Leaving enable_sync out is allowed and keeps the default false, so an import doesn't start the
  // recurring sync unless asked. preview_id has no such option and must be sent.
  static constexpr json::FieldOption json_options[] = {{"enable_sync", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "preview_id", .min_length = 1, .max_length = 64},
      {.member = "enable_sync",
       .doc = "Turn the 15-minute sync on once this import is complete or partial."}};
};
BOOST_DESCRIBE_STRUCT(PlexRunStartBody, (), (preview_id, enable_sync))

struct PlexRunStartInput {
  int64_t id = 0;
  PlexRunStartBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexRunStartInput, (), (id, body))

struct PlexRunListInput {
  int64_t id = 0;
  // The cursor is an id and is itself left out: 61 asks for run 60 and older. New runs get in at
  // the top without shifting the pages below, as they would with an offset.
  int64_t before = 0;
  // An odd limit falls back to the default and isn't cut to the nearest bound: 100 stays 100, but
  // 101 and 0 both count as 30. The table therefore sets no range for it, which would refuse such
  // requests, while a negative before is refused by its minimum.
  int64_t limit = 30;
  static constexpr json::FieldOption json_options[] = {{"before", json::kNotRequired},
                                                       {"limit", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."},
      {.member = "before", .in = In::Query, .minimum = 0, .doc = "Runs below this id; 0: all."},
      {.member = "limit", .in = In::Query, .doc = "1 to 100; other values count as 30."}};
};
BOOST_DESCRIBE_STRUCT(PlexRunListInput, (), (id, before, limit))

struct PlexRunIdInput {
  int64_t id = 0;
  int64_t run_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."},
      {.member = "run_id", .in = In::Path, .doc = "The run's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexRunIdInput, (), (id, run_id))

struct PlexSyncUpdate {
  // Neither field is marked as optional, so a request that forgets enabled isn't taken as
  // switching the sync off.
  int64_t generation = 0;
  bool enabled = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "generation", .doc = "The connection's current generation."},
      {.member = "enabled", .doc = "On needs a complete or partial import of this generation."}};
};
BOOST_DESCRIBE_STRUCT(PlexSyncUpdate, (), (generation, enabled))

struct PlexSyncInput {
  int64_t id = 0;
  PlexSyncUpdate body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexSyncInput, (), (id, body))

template <>
struct ApiFieldsOf<plexsync::PlexExclusion> {
  // The display fields are accepted on a save so that a client can send back the entries it read
  // without stripping them. What identifies an exclusion is the person, the item type and the item
  // id together; a movie and an episode may share a number.
  static constexpr FieldRule api_fields[] = {
      {.member = "user_id", .minimum = 1},
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "item_id", .minimum = 1},
      {.member = "title", .doc = "For display; ignored when saving."},
      {.member = "show", .doc = "For display; ignored when saving."},
      {.member = "user_name", .doc = "For display; ignored when saving."}};
};

struct PlexExclusions {
  int64_t generation = 0;
  std::vector<plexsync::PlexExclusion> items;
  // The bound is far above the 200 of the links, since exclusions are made per person and item.
  // There is no lower bound, so an empty list is valid.
  static constexpr FieldRule api_fields[] = {
      {.member = "generation",
       .doc = "The connection's generation; a save from an older one is refused (409)."},
      {.member = "items", .max_items = 10000}};
};
BOOST_DESCRIBE_STRUCT(PlexExclusions, (), (generation, items))

struct PlexExclusionsInput {
  int64_t id = 0;
  PlexExclusions body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexExclusionsInput, (), (id, body))

struct PlexGeneration {
  // A body of its own for the one number, so the generation is sent like in the other changes and
  // not in the URL.
  int64_t generation = 0;
};
BOOST_DESCRIBE_STRUCT(PlexGeneration, (), (generation))

struct PlexRebaselineInput {
  int64_t id = 0;
  PlexGeneration body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexRebaselineInput, (), (id, body))

template <>
struct ApiFieldsOf<plexsync::PlexUndoPreview> {
  // Only the first count is what an undo would change. If a run marked 10 items and the person has
  // since changed 3 of them, will_undo is 7 and local_kept is 3.
  static constexpr FieldRule api_fields[] = {
      {.member = "will_undo", .doc = "Marks still exactly as the import left them."},
      {.member = "local_kept",
       .doc = "Marks the run made that the person has changed since; they stay."}};
};

struct PlexUndoBody {
  // An undo must name the preview it was decided on, so the preview has to be fetched first; an
  // empty id is refused by the table.
  std::string preview_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "preview_id", .min_length = 1, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(PlexUndoBody, (), (preview_id))

struct PlexUndoInput {
  // The URL names the connection and the run, the body the preview.
  int64_t id = 0;
  int64_t run_id = 0;
  PlexUndoBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The connection's id."},
      {.member = "run_id", .in = In::Path, .doc = "The run's id."}};
};
BOOST_DESCRIBE_STRUCT(PlexUndoInput, (), (id, run_id, body))

// ---- Imported Plex history ----

template <>
struct ApiFieldsOf<plexsync::PlexHistoryItem> {
  // item_id can be missing, so a client can't count on a local page to link to. The item type says
  // whether the id is a movie's or an episode's.
  static constexpr FieldRule api_fields[] = {
      {.member = "item_type", .one_of = "movie|episode"},
      {.member = "item_id", .doc = "The local item when known."},
      {.member = "viewed_at", .doc = "Database time text."},
      {.member = "imported_at", .doc = "Database time text."},
      {.member = "source", .one_of = "plex"}};
};

template <>
struct ApiFieldsOf<plexsync::PlexHistoryList> {
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "Newest first."},
      {.member = "next", .doc = "The id to pass as before for the next page."}};
};

// The three history inputs share this text, so the rule for user_id reads alike in each. It must
// be a compile-time constant, as the tables that use it are constexpr; inline gives all files
// including the header the same object.
inline constexpr std::string_view kPlexHistoryUserDoc =
    "Omit for your own history; another account requires an admin on an allowed admin network.";

struct PlexHistoryListInput {
  // The default 0 is what plex_history_user takes to mean the caller, so it has to stay 0 or
  // another value below 1.
  int64_t user_id = 0;
  // Values out of range count as the default and not as the nearest bound: 200 stays 200, 201
  // becomes 50.
  int64_t limit = 50;
  int64_t before = 0;
  // With all three optional, a bare GET asks for the caller's newest 50 viewings.
  static constexpr json::FieldOption json_options[] = {{"user_id", json::kNotRequired},
                                                       {"limit", json::kNotRequired},
                                                       {"before", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "user_id", .in = In::Query, .doc = kPlexHistoryUserDoc},
      {.member = "limit", .in = In::Query, .doc = "1 to 200; other values count as 50."},
      {.member = "before",
       .in = In::Query,
       .minimum = 0,
       .doc = "Viewings below this id; 0: from the newest."}};
};
BOOST_DESCRIBE_STRUCT(PlexHistoryListInput, (), (user_id, limit, before))

struct PlexHistoryDeleteInput {
  // The viewing's id isn't optional; a request without it matches the clearing route's path
  // instead.
  int64_t history_id = 0;
  int64_t user_id = 0;
  static constexpr json::FieldOption json_options[] = {{"user_id", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "history_id", .in = In::Path, .doc = "The imported viewing's id."},
      {.member = "user_id", .in = In::Query, .doc = kPlexHistoryUserDoc}};
};
BOOST_DESCRIBE_STRUCT(PlexHistoryDeleteInput, (), (history_id, user_id))

struct PlexHistoryClearInput {
  // With no viewing named, the person is the whole scope of the request, and omitting user_id
  // selects the caller.
  int64_t user_id = 0;
  static constexpr json::FieldOption json_options[] = {{"user_id", json::kNotRequired}};
  static constexpr FieldRule api_fields[] = {
      {.member = "user_id", .in = In::Query, .doc = kPlexHistoryUserDoc}};
};
BOOST_DESCRIBE_STRUCT(PlexHistoryClearInput, (), (user_id))

}  // namespace vc::api
