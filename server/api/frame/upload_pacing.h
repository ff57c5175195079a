// Pacing of media sent to clients away from home: the last link of the chain
// wraps the writer of every GET or HEAD of a media path from a remote client
// so that every byte passes the server's upload limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/frame/deps.h"
#include "http/http.h"
#include "upload/limiter.h"

namespace vc::api {

// Whether a URL path carries media bytes that count against the upload
// ceiling. Kept apart from the request log's and CORS's media rules, which
// answer other questions.
bool upload_media_route(std::string_view path);
// The part of a media path that names the media item: every segment of one
// play, live session, offline download or file makes one flow.
std::string media_flow_path(std::string_view path);
// Whether the request's client counts as remote for pacing: anything but a
// known, unproxied client on the local network.
bool remote_upload(const Context& ctx);

// A response writer whose writes pass the limiter in pieces of at most
// kChunkBytes; everything else reaches the wrapped writer unchanged. It
// holds its place in the flow until destroyed.
class PacedWriter final : public http::WrappedWriter {
 public:
  PacedWriter(http::ResponseWriter& inner, upload::Limiter& limiter, Context ctx,
              upload::FlowTicket ticket);
  Status write(std::string_view data) override;
  // Forwards the range in the same pieces, each taken from the limiter first.
  Status send_file(int fd, uint64_t offset, uint64_t length) override;

 private:
  upload::Limiter& limiter_;
  Context ctx_;
  upload::FlowTicket ticket_;
};

// The upload link given to the frame (Deps::upload).
class LimiterPacing final : public UploadPacing {
 public:
  explicit LimiterPacing(std::shared_ptr<upload::Limiter> limiter) : limiter_(std::move(limiter)) {}
  Handler middleware(Handler next) override;
  upload::Limiter* limiter() override { return limiter_.get(); }

 private:
  std::shared_ptr<upload::Limiter> limiter_;
};

// Tells the activity tracker that a remote play is held back by the server,
// not by the client's network: only with a session key, a limiter that
// enforces a ceiling, and a remote client.
void mark_server_paced(const Context& ctx, std::string_view session_key, UploadPacing& upload,
                       PacedPlays& plays);

}  // namespace vc::api
