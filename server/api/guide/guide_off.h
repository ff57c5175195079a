// The programme guide of a server without one, as the guide routes and the
// live TV views answer it.
#pragma once

#include "guide/service.h"

namespace vc::api {

// The guide's own calls are refused with 503 "Live TV listings are
// unavailable"; its views read as listings off (none available) and its
// clock is the system's.
class GuideOff final : public guide::Listings {
 public:
  Status usable() const override;
  Result<guide::ListingsStatus> status(const Context& ctx) override;
  Result<guide::Settings> settings(const Context& ctx) override;
  Status configure(const Context& ctx, bool enabled, bool tmdb, std::string_view email) override;
  Status set_channel_listings(const Context& ctx, std::string_view channel_id,
                              bool listings) override;
  Status refresh_now(const Context& ctx) override;
  Result<guide::GuideState> state(const Context& ctx) override;
  Result<std::map<std::string, guide::ChannelInfo, std::less<>>> channels(
      const Context& ctx) const override;
  bool available(const Context& ctx) const override;
  Result<std::map<std::string, std::vector<livetv::Programme>, std::less<>>> window(
      const Context& ctx, const std::vector<std::string>& channel_ids, Time from,
      Time to) const override;
  Status decorate(const Context& ctx, std::vector<livetv::Channel>& channels) const override;
  Result<std::set<std::string, std::less<>>> favourites(const Context& ctx,
                                                        int64_t user_id) const override;
  Status set_favourite(const Context& ctx, int64_t user_id, std::string_view number,
                       bool star) override;
  Result<std::vector<guide::Hit>> search(const Context& ctx,
                                         const std::vector<std::string>& channel_ids,
                                         std::string_view query, int64_t limit) const override;
  Result<std::vector<db::LiveTvReminder>> reminders(const Context& ctx,
                                                    int64_t user_id) const override;
  Result<db::LiveTvReminder> remind(const Context& ctx, int64_t user_id,
                                    std::string_view programme_id) override;
  Status unremind(const Context& ctx, int64_t user_id, std::string_view reminder_id) override;
  Time now() const override;
  Result<guide::ArtFile> picture(const Context& ctx, std::string_view key) override;
};

}  // namespace vc::api
