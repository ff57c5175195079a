// GET /api/playback/local: what the tray on this machine polls to know that
// its server is up, whether it still needs setting up and what is streaming.
#include <algorithm>

#include "activity/tracker.h"
#include "api/frame/deps.h"
#include "api/frame/operation.h"
#include "api/frame/share_records.h"
#include "api/playback/playback_routes.h"
#include "auth/service.h"
#include "db/queries.h"
#include "netguard/guard.h"
#include "netguard/relayed.h"
#include "playback/decision/records.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playstart/local_status.h"

namespace vc::api {
namespace {

// Declared ahead because the key-case overloads below name both types. Each overload takes a
// pointer it never reads, so the argument's type alone picks it.
struct LocalSession;
struct LocalStatus;
constexpr json::KeyCase json_key_case(const LocalSession*) {
  return json::KeyCase::LowerCamel;
}
// Lower camel case turns setup_required into setupRequired in the body.
constexpr json::KeyCase json_key_case(const LocalStatus*) {
  return json::KeyCase::LowerCamel;
}

struct LocalSession {
  std::string id;
  int64_t file_id = 0;
  std::string mode;
  int64_t start_ms = 0;
  std::string encoder;
  Time started;
  bool download = false;
  static constexpr json::FieldOption json_options[] = {{"download", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LocalSession, (), (id, file_id, mode, start_ms, encoder, started, download))

struct LocalStatus {
  std::string version;
  bool setup_required = false;
  bool setup_incomplete = false;
  std::vector<LocalSession> sessions;
  std::vector<playstart::LocalPlay> plays;
  std::string account;
  std::vector<LocalFolder> unreadable_folders;
  // Both keys vanish from the body while empty, whereas empty sessions and plays still appear as
  // [].
  static constexpr json::FieldOption json_options[] = {{"account", json::kOmitEmpty},
                                                       {"unreadable_folders", json::kOmitEmpty}};
};
// Keys come out in this order, and a test compares the whole body literally, so moving a member
// changes the answer.
BOOST_DESCRIBE_STRUCT(LocalStatus, (),
                      (version, setup_required, setup_incomplete, sessions, plays, account,
                       unreadable_folders))

// Only a client on this machine that reached the server itself: the
// connection's own peer is loopback and no proxy, trusted or not, relayed
// the request (a trusted proxy on this machine may speak for anyone).
bool local_client(const Request& req) {
  // Without facts from the guard in the request context, found is false and the request is
  // refused, even from a loopback peer.
  auto [info, found] = netguard::from(req.context());
  if (!found || info.proxied || netguard::relayed(req)) return false;
  // Judged from the connection's own address, not from info, so a forwarded address can't stand in
  // for it.
  const netguard::Info peer{.ip = netguard::parse_hop(req.remote_addr())};
  return peer.loopback();
}

std::vector<LocalSession> sessions_of(const playback::Transcoder& manager) {
  std::vector<LocalSession> out;
  auto sessions = manager.sessions();
  // Oldest first; sessions with equal start times keep the manager's order.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a->started < b->started; });
  out.reserve(sessions.size());
  for (const auto& s : sessions)
    out.push_back({.id = s->id,
                   .file_id = s->file_id,
                   .mode = std::string(playback::mode_text(s->mode)),
                   .start_ms = s->start_ms,
                   .encoder = s->encoder,
                   .started = s->started,
                   .download = s->download});
  return out;
}

// Joins three sources in a fixed order, file plays, then live TV, then recordings, without sorting
// across them.
std::vector<playstart::LocalPlay> plays_of(const PlaybackDeps& d) {
  std::vector<playstart::LocalPlay> out;
  for (const auto& p : d.start.tracker.live(0, true).plays)
    out.push_back({.id = p.id,
                   .user = p.user.name,
                   .title = playstart::play_title(p.item),
                   .mode = p.stream.mode,
                   .state = p.state,
                   .started_at = p.started_at});
  for (const auto& v : d.live_tv->sessions()) out.push_back(playstart::live_play(v));
  for (const auto& c : d.dvr->recordings()) out.push_back(playstart::recording_play(c));
  return out;
}

LocalStatus local_status(const Context& ctx, const PlaybackDeps& d) {
  LocalStatus st{.version = d.version};
  st.sessions = sessions_of(d.start.manager);
  st.plays = plays_of(d);
  // A failed count reads as no accounts: the tray then offers set-up.
  auto required = d.sign_in->setup_required(ctx);
  // The short circuit reads the value only when the count succeeded.
  st.setup_required = !required || *required;
  // Needing an account already means incomplete, so set_up is asked only once one exists. Without
  // queries nothing more can be checked and this stays false.
  st.setup_incomplete =
      st.setup_required ||
      (d.start.queries && !playstart::set_up(ctx, *d.start.queries, d.live_tv->offered()));
  // Without a share service both fields stay empty. If listing the folders fails, the account is
  // still reported, with no folders.
  if (d.unreadable.shares.service()) {
    st.account = d.unreadable.shares.account();
    if (auto folders = shares::unreadable_folders(ctx, d.unreadable))
      for (const auto& f : *folders)
        st.unreadable_folders.push_back({.path = f.path, .write = f.write});
  }
  return st;
}

}  // namespace

void register_local_status(Router& router, const PlaybackDeps& d) {
  // Public because local_client is the gate: a signed-in client on the home network is still
  // refused. The handler holds its own copy of the deps.
  router.handle("GET", "/api/playback/local", {.access = Access::Public},
                [d](Request& req, ResponseWriter& w) {
                  if (!local_client(req)) {
                    w.headers().set("Content-Type", "text/plain; charset=utf-8");
                    w.headers().set("X-Content-Type-Options", "nosniff");
                    w.write_header(403);
                    (void)w.write("local clients only\n");
                    // Ends here so that no second status or any of the server's state follows the
                    // refusal.
                    return;
                  }
                  w.headers().set("Content-Type", "application/json");
                  // The status goes out before local_status runs, so a failed lookup can show only
                  // in the fields, not as an error status.
                  w.write_header(200);
                  (void)w.write(json::encode(local_status(req.context(), d)) + "\n");
                });
}

}  // namespace vc::api
