// The tuners of a server without live TV, as the setup routes answer it.
#pragma once

#include "livetv/service.h"

namespace vc::api {

// Every call is refused with 503 "Live TV is unavailable"; nothing was set
// up, nobody may watch and the access rule reads as none.
class TunersOff final : public livetv::Tuners {
 public:
  Status available() const override;
  Result<std::vector<livetv::Source>> sources(const Context& ctx) const override;
  Result<std::vector<livetv::Channel>> channels(const Context& ctx, bool all) const override;
  std::string access(const Context& ctx) const override;
  Result<bool> allows(const Context& ctx, bool admin, const access::Viewer& viewer) const override;
  bool setup_complete(const Context& ctx) const override;
  Result<livetv::Inspection> inspect(const Context& ctx, std::string_view address) const override;
  Result<livetv::Source> add(const Context& ctx, std::string_view address,
                             std::string_view name) override;
  Result<livetv::Source> refresh(const Context& ctx, std::string_view id) override;
  Result<livetv::Source> update(const Context& ctx, std::string_view id, std::string_view address,
                                std::string_view name, bool enabled) override;
  Status remove(const Context& ctx, std::string_view id) override;
  Status enable_channel(const Context& ctx, std::string_view id, bool enabled) override;
  Status set_access(const Context& ctx, std::string_view value) override;
};

}  // namespace vc::api
