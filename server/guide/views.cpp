// What viewers see of the listings: each channel's facts, the programmes
// of a window, now and next on a channel list, and one programme's record.
// Reads only; a save's one transaction means a view sees the old listings
// or the new, never a mix.
#include <set>

#include "guide/art.h"
#include "guide/service.h"

namespace vc::guide {

namespace {

constexpr int64_t kDaySeconds = 24 * 3600;

using Facts = std::map<std::string, ChannelInfo, std::less<>>;
using Programmes = std::map<std::string, std::vector<livetv::Programme>, std::less<>>;

// The window over channels whose facts are already read.
Result<Programmes> programmes_over(const Context& ctx, const db::LiveTvGuideQueries& q,
                                   const Facts& facts, const std::vector<std::string>& channel_ids,
                                   Time from, Time to) {
  Programmes out;
  std::vector<std::string> kept;
  for (const auto& id : channel_ids)
    if (facts.contains(id)) kept.push_back(id);
  if (kept.empty()) return out;
  // No programme lasts over a day, so starts from a day before the window
  // find every one overlapping it, over the index on channel and start.
  auto rows = TRY(q.list_programmes_window(ctx, from.unix() - kDaySeconds, to.unix(), from.unix(),
                                           db::channel_id_list(kept)));
  for (const auto& row : rows) out[row.channel_id].push_back(programme_view(row));
  return out;
}

}  // namespace

livetv::Programme programme_view(const db::LiveTvProgramme& row) {
  livetv::Programme p;
  p.series_key = row.series_key;
  p.id = row.id;
  p.start = Time::from_unix(row.start_at);
  p.end = Time::from_unix(row.end_at);
  p.title = row.title;
  p.episode_title = row.episode_title;
  p.season = row.season;
  p.episode = row.episode;
  p.episode_label = row.episode_label;
  p.air_date = row.air_date;
  p.kind = row.kind;
  p.is_new = row.is_new != 0;
  p.live = row.is_live != 0;
  p.repeat = row.is_repeat != 0;
  p.hd = row.hd != 0;
  p.rating = row.rating;
  if (auto v = json::parse(row.categories)) (void)json::from_value(*v, p.categories);
  p.description = row.description;
  p.description_source = row.description_source;
  // A TMDB picture is stored as this server's image path already.
  if (!row.picture.empty())
    p.picture_url = row.picture_source == "tmdb" ? row.picture : art_url(row.picture);
  p.picture_source = row.picture_source;
  if (!row.poster.empty()) p.poster_url = art_url(row.poster);
  p.still_url = row.still;
  return p;
}

Result<std::map<std::string, ChannelInfo, std::less<>>> Service::channels(
    const Context& ctx) const {
  std::map<std::string, ChannelInfo, std::less<>> out;
  if (!enabled(ctx)) return out;
  auto rows = TRY(q_.get<db::LiveTvGuideQueries>().list_guide_channels(ctx));
  auto listed = TRY(q_.get<db::LiveTvGuideQueries>().listed_channels(ctx));
  const std::set<std::string, std::less<>> with(listed.begin(), listed.end());
  for (const auto& row : rows) {
    if (row.listings == 0 || row.provider_id.empty()) continue;
    out[row.channel_id] = {.logo_url = row.logo.empty() ? std::string() : art_url(row.logo),
                           .listings = with.contains(row.channel_id)};
  }
  return out;
}

bool Service::available(const Context& ctx) const {
  auto facts = channels(ctx);
  if (!facts) return false;
  for (const auto& [id, info] : *facts)
    if (info.listings) return true;
  return false;
}

Result<std::map<std::string, std::vector<livetv::Programme>, std::less<>>> Service::window(
    const Context& ctx, const std::vector<std::string>& channel_ids, Time from, Time to) const {
  auto facts = TRY(channels(ctx));
  return programmes_over(ctx, q_, facts, channel_ids, from, to);
}

Status Service::decorate(const Context& ctx, std::vector<livetv::Channel>& list) const {
  auto facts = TRY(channels(ctx));
  if (facts.empty()) return ok();
  const int64_t now = clock_.now().unix();
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& ch : list)
    if (facts.contains(ch.id)) ids.push_back(ch.id);
  std::vector<db::LiveTvProgramme> rows;
  if (!ids.empty())
    rows = TRY(q_.get<db::LiveTvGuideQueries>().list_programmes_window(
        ctx, now - kDaySeconds, now + 4 * 3600, now, db::channel_id_list(ids)));
  // Each channel's rows are in start order: what is on now is a first row
  // that has started, next the first after now. Only those two are made
  // into records.
  std::map<std::string_view, std::pair<const db::LiveTvProgramme*, const db::LiveTvProgramme*>>
      picked;
  for (const auto& row : rows) {
    auto& [on_now, on_next] = picked[row.channel_id];
    if (on_next) continue;
    if (!on_now && row.start_at <= now)
      on_now = &row;
    else if (row.start_at > now)
      on_next = &row;
  }
  for (auto& ch : list) {
    auto info = facts.find(ch.id);
    ch.logo_url = info == facts.end() ? std::string() : info->second.logo_url;
    ch.now.reset();
    ch.next.reset();
    auto it = picked.find(ch.id);
    if (it == picked.end()) continue;
    if (it->second.first) ch.now = programme_view(*it->second.first);
    if (it->second.second) ch.next = programme_view(*it->second.second);
  }
  return ok();
}

}  // namespace vc::guide
