// The server-sent-events route: the event bus as one person's stream,
// filtered by audience and admin rights, ended as soon as the person's
// sign-in no longer holds, the client leaves, a write fails or the stream's
// queue overflows (the client reconnects and catches up).
#pragma once

#include <string>
#include <string_view>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/operation.h"

namespace vc::events {
struct Event;
}

namespace vc::api {

// What the event stream uses.
struct EventsDeps {
  events::Bus* bus = nullptr;         // absent (document-only frame): the stream ends at once
  std::shared_ptr<SignIn> auth;       // never null
  Always<const netguard::Guard> net;  // admin events need an allowed client
  Clock& clock = system_clock();
};

struct EventStreamOptions {
  Duration keepalive = std::chrono::seconds(15);
  Duration write_deadline = std::chrono::seconds(5);
};

// Topics only admins receive.
bool admin_only_topic(std::string_view topic);
// The audience test and the admin-only topics, for a person on a request.
bool event_visible(const events::Event& ev, const SessionUser& user, bool admin_allowed);
// The wire name of an event ("" for a type without one).
std::string_view event_name(std::string_view topic);

// Serves one stream until it ends.
Status serve_events(Call& call, ResponseWriter& w, const EventsDeps& deps,
                    const EventStreamOptions& options = {});

}  // namespace vc::api
