// A fake OpenSubtitles service on 127.0.0.1 for the tests of everything
// that searches or downloads subtitles, and, as the program
// vellumcast-fake-opensubtitles, for trying the server by hand. It serves
// the four API endpoints under "/api/v1" (login, subtitles, download,
// infos/user) and the download links it hands out ("/files/<id>.srt" on the
// same address), keeps a daily allowance, records every request, and can be
// scripted per path to answer any status or body, slowly or not.
//
// A request is answered by the next scripted reply of its path, else by the
// fake's own behaviour.
//
//   vc::opensubtitles::FakeOpenSubtitles fake;  // one account: vellum / secret
//   fake.add({.file_id = 7, .language = "en", .hash_match = true});
//   auto c = vc::opensubtitles::Client::create({.api_key = "k", .base_url = fake.base_url()});
//   fake.script("/download", {.status = 406, .body = R"({"message":"used up"})"});
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpx/fake_server.h"

namespace vc::opensubtitles {

class FakeOpenSubtitles {
 public:
  // One subtitle the fake knows; every search whose languages include its
  // language (or that names none) lists it.
  struct Subtitle {
    int64_t file_id = 0;
    std::string language = "en";
    std::string release;
    std::string file_name;
    bool hash_match = false;
    bool trusted = false;
    bool ai_translated = false;
    bool machine_translated = false;
    bool hearing_impaired = false;
    bool foreign_parts_only = false;
    int64_t downloads = 0;
    int files = 1;     // how many files the entry lists
    std::string body;  // the SubRip text served by its link; empty: a two-cue default
  };
  struct Seen {
    std::string method;
    std::string path;   // without "/api/v1": "/login", "/subtitles", "/files/7.srt"
    std::string query;  // as sent, without "?"
    std::vector<httpx::Header> headers;
    std::string body;
    std::string header(std::string_view name) const;
  };

  enum class Fixtures { Builtin, None };
  explicit FakeOpenSubtitles(Fixtures fixtures = Fixtures::None);
  static Result<std::unique_ptr<FakeOpenSubtitles>> listen(uint16_t port,
                                                           Fixtures fixtures = Fixtures::Builtin);
  ~FakeOpenSubtitles() { server_->stop(); }
  FakeOpenSubtitles(const FakeOpenSubtitles&) = delete;
  FakeOpenSubtitles& operator=(const FakeOpenSubtitles&) = delete;

  // "http://127.0.0.1:<port>/api/v1".
  std::string base_url() const;
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path) const;

  void add(Subtitle s);
  // The next replies of an API path ("/login", "/download"…) or a link
  // path; each is used once, in order.
  void script(const std::string& path, httpx::FakeReply reply);
  // The one account that signs in; the token it gets ("" answers a token-
  // less reply).
  void set_account(std::string username, std::string password, std::string token = "fake-token");
  // Downloads left today and when they come back (RFC 3339); at 0 a
  // download answers 406.
  void set_remaining(int64_t remaining, std::string reset_time_utc = "2026-03-06T03:07:00Z");
  // The link a download answers; empty: the fake's own "/files/<id>.srt".
  void set_link(std::string link);

  std::vector<Seen> requests() const;
  // The requests of one path.
  std::vector<Seen> requests(std::string_view path) const;
  void stop() { server_->stop(); }

 private:
  explicit FakeOpenSubtitles(std::unique_ptr<httpx::FakeServer> server, Fixtures fixtures);
  httpx::FakeReply answer(const httpx::FakeRequest& req);
  httpx::FakeReply api(const Seen& seen);

  std::unique_ptr<httpx::FakeServer> server_;
  mutable std::mutex mu_;
  std::vector<Subtitle> subtitles_;                             // guarded by mu_
  std::map<std::string, std::deque<httpx::FakeReply>> script_;  // guarded by mu_
  std::vector<Seen> log_;                                       // guarded by mu_
  std::string username_ = "vellum";                             // guarded by mu_
  std::string password_ = "secret";                             // guarded by mu_
  std::string token_ = "fake-token";                            // guarded by mu_
  int64_t remaining_ = 20;                                      // guarded by mu_
  std::string reset_ = "2026-03-06T03:07:00Z";                  // guarded by mu_
  std::string link_;                                            // guarded by mu_
};

}  // namespace vc::opensubtitles
