// The records of the live TV setup routes and the viewer's channel list.
// Tuners, channels and inspections are the tuner service's own records
// (livetv/service.h), sent as they are.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/frame/live_tv_programme_records.h"
#include "api/frame/schema.h"
#include "livetv/service.h"

namespace vc::api {

// Holds the shapes in which the live TV routes take their input and give their answers, together
// with the limits on the fields. An Input describes a whole request: its Body, where it has one,
// is the JSON part, and an id comes from the path. The answers are flags and numbers, or lists of
// the tuner service's own types. The rules name members by string, so a renamed member must change
// in its rule and in the BOOST_DESCRIBE_STRUCT line as well.
struct LiveTVCapabilities {
  bool automatic = false;
  bool recording = false;
  bool can_record = false;
  bool setup_complete = false;
  // The capabilities handler sets neither this nor pause_seconds, so these defaults are the
  // numbers a client receives.
  int64_t buffer_seconds = 60;
  int64_t pause_seconds = 300;
  bool enabled = false;
  bool allowed = false;
  bool playback = false;
  bool guide = false;
  bool cast = false;
  // Leaves automatic out of the JSON when it is false. The other flags are written even when
  // false, so a client must read a missing automatic as false.
  static constexpr json::FieldOption json_options[] = {{"automatic", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "automatic",
       .doc = "Automatic quality on shared tuner streams and output generations are available."},
      {.member = "recording", .doc = "Recording is turned on and has an output folder."},
      {.member = "can_record", .doc = "This person may manage household recordings."},
      {.member = "setup_complete", .doc = "A tuner has been added."},
      {.member = "buffer_seconds", .doc = "Always 60."},
      {.member = "pause_seconds", .doc = "Always 300."},
      {.member = "enabled", .doc = "At least one tuner is configured and enabled."},
      {.member = "allowed", .doc = "This account may watch live television."},
      {.member = "playback", .doc = "Live HLS playback is available."},
      {.member = "guide", .doc = "Programme listings are on and at least one channel has them."},
      {.member = "cast", .doc = "This account may cast a channel."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVCapabilities, (),
                      (automatic, recording, can_record, setup_complete, buffer_seconds,
                       pause_seconds, enabled, allowed, playback, guide, cast))

struct LiveTVSettings {
  std::string access;
  std::vector<livetv::Source> sources;
  // Includes the protected channels that the viewer's list leaves out, each with its reason.
  std::vector<livetv::Channel> channels;
  static constexpr FieldRule api_fields[] = {
      {.member = "access",
       .doc = "Who can watch: none, admins or everyone (none when it cannot be read)."},
      {.member = "channels", .doc = "Every channel of every tuner, with why it can't be watched."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSettings, (), (access, sources, channels))

struct LiveTVChannelList {
  // Filled with the viewer's channels only, then given listings, favourites and recording marks in
  // place before it is sent.
  std::vector<livetv::Channel> items;
};
BOOST_DESCRIBE_STRUCT(LiveTVChannelList, (), (items))

struct LiveTVAccessBody {
  std::string access;
  static constexpr FieldRule api_fields[] = {
      {.member = "access", .one_of = "none|admins|everyone", .doc = "Who can watch Live TV."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVAccessBody, (), (access))

struct LiveTVAccessInput {
  LiveTVAccessBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVAccessInput, (), (body))

struct LiveTVSourceBody {
  std::string address;
  std::string name;
  static constexpr FieldRule api_fields[] = {
      {.member = "address",
       .min_length = 1,
       .max_length = 255,
       .doc = "The tuner's LAN IP or host name, HTTP control port 80 only."},
      {.member = "name",
       .optional = true,
       .max_length = 128,
       .doc = "Its name here; the tuner's own when empty."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceBody, (), (address, name))

struct LiveTVSourceInput {
  LiveTVSourceBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceInput, (), (body))

struct LiveTVSourceUpdateBody {
  // Unlike the body for adding a tuner, no field here is marked optional and the name needs at
  // least one character: an update states the whole tuner, so switching it off still means sending
  // its address and name.
  std::string address;
  std::string name;
  bool enabled = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "address", .min_length = 1, .max_length = 255},
      {.member = "name", .min_length = 1, .max_length = 128},
      {.member = "enabled"}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceUpdateBody, (), (address, name, enabled))

struct LiveTVSourceUpdateInput {
  std::string id;
  LiveTVSourceUpdateBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The tuner's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSourceUpdateInput, (), (id, body))

struct LiveTVIdInput {
  // Shared by refreshing and removing a tuner, which treat an unknown id differently: removal
  // counts it as done.
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The tuner's or channel's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVIdInput, (), (id))

struct LiveTVChannelBody {
  // True shows the channel, false hides it and stops its live sessions.
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(LiveTVChannelBody, (), (enabled))

struct LiveTVChannelInput {
  std::string id;
  LiveTVChannelBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The channel's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVChannelInput, (), (id, body))

}  // namespace vc::api
