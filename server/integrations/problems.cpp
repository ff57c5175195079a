// Problem reports: a person's report of a bad file waits in the admins'
// inbox until one marks it resolved.
#include <fmt/format.h>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "integrations/requests.h"
#include "integrations/service.h"

namespace vc::integrations {
namespace {

// The title a report shows once its own can't be read, so the report stays in the list and can
// still be resolved.
constexpr std::string_view kGone = "(no longer in the library)";

}  // namespace

// Names an item for a report. Whatever isn't "movie" is taken as an episode id, and a failing read
// at any step fails the whole call. A movie leaves show_id and season at their defaults.
Result<Service::ItemTitle> Service::title_of(const Context& ctx, std::string_view item_type,
                                             int64_t item_id) const {
  const Statements& q = deps_.queries;
  if (item_type == "movie") {
    auto m = TRY(q.get<db::TitleQueries>().get_movie(ctx, item_id));
    return ItemTitle{.title = m.title};
  }
  const auto e = TRY(q.get<db::TitleQueries>().get_episode(ctx, item_id));
  const auto show = TRY(q.get<db::TitleQueries>().get_show(ctx, e.show_id));
  const auto season = TRY(q.get<db::TitleQueries>().get_season(ctx, e.season_id));
  // Numbers are padded to two digits: season 2, episode 5 gives "Show · S02E05", and the episode's
  // title follows after another dot when it has one.
  std::string title = fmt::format("{} · S{:02}E{:02}", show.title, season.number, e.number);
  if (!e.title.empty()) title += " · " + e.title;
  return ItemTitle{.title = std::move(title), .show_id = show.id, .season = season.number};
}

void Service::announce_problem(int64_t problem_id) const {
  events::Bus* bus = nullptr;
  {
    // The lock covers only the copy of the pointer; this method releases it before publishing, so
    // mu_ isn't held for as long as that takes.
    std::shared_lock lock(mu_);
    bus = bus_;
  }
  // Without a bus nobody is told, and the stored change stands all the same.
  if (bus == nullptr) return;
  // An audience naming nobody, neither private nor for anywhere: admins
  // where admin work is allowed, and no one else.
  bus->publish(kProblemsChanged, ProblemsChanged{.problem_id = problem_id}, events::Audience{});
}

Problem Service::problem_of(const Context& ctx, const db::ProblemRow& row) const {
  Problem p{.id = row.id,
            .reported_by = row.user_name,
            .item_type = row.item_type,
            .item_id = row.item_id,
            .file_id = row.media_file_id.value_or(0),
            .kind = row.kind,
            .note = row.note,
            .details = row.details,
            .created_at = db::parse_time(row.created_at)};
  // A failed lookup becomes kGone instead of an error, so one report whose item is gone doesn't
  // keep problems() from listing the others.
  if (auto t = title_of(ctx, row.item_type, row.item_id)) {
    p.title = std::move(t->title);
    p.show_id = t->show_id;
    p.season = t->season;
  } else {
    p.title = kGone;
  }
  return p;
}

// Checks come first, then Seerr, then the local store: a report that names a wrong file or item
// reaches neither. When report_seerr() yields an answer, it is returned as it is and no local row
// is made.
Result<Problem> Service::report(const Context& ctx, const Person& person,
                                std::string_view item_type, int64_t item_id, int64_t file_id,
                                std::string_view kind, std::string_view note) {
  const Statements& q = deps_.queries;
  std::string details;
  std::optional<int64_t> file;
  // 0 or less means the report is about no particular file; file then stays empty and details
  // blank.
  if (file_id > 0) {
    auto f = q.get<db::MediaFileQueries>().get_media_file(ctx, file_id);
    if (!f) return fail(Error::invalid("no such file"));
    // A file can belong to several episodes, so an episode owns it when its id is among the
    // file's. A failed list leaves ours false and the report is refused.
    bool ours = false;
    if (item_type == "movie") {
      ours = f->movie_id && *f->movie_id == item_id;
    } else if (auto eps = q.get<db::TitleQueries>().list_episode_ids_for_file(ctx, file_id)) {
      ours = std::find(eps->begin(), eps->end(), item_id) != eps->end();
    }
    if (!ours) return fail(Error::invalid("that file is not this item's"));
    details = describe(f->path, f->video_codec.value_or(""), f->audio_codec.value_or(""),
                       f->height.value_or(0));
    file = file_id;
  }
  if (!title_of(ctx, item_type, item_id))
    return fail(Error::invalid(fmt::format("no such {}", item_type)));
  if (auto c = seerr_conn()) {
    if (auto issue = report_seerr(ctx, c, person, item_type, item_id, kind, note, details))
      return std::move(*issue);
  }
  const std::string trimmed(trim(note));
  const db::Problem made =
      TRY(q.get<db::RequestQueries>().create_problem(ctx, {.user_id = person.id,
                                                           .item_type = item_type,
                                                           .item_id = item_id,
                                                           .media_file_id = file,
                                                           .kind = kind,
                                                           .note = trimmed,
                                                           .details = details}));
  announce_problem(made.id);
  // The answer is the stored row itself, so a failing read after the store
  // cannot make a retry store it twice.
  db::ProblemRow row{.id = made.id,
                     .user_id = made.user_id,
                     .item_type = made.item_type,
                     .item_id = made.item_id,
                     .media_file_id = made.media_file_id,
                     .kind = made.kind,
                     .note = made.note,
                     .details = made.details,
                     .status = made.status,
                     .created_at = made.created_at,
                     .user_name = person.name};
  // Only the title is read again here, and problem_of() turns a failure of that into kGone, so the
  // call still succeeds.
  return problem_of(ctx, row);
}

Result<std::vector<Problem>> Service::problems(const Context& ctx) {
  std::vector<Problem> out;
  for (const auto& row : TRY(deps_.queries.get<db::RequestQueries>().list_open_problems(ctx)))
    out.push_back(problem_of(ctx, row));
  return out;
}

Status Service::resolve(const Context& ctx, const Person& person, int64_t id) {
  const int64_t changed =
      TRY(deps_.queries.get<db::RequestQueries>().resolve_problem(ctx, person.id, id));
  // No row changed, so there is nothing to announce and the id is answered as not found.
  if (changed == 0) return fail(Error(kNotFound));
  announce_problem(id);
  return ok();
}

// A failed count reads as 0.
int64_t Service::open_problems(const Context& ctx) const {
  return deps_.queries.get<db::RequestQueries>().count_open_problems(ctx).value_or(0);
}

}  // namespace vc::integrations
