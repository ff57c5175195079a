/*
 * Turns events from the bus into server-sent-event frames for one person, and registers the route
 * that does so. serve_events takes the person and token from the request, subscribes with a
 * filter, sends a ping, then alternates between the queue and the keep-alive timer. Publishers'
 * threads run only the filter; the frames are written on the thread that called serve_events. The
 * person's rights are fixed at the start, so session_holds ends the stream when they change and a
 * new connection picks up the new ones.
 */
#include "api/frame/event_stream.h"

#include "api/frame/registrars.h"
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

// The wire names of the event payloads.
constexpr std::string_view kEventNames[] = {
    "ping",
    "scan.started",
    "scan.progress",
    "scan.finished",
    "scan.failed",
    "library.changed",
    "match.started",
    "match.progress",
    "match.finished",
    "activity.started",
    "activity.updated",
    "activity.stopped",
    "watch.changed",
    "plex.changed",
    "plex.history.changed",
    "plex.sending.changed",
    "requests.changed",
    "problems.changed",
    "trickplay.ready",
    "live.favourites.changed",
    "live.reminders.changed",
    "live.recordings.changed",
    "rows.changed",
    "lists.changed",
    "follows.changed",
    "ratings.changed",
    "ai.changed",
    "match.run.changed",
    "recap.changed",
    "tonight.changed",
};

// False when the session is gone, belongs to another person or has a changed admin flag. An error
// other than kNotSignedIn counts as still holding, so a passing failure of the check does not cut
// off the stream.
bool session_holds(const EventsDeps& d, const Context& ctx, const std::string& token,
                   const SessionUser& started) {
  auto u = d.auth->validate_session(ctx, token);
  if (!u) return !u.error().is(kNotSignedIn);
  return u->id == started.id && u->admin == started.admin;
}

Status send(ResponseWriter& w, std::string_view frame) {
  TRY(w.write(frame));
  return w.flush();
}

// Builds the whole frame before one write and one flush. JSON escapes line breaks inside strings,
// so the payload stays on its single data line, and the blank line ends the message. A null
// payload is sent as {}, so a client can always parse an object or value.
Status send_event(ResponseWriter& w, std::string_view topic, const json::value& data) {
  std::string_view name = event_name(topic);
  std::string frame;
  if (name.empty()) {
    log::error("event stream: event type has no name", {{"type", std::string(topic)}});
  } else {
    frame = "event: " + std::string(name) + "\n";
  }
  frame += "data: " + json::serialize(data.is_null() ? json::value(json::object()) : data) + "\n\n";
  return send(w, frame);
}

}  // namespace

bool admin_only_topic(std::string_view t) {
  return t == "scan.progress" || t == "match.progress" || t == "match.run.changed";
}

// The result points into the static table, not into the argument, so it stays valid after the
// topic string is gone.
std::string_view event_name(std::string_view topic) {
  for (auto n : kEventNames)
    if (n == topic) return n;
  return {};
}

// An admin also sees events addressed to others, unless they are private or the client is not
// allowed and the event is not marked anywhere. For admin 1, an event to person 7 with both flags
// false passes only when admin_allowed is true. Being the addressee does not open an admin-only
// topic to a non-admin.
bool event_visible(const events::Event& ev, const SessionUser& u, bool admin_allowed) {
  bool audience = !ev.to || ev.to->user_id == u.id ||
                  (u.admin && !ev.to->private_ && (admin_allowed || ev.to->anywhere));
  if (!audience) return false;
  return u.admin || !admin_only_topic(ev.type);
}

Status serve_events(Call& call, ResponseWriter& w, const EventsDeps& d,
                    const EventStreamOptions& opt) {
  const Context& ctx = call.ctx();
  if (!d.bus) return ok();
  std::optional<SessionUser> user = d.auth->user_from(ctx);
  if (!user) return fail(problem(401, "sign in required"));
  std::string token = d.auth->token_from(ctx);
  SessionUser person = *user;
  auto guard = d.net;
  // The filter runs on publishers' threads: it reads only fixed facts and
  // the guard's atomic switch.
  auto admin_allowed = [guard, ctx]() { return guard->allowed(ctx); };
  // A session event gets into the queue only for the person it is addressed to; it wakes the loop
  // to check the sign-in and is not sent on.
  events::Subscription sub = d.bus->stream([person, admin_allowed](const events::Event& ev) {
    return ev.type == events::kAuthSessions ? ev.to && ev.to->user_id == person.id
                                            : event_visible(ev, person, admin_allowed());
  });

  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.set_write_deadline(opt.write_deadline);
  w.write_header(200);
  json::object ping;
  ping.emplace("time", format_rfc3339(d.clock.now().local()));
  // The ping follows the subscription, so an event published after the client sees it is already
  // being collected.
  if (!send_event(w, "ping", ping)) return ok();

  auto next_tick = std::chrono::steady_clock::now() + opt.keepalive;
  while (!ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    // The timer is checked before the queue, so a steady flow of events cannot put off the session
    // check. It also keeps the wait passed to next above zero.
    if (now >= next_tick) {
      if (!session_holds(d, ctx, token, person)) return ok();
      if (!send(w, ": keep-alive\n\n")) return ok();
      next_tick = now + opt.keepalive;
      continue;
    }
    std::optional<events::Event> ev = sub.next(ctx, next_tick - now);
    if (!ev) {
      if (sub.ended()) return ok();  // the bus cut this stream off
      continue;
    }
    if (ev->type == events::kAuthSessions) {
      if (!session_holds(d, ctx, token, person)) return ok();
      continue;
    }
    // The filter ran when the event was published; the guard's switch may have changed while it
    // was queued.
    if (!event_visible(*ev, person, admin_allowed())) continue;
    if (!send_event(w, ev->type, ev->payload())) return ok();
  }
  return ok();
}

// The schema is built from the innermost object outwards, each one moved into its parent. The
// handler keeps its own copy of the dependencies, which shares ownership of the sign-in but holds
// the bus as a plain pointer, so the bus must outlive the route.
void register_events(Api& api, const EventsDeps& d) {
  // Each message: an event name and one line of JSON data.
  json::array names;
  for (std::string_view n : kEventNames) names.push_back(json::value(n));
  json::object event_prop;
  event_prop.emplace("type", "string");
  event_prop.emplace("enum", std::move(names));
  json::object data_prop;
  data_prop.emplace("type", "object");
  data_prop.emplace("description", "The payload of the event, as its publisher defines it");
  json::object props;
  props.emplace("event", std::move(event_prop));
  props.emplace("data", std::move(data_prop));
  json::object message;
  message.emplace("type", "object");
  message.emplace("properties", std::move(props));
  json::object schema;
  schema.emplace("type", "array");
  schema.emplace("description",
                 "A stream of messages, each written as an \"event:\" line and a \"data:\" line");
  schema.emplace("items", std::move(message));
  json::object media;
  media.emplace("schema", std::move(schema));
  json::object content;
  content.emplace("text/event-stream", std::move(media));
  json::object response;
  response.emplace("description", "A stream of server-sent events");
  response.emplace("content", std::move(content));
  api.raw<NoInput>(
      {.method = "GET",
       .path = "/api/events",
       .id = "events",
       .summary = "Live server events (SSE)",
       .description = "Sends a \"ping\" once on connect, when subscribed, and a comment line every "
                      "15 seconds after that.",
       .tags = {"system"},
       .streamed = true,
       .errors = {401}},
      std::move(response),
      [d](Call& call, const NoInput&, ResponseWriter& w) { return serve_events(call, w, d); });
}

}  // namespace vc::api
