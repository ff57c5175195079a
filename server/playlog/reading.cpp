// Reading a play's kept lines and explaining them.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "playlog/explain_text.h"
#include "playlog/keeper.h"
#include "playlog/scrub.h"
#include "probe/probe.h"

namespace vc::playlog {
namespace {

constexpr std::string_view kFeature = "explain";
constexpr int64_t kMaxTokens = 2800;
// Code points, not bytes: plain() applies this limit and the next one to the model's texts before
// they are kept.
constexpr size_t kSummaryChars = 1200;
constexpr size_t kPartChars = 600;
constexpr size_t kMarkedLines = 8;
// Shown to the person through LogView::not_sent. It has to stay in step with what explain() puts
// into the request.
constexpr std::string_view kNotSent = "addresses, folder paths or the person's name";

// The model's answer; the timeline is its own notes and is not read.
struct Answer {
  std::string summary;
  std::string cause;
  std::string to_try;
  std::string not_cause;
  // Line numbers as the model gave them; explain() drops those that match no line it sent.
  std::vector<int64_t> lines;
  // The JSON key is "try", which is a C++ keyword and so can't name the field.
  static constexpr json::FieldOption json_options[] = {{"to_try", 0, "try"}};
};
BOOST_DESCRIBE_STRUCT(Answer, (), (summary, cause, to_try, not_cause, lines))

Result<std::vector<Line>> read(const Context& ctx, const db::PlayLogQueries& q,
                               std::string_view play) {
  auto rows = TRY(q.list_play_log(ctx, play));
  std::vector<Line> out;
  out.reserve(rows.size());
  // The rows are not used again, so their strings are moved out. A missing data column becomes
  // empty text, which lines() skips when it looks for waits.
  for (auto& r : rows)
    out.push_back(Line{.n = r.n,
                       .at = db::parse_time(r.at),
                       .area = std::move(r.area),
                       .text = std::move(r.line),
                       .level = r.level,
                       .data = r.data.value_or("")});
  return out;
}

// The kept explanation, when there is a row; nothing readable in it is
// an explanation that no longer reads.
struct Kept {
  // Kept apart from the explanation because explain() inserts when there is no row, but replaces
  // when a row exists that doesn't read.
  bool row = false;
  std::optional<Explanation> explanation;
};

Result<Kept> kept(const Context& ctx, const db::PlayLogQueries& q, int64_t play_id) {
  auto row = q.get_play_explanation(ctx, play_id);
  if (!row) {
    // No row is an ordinary result here; other database errors go back to the caller.
    if (row.error().is(db::kNoRows)) return Kept{};
    return std::unexpected(std::move(row).error());
  }
  Kept k{.row = true};
  // An empty summary counts as unreadable too, so explain() will ask again instead of handing back
  // a blank explanation.
  if (auto e = json::decode<Explanation>(row->body); e && !e->summary.empty())
    k.explanation = std::move(*e);
  return k;
}

// Turns "no rows" into kErrNoPlay, so callers can tell an unknown play from a database failure,
// which passes through unchanged.
Result<db::PlayForLog> play_row(const Context& ctx, const db::PlayLogQueries& q, int64_t play_id) {
  auto p = q.get_play_for_log(ctx, play_id);
  if (!p && p.error().is(db::kNoRows)) return fail(kErrNoPlay);
  return p;
}

// A stored JSON text as its value: null when empty, a string when it is
// no JSON.
json::value as_json(std::string_view text) {
  if (text.empty()) return nullptr;
  if (auto v = json::parse(text)) return std::move(*v);
  return json::value(text);
}

}  // namespace

// Matching ignores ASCII case, so "LAN" gives kAtHome. Text that is no known word is tried as an
// address, and what address() doesn't place counts as kAway.
std::string network_word(std::string_view stored) {
  const std::string n = to_lower_ascii(stored);
  if (n == "lan" || n == "home" || n == "local" || n == "at home") return std::string(kAtHome);
  if (n == "tailnet") return "away, over Tailscale";
  if (n == "unknown" || n.empty()) return "unknown";
  if (auto w = address(n)) return std::string(*w);
  return std::string(kAway);
}

namespace {

json::object record(const db::PlayForLog& p) {
  json::object o;
  o["kind"] = p.item_type;
  o["state"] = p.state;
  o["mode"] = p.mode;
  o["source"] = as_json(p.source);
  o["stream"] = as_json(p.stream);
  o["encoder"] = p.encoder;
  o["quality"] = p.quality;
  o["network"] = network_word(p.network);
  o["automaticQuality"] = as_json(p.auto_quality);
  o["playedMs"] = p.played_ms;
  o["pausedMs"] = p.paused_ms;
  o["waitingMs"] = p.buffering_ms;
  o["startPositionMs"] = p.start_position_ms;
  o["endPositionMs"] = p.end_position_ms;
  o["furthestPositionMs"] = p.max_position_ms;
  o["durationMs"] = p.duration_ms;
  o["completed"] = p.completed != 0;
  o["bytesSent"] = p.bytes_sent;
  if (!p.reasons.empty()) {
    if (auto v = json::parse(p.reasons))
      o["whyThisMode"] = std::move(*v);
    else
      o["whyThisMode"] = clean_text(p.reasons);
  }
  if (p.end_reason && !p.end_reason->empty()) o["endReason"] = *p.end_reason;
  // A start time that parses to zero is left out, so the model isn't given a made-up date.
  if (const Time t = db::parse_time(p.started_at); !t.is_zero())
    o["startedAt"] = format_rfc3339(t.utc());
  return o;
}

// Gives as much as is known. No path means no object, and explain() then omits "file"; without a
// probe that decodes, the name and any container are all there is; otherwise the stream details
// follow.
std::optional<json::object> file_format(const db::PlayForLog& p) {
  if (p.file_path.empty()) return std::nullopt;
  json::object o;
  // The folders are never sent.
  o["name"] = base(p.file_path);
  if (p.file_container) o["container"] = *p.file_container;
  if (!p.file_probe) return o;
  auto info = json::decode<probe::MediaInfo>(*p.file_probe);
  if (!info) return o;
  o["durationMs"] = info->duration_ms;
  o["bitRate"] = info->bit_rate;
  json::array video, audio, subtitles;
  for (const auto& v : info->video) {
    json::object s{{"codec", v.codec},   {"profile", v.profile},      {"width", v.width},
                   {"height", v.height}, {"frameRate", v.frame_rate}, {"bitDepth", v.bit_depth},
                   {"hdr", v.hdr},       {"bitRate", v.bit_rate}};
    // Zero stands for no profile, so the key is left out.
    if (v.dv_profile != 0) s["dolbyVisionProfile"] = v.dv_profile;
    video.push_back(std::move(s));
  }
  for (const auto& a : info->audio)
    audio.push_back(json::object{{"codec", a.codec},
                                 {"channels", a.channels},
                                 {"bitRate", a.bit_rate},
                                 {"language", a.language}});
  for (const auto& s : info->subtitles)
    subtitles.push_back(json::object{
        {"codec", s.codec}, {"language", s.language}, {"pictures", s.image}, {"forced", s.forced}});
  o["video"] = std::move(video);
  o["audio"] = std::move(audio);
  o["subtitles"] = std::move(subtitles);
  return o;
}

// Levels between the marks take the lower word: 5 gives "WARN " and 3 gives nothing. The trailing
// space belongs to the word, because explain() puts the line's text straight after it.
std::string_view level_word(int64_t level) {
  if (level >= 8) return "ERROR ";
  if (level >= 4) return "WARN ";
  return "";
}

}  // namespace

// Cleans the model's text and shortens it to a limit of n code points; n must be at least 1, since
// n - 1 marks the cut. With n = 5, "abcde" comes back whole, while "abcdefg" becomes "abcd"
// followed by kRemoved.
std::string plain(std::string_view text, size_t n) {
  std::string s(text);
  // Control characters as spaces, line feeds kept: C0 and DEL bytes, and
  // the C1 range, which UTF-8 writes as C2 80 to C2 9F.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      // Skips the second byte, so the pair C2 85 becomes one space. C2 A0 lies above the range and
      // is copied.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  std::string_view t = trim(out);
  // Code points: bytes that do not continue a sequence.
  size_t count = 0, cut = t.size(), keep = std::string_view::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. Passing over them puts both keep and cut on
    // a character's first byte, so the cut never splits one.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (count == n - 1) keep = i;
    if (count == n) {
      cut = i;
      break;
    }
    ++count;
  }
  // Still at the end means that no code point beyond the first n was met, so nothing is cut.
  if (cut == t.size()) return std::string(t);
  // Trimmed again, because the cut may fall just after a space.
  std::string head(trim(t.substr(0, keep)));
  return head + std::string(kRemoved);
}

// Looks the play up even though there are no lines to give, so an unknown play still fails with
// kErrNoPlay and a known one gets an empty view.
Result<LogView> LogsOff::lines(const Context& ctx, int64_t play_id, bool) const {
  TRY(play_row(ctx, plays_, play_id));
  return LogView{.play_id = play_id};
}

Result<Explanation> LogsOff::explain(const Context& ctx, int64_t play_id, int64_t, bool) const {
  TRY(play_row(ctx, plays_, play_id));
  return fail(kErrNoLines);
}

Result<LogView> Keeper::lines(const Context& ctx, int64_t play_id, bool all) const {
  const auto& q = *o_.queries;
  const db::PlayForLog p = TRY(play_row(ctx, q, play_id));
  std::vector<Line> read_lines = TRY(read(ctx, q, p.public_id));
  // Counted before the filter below, so total can be larger than the number of lines returned.
  LogView v{.play_id = play_id, .total = static_cast<int64_t>(read_lines.size())};
  v.sends = fmt::format(
      "this play's record, the file's format, the kind of device and its {} log lines", v.total);
  v.not_sent = std::string(kNotSent);
  const Kept k = TRY(kept(ctx, q, play_id));
  if (k.explanation) {
    v.explanation = k.explanation;
    // Marks must be set before the filter runs, since a marked line is shown whatever its level or
    // area.
    for (auto& l : read_lines)
      l.marked = std::ranges::find(k.explanation->lines, l.n) != k.explanation->lines.end();
  }
  // Waits come from all the lines, including those the filter leaves out. This has to run before
  // the next loop, which moves lines away.
  for (const auto& l : read_lines) {
    if (l.data.empty()) continue;
    if (auto w = json::decode<Wait>(l.data); w && w->waited_ms > 0) v.waits.push_back(*w);
  }
  for (auto& l : read_lines) {
    if (all || l.marked || l.level >= 4 || l.area == "play" || l.area == "seek" ||
        l.area == "decide")
      v.lines.push_back(std::move(l));
  }
  return v;
}

Result<Explanation> Keeper::explain(const Context& ctx, int64_t play_id, int64_t person_id,
                                    bool admin) const {
  const auto& q = *o_.queries;
  // A readable explanation is returned at once, without asking the model again.
  const Kept before = TRY(kept(ctx, q, play_id));
  if (before.explanation) return *before.explanation;
  const db::PlayForLog p = TRY(play_row(ctx, q, play_id));
  const std::vector<Line> read_lines = TRY(read(ctx, q, p.public_id));
  if (read_lines.empty()) return fail(kErrNoLines);
  const ai::Person person{.id = person_id, .admin = admin};
  // A refusal here ends the request before the input is built or the model is asked.
  TRY(o_.gateway->ready(ctx, person, kFeature));

  json::object input;
  input["play"] = record(p);
  if (auto f = file_format(p)) input["file"] = std::move(*f);
  // The device's name is never sent.
  input["device"] = json::object{{"product", p.device_product}, {"platform", p.device_platform}};
  json::array texts;
  for (const auto& l : read_lines) {
    const Time t = l.at.utc();
    texts.push_back(
        json::value(fmt::format("{} {:02}:{:02}:{:02} [{}] {}{}", l.n, t.hour(), t.minute(),
                                t.second(), l.area, level_word(l.level), l.text)));
  }
  input["lines"] = std::move(texts);

  const ai::Reply reply =
      TRY(o_.gateway->ask(ctx, person, kFeature,
                          ai::Request{.instructions = std::string(kInstructions),
                                      .input = json::serialize(input),
                                      .schema = std::string(kReplySchema),
                                      .max_tokens = kMaxTokens}));
  const std::string provider = ai::provider_name(reply.key.provider);
  auto answer = json::decode<Answer>(reply.form);
  if (!answer)
    return std::unexpected(ai::failure(ai::kReasonProvider,
                                       ai::sentence(provider + "'s answer couldn't be read."),
                                       answer.error().message(), reply.key));

  Explanation e{.summary = plain(answer->summary, kSummaryChars),
                .cause = plain(answer->cause, kPartChars),
                .to_try = plain(answer->to_try, kPartChars),
                .not_cause = plain(answer->not_cause, kPartChars),
                .lines_in = static_cast<int64_t>(read_lines.size()),
                .made_at = now().utc()};
  if (!reply.key.provider.empty()) e.key = ai::status_key(reply.key);
  for (int64_t n : answer->lines) {
    if (e.lines.size() == kMarkedLines) break;
    const bool sent = std::ranges::any_of(read_lines, [&](const Line& l) { return l.n == n; });
    if (sent && std::ranges::find(e.lines, n) == e.lines.end()) e.lines.push_back(n);
  }
  std::ranges::sort(e.lines);
  // Tested after plain(), so a summary of nothing but spaces fails too. Nothing has been stored
  // yet, so a later request can ask again.
  if (e.summary.empty())
    return std::unexpected(ai::failure(
        ai::kReasonProvider, ai::sentence(provider + " gave no explanation."), "", reply.key));

  const std::string body = json::encode(e);
  const std::string made_at = db::format_time(e.made_at);
  if (!before.row) {
    TRY(q.get<db::PlayLogQueries>().put_play_explanation(ctx, play_id, body, made_at));
    // The first kept wins when two requests overlapped.
    const Kept after = TRY(kept(ctx, q, play_id));
    // Both overlapping requests thus return the stored text; this request's own answer is the
    // fallback when the row read back holds nothing readable.
    return after.explanation ? *after.explanation : e;
  }
  // The kept one no longer reads: replace it, unless an overlapping request
  // already has, in one transaction so the check and the write agree.
  std::optional<Explanation> won;
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Reads through tx, not q, so that the check belongs to the same transaction as the write.
    const Kept now_kept = TRY(kept(ctx, tx, play_id));
    if (now_kept.explanation) {
      won = now_kept.explanation;
      return ok();
    }
    return tx.replace_play_explanation(ctx, play_id, body, made_at);
  }));
  // won is set when another request replaced the row first; its explanation is returned and this
  // one is dropped.
  return won ? *won : e;
}

}  // namespace vc::playlog
