// A fake Plex on 127.0.0.1 for the tests of everything that speaks to Plex,
// and, as the program vellumcast-fake-plex, for trying the server by hand:
// the account service (PINs checked against the device's JWT, nonces and
// tokens checked against the EdDSA signature of the registered JWK, the
// user, resources, devices, Home users as XML, invited users as JSON,
// shared servers, the Home switch) on one port and one Plex Media Server
// (identity, sections, prefs, paged listings, metadata, accounts, history,
// scrobble) on another.
//
// Built-in library: owner "Ada" (1001), Home profile "Ben" (1002, managed),
// Home member "Cleo" (1003, PIN "1234"), invited "Dev" (1004, with a share).
// Section 1 (movie): "Alien" 101 (tmdb://348, imdb://tt0078748, watched by
// Ada), "Aliens" 102 (tmdb://679). Section 2 (show, showOrdering default
// "aired"): "Dragon Throne" 200 (tmdb://1399), S01E01 201 (2011-04-17,
// watched by Ben), S01E02 202 (2011-04-24). Each token sees only its own
// person's marks and history.
//
// Control routes on the account port: POST /fake/link?code=C approves a PIN
// as Ada (GET /auth is a page with an "Approve" button), GET
// /fake/scrobbles, GET /fake/tokens (every token issued). A scrobble marks
// the item watched for the token's person, viewed now.
//
//   vc::plex::FakePlex fake;
//   fake.fault("/api/v2/auth/token", {.status = 401});
//   auto c = plex::Client::create(fake.account_url(), "", {...});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/fake_server.h"

namespace vc::plex {

class FakePlex {
 public:
  // A scripted answer for every request to one path (either port) until
  // cleared: a status with an optional Retry-After, a delay, or no answer.
  struct Fault {
    int status = 0;  // 0: answer as usual (after the delay)
    std::string retry_after;
    Duration delay{0};
    bool drop = false;
    // Answers the request as usual (a scrobble lands), then closes the
    // connection without the reply: a reply lost on its way back.
    bool drop_reply = false;
  };
  struct Scrobble {
    std::string key;
    int64_t account = 0;
  };

  // On ports the system chooses; a failure to listen aborts the test.
  FakePlex();
  // On the given ports (0: any), with the library of a JSON file's text
  // (empty: the built-in one), for the program.
  static Result<std::unique_ptr<FakePlex>> listen(uint16_t account_port, uint16_t server_port,
                                                  std::string library_json = {});
  ~FakePlex();
  FakePlex(const FakePlex&) = delete;
  FakePlex& operator=(const FakePlex&) = delete;

  std::string account_url() const;  // the account service: PINs, tokens, people
  std::string server_url() const;   // the Plex Media Server
  const std::string& machine_identifier() const { return machine_id_; }

  // Links the PIN with that code as the owner; false when there is none.
  bool approve(std::string_view code);
  // Every token the fake handed out so far, server tokens included.
  std::vector<std::string> tokens() const;
  std::vector<Scrobble> scrobbles() const;

  void fault(std::string path, Fault f);
  void clear_faults();
  // Requests seen for a path (either port).
  size_t count(std::string_view path) const;
  std::vector<httpx::FakeRequest> requests() const;

  // Knobs for the owner checks.
  void set_owner_restricted(bool restricted);
  void set_server_owned(bool owned);
  // Token renewals sign in as this Plex account (0: the owner).
  void set_renewal_account(int64_t plex_id);
  // The server refuses the owner's resource token with this status (0: no).
  void set_resource_token_refused(int status);
  // The identity the server reports (empty: its own).
  void set_reported_machine(std::string id);

  // History: one more play of the item by the Plex person at the Unix
  // time (the marks stay as they are); answers its history id.
  int64_t add_viewing(const std::string& rating_key, int64_t plex_user_id, int64_t viewed_at);
  // The person's own token, read without an account filter, also lists
  // the other person's plays as the person's own (0: only their own).
  void set_history_leak(int64_t plex_user_id, int64_t other);
  // Plex re-identifies the item: new GUIDs (its outside ids).
  void set_guids(const std::string& rating_key, std::vector<std::string> guids);
  // Plays in the history, over everyone.
  size_t history_size() const;

  void stop();

 private:
  struct Person {
    int64_t id = 0;
    std::string title;
    std::string username;
    bool home = false;
    bool admin = false;
    bool is_protected = false;
    std::string pin;
    bool shared = false;
  };
  struct Entry {
    std::string rating_key;
    std::string type;
    std::string section;
    std::string title;
    std::vector<std::string> guids;
    std::string parent;
    std::string grandparent;
    int64_t season = -1;
    int64_t episode = -1;
    std::string aired;
    std::set<int64_t> watched_by;
    std::map<int64_t, int64_t> viewed_at;  // person → when
  };
  struct Viewing {
    int64_t id = 0;
    size_t entry = 0;  // index into entries_
    int64_t who = 0;
    int64_t when = 0;
  };
  struct PinState {
    int64_t id = 0;
    std::string code;
    std::string client_id;
    std::string x;  // the device's public key, base64url
    std::string kid;
    std::string token;  // set once linked
  };

  FakePlex(std::unique_ptr<httpx::FakeServer> account, std::unique_ptr<httpx::FakeServer> server);
  Status load(std::string_view library_json);
  void install();
  std::string issue(std::string prefix, int64_t plex_id);  // guarded by mu_
  std::optional<httpx::FakeReply> faulted(const httpx::FakeRequest& r);
  // The person a token stands for on the account port or the server (0: none).
  int64_t account_of(const httpx::FakeRequest& r) const;
  int64_t server_user_of(const httpx::FakeRequest& r, bool* owner_token) const;
  bool check_jwt(std::string_view jwt, const std::string& x, const std::string& kid,
                 const std::string& issuer, std::string* nonce) const;

  httpx::FakeReply account_routes(const httpx::FakeRequest& r);
  httpx::FakeReply server_routes(const httpx::FakeRequest& r);
  httpx::FakeReply listing(const httpx::FakeRequest& r, int64_t viewer, bool owner);
  httpx::FakeReply history(const httpx::FakeRequest& r, int64_t viewer, bool owner);
  json::object entry_json(const Entry& e, int64_t viewer) const;

  std::unique_ptr<httpx::FakeServer> account_;
  std::unique_ptr<httpx::FakeServer> server_;
  std::string machine_id_;

  mutable std::mutex mu_;
  std::vector<Person> people_;                           // guarded by mu_
  std::vector<Entry> entries_;                           // guarded by mu_
  std::map<int64_t, PinState> pins_;                     // guarded by mu_
  std::map<std::string, PinState> devices_;              // by client id; guarded by mu_
  std::set<std::string> nonces_;                         // guarded by mu_
  std::map<std::string, int64_t> account_tokens_;        // guarded by mu_
  std::map<std::string, int64_t> server_tokens_;         // guarded by mu_
  std::vector<std::string> issued_;                      // guarded by mu_
  std::map<std::string, Fault> faults_;                  // guarded by mu_
  std::vector<Scrobble> scrobbles_;                      // guarded by mu_
  std::string owner_server_token_, owner_device_token_;  // guarded by mu_
  std::map<int64_t, std::string> home_server_tokens_;    // guarded by mu_
  std::map<int64_t, std::string> share_tokens_;          // guarded by mu_
  int64_t next_pin_ = 7001;                              // guarded by mu_
  bool owner_restricted_ = false;                        // guarded by mu_
  bool server_owned_ = true;                             // guarded by mu_
  int64_t renewal_account_ = 0;                          // guarded by mu_
  int refuse_resource_token_ = 0;                        // guarded by mu_
  std::string reported_machine_;                         // guarded by mu_
  std::vector<Viewing> history_;                         // by play time, then id; guarded by mu_
  int64_t next_history_ = 901;                           // guarded by mu_
  std::map<int64_t, int64_t> history_leaks_;             // guarded by mu_
  void add_viewing_locked(size_t entry, int64_t who, int64_t when);
};

}  // namespace vc::plex
