#include "api/frame.h"

#include "api/areas.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

// Keeps the start of a server error's plain body: the sentence it answered.
class SentenceWriter final : public http::WrappedWriter {
 public:
  using WrappedWriter::WrappedWriter;
  Status write(std::string_view data) override {
    if (status() >= 500 && said_.size() < kMost) said_.append(data.substr(0, kMost - said_.size()));
    return WrappedWriter::write(data);
  }
  std::string sentence() const {
    std::string_view s = said_;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
  }

 private:
  static constexpr size_t kMost = 512;
  std::string said_;
};

}  // namespace

Frame New(FrameDeps d, Areas areas) {
  // Without a logger of its own the API writes through the process-wide
  // one, looked up per line so that a logger installed later is used.
  std::optional<log::Logger> own_log = d.log;

  auto router = std::make_unique<Router>();
  Router& r = *router;
  r.use(request_id());
  r.use(recover_faults());
  auto guard = d.net;
  r.use([guard](Handler next) { return guard->middleware(std::move(next)); });
  r.use(reset_stalled_media(std::chrono::seconds(10)));
  r.use(api_cors(d.cast));
  r.use(same_origin(d.cast.enabled ? d.cast.receiver_origins : std::vector<std::string>{}));
  r.use(security_headers({.hsts = d.hsts,
                          .challenge = d.challenge,
                          .casting = d.cast.enabled && !d.cast.app_id.empty(),
                          .youtube = d.you_tube}));
  r.use(request_logger(own_log));
  r.use(d.admin_audit);
  r.use(compress());
  CastTokens cast = d.cast.enabled ? CastTokens::OnCastRoutes : CastTokens::Refused;
  auto auth = d.auth;
  r.use([auth, cast](Handler next) { return auth->middleware(std::move(next), cast); });
  r.use(d.viewer);
  // The upload limiter's pacing (UploadPacingOff hands every request on).
  auto up = d.upload;
  r.use([up](Handler next) { return up->middleware(std::move(next)); });

  auto api = std::make_unique<Api>(r, ApiConfig{.title = "VellumCast API", .version = d.version});
  api->bind_documents();
  for (const auto& g : route_groups()) g.add(*api, r, areas);
  if (d.images)
    r.handle("GET", "/api/images/{size}/{file}", {.media = true, .cast = true, .streamed = true},
             [images = d.images](http::Request& req, http::ResponseWriter& w) {
               // A picture TMDB's image host would not give (out of reach,
               // or answering with an error) is its doing: the cache's
               // answer says which, and the log line warns with its words.
               SentenceWriter said(w);
               images(req, said);
               if (said.status() < 500) return;
               note_failure(req.context(), said.sentence());
               note_refusal(req.context());
             });
  return Frame{std::move(router), std::move(api)};
}

}  // namespace vc::api
