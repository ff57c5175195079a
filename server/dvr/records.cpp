/*
 * Turns recordings and rules into database rows and back. A row holds the whole record as one JSON
 * object, merged from the shown part and the recorder's own fields, beside columns that repeat
 * some of its values. Reading decodes that object twice, once into each part, then copies certain
 * columns over the result. The remaining helpers make ids and interpret listing text.
 */
#include "dvr/records.h"

#include <fmt/format.h>

#include <charconv>

#include "crypto/crypto.h"

namespace vc::dvr {

namespace {

// The two parts of a stored record as one JSON object: the view's keys,
// then the recorder's own.
json::object merged(const json::value& a, const json::value& b) {
  json::object out = a.as_object();
  // A key in both parts would take b's value. The recorder's fields are stored capitalised, so
  // "Kind" and the view's "kind" stay separate.
  for (const auto& [k, v] : b.as_object()) out[k] = v;
  return out;
}

}  // namespace

std::string_view section_of(std::string_view state) {
  if (state == kScheduled || state == kGone) return "upcoming";
  if (state == kConflict) return "conflicts";
  if (state == kRecording) return "now";
  if (state == kDone || state == kPartial || state == kFailed) return "recorded";
  // Skipped, cancelled and deleted recordings end up here too.
  return "archived";
}

std::string encode_record(const Record& r) {
  Recording v = r.rec;
  // Clearing works on a copy, so the caller's record keeps its view fields. These are all omitted
  // when empty, so they leave no key in the JSON.
  v.programme_kind.clear();
  v.year = 0;
  v.progress.reset();
  v.watched = false;
  v.next_airing.reset();
  for (auto& c : v.conflicts_with) c.next_airing.reset();
  return json::serialize(merged(json::to_value(v), json::to_value(r.x)));
}

db::LiveTvRecording row_of(const Record& r, int64_t updated_at) {
  db::LiveTvRecording row;
  row.id = r.rec.id;
  // An empty rule id leaves the column null, which read_record turns back into empty text.
  if (!r.rec.rule_id.empty()) row.rule_id = r.rec.rule_id;
  row.user_id = r.rec.user_id;
  row.source_id = r.rec.source_id;
  row.channel_id = r.rec.channel_id;
  row.number = r.rec.number;
  row.programme_id = r.rec.programme_id;
  row.series_key = r.x.series_key;
  row.start_at = r.rec.start.unix();
  row.end_at = r.rec.end.unix();
  row.priority = r.x.priority;
  row.state = r.rec.state;
  row.section = std::string(section_of(r.rec.state));
  if (!r.x.path.empty()) row.path = r.x.path;
  row.media_file_id = r.rec.media_file_id;
  row.data = encode_record(r);
  row.created_at = r.x.created_at;
  row.updated_at = updated_at;
  row.bytes = r.rec.bytes;
  return row;
}

Result<Record> read_record(const db::LiveTvRecording& row) {
  Record r;
  auto v = json::parse(row.data);
  if (!v || !v->is_object())
    return fail(
        Error::invalid(fmt::format("recording {}: stored data is not a JSON object", row.id)));
  if (auto st = json::from_value(*v, r.rec); !st)
    return fail(st.error().wrap(fmt::format("recording {}", row.id)));
  if (auto st = json::from_value(*v, r.x); !st)
    return fail(st.error().wrap(fmt::format("recording {}", row.id)));
  // From here the columns win over the JSON. Fields not copied, such as bytes and channel_id, keep
  // their JSON value even if their column differs.
  r.rec.id = row.id;
  r.rec.rule_id = row.rule_id.value_or("");
  r.rec.user_id = row.user_id;
  r.rec.state = row.state;
  r.rec.start = Time::from_unix(row.start_at);
  r.rec.end = Time::from_unix(row.end_at);
  r.x.priority = row.priority;
  r.rec.media_file_id = row.media_file_id;
  // Unlike the rule id, a null path column leaves the JSON's path standing.
  if (row.path) r.x.path = *row.path;
  return r;
}

std::string encode_rule(const Rule& r) {
  RecordingRule v = r.r;
  v.can_cancel = false;
  return json::serialize(merged(json::to_value(v), json::to_value(r.x)));
}

db::LiveTvRecordingRule rule_row_of(const Rule& r) {
  return {.id = r.r.id,
          .user_id = r.r.user_id,
          .kind = r.r.kind,
          .series_key = r.r.series_key,
          .data = encode_rule(r),
          .created_at = r.x.created_at};
}

Result<Rule> read_rule(const db::LiveTvRecordingRule& row) {
  Rule r;
  auto v = json::parse(row.data);
  if (!v || !v->is_object())
    return fail(Error::invalid(fmt::format("rule {}: stored data is not a JSON object", row.id)));
  if (auto st = json::from_value(*v, r.r); !st)
    return fail(st.error().wrap(fmt::format("rule {}", row.id)));
  if (auto st = json::from_value(*v, r.x); !st)
    return fail(st.error().wrap(fmt::format("rule {}", row.id)));
  // Only the owner comes from its column; id, kind and series key are taken from the JSON.
  r.r.user_id = row.user_id;
  return r;
}

Result<std::string> new_id() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = TRY(crypto::random_bytes(26));
  std::string out;
  out.reserve(26);
  // 256 is a multiple of 32, so the low five bits pick each letter evenly: byte 91 gives index 27,
  // "3". The id carries 130 random bits.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

std::string occurrence_id(std::string_view rule_id, int64_t start) {
  std::string in(rule_id);
  // The zero byte marks where the rule id ends; without it "a1" with 23 and "a" with 123 would
  // hash the same text.
  in.push_back('\0');
  in += std::to_string(start);
  return crypto::hex_encode(crypto::sha256(in).substr(0, 16));
}

int64_t air_year(std::string_view air_date) {
  if (air_date.size() < 4) return 0;
  int64_t year = 0;
  const auto [p, ec] = std::from_chars(air_date.data(), air_date.data() + 4, year);
  // Parsing "19x5" succeeds with 19 but stops early, so the end pointer must be checked too.
  // "2024-05-01" gives 2024.
  if (ec != std::errc() || p != air_date.data() + 4 || year < 1800) return 0;
  return year;
}

std::vector<std::string> listing_categories(std::string_view text) {
  auto got = json::decode<std::vector<std::string>>(text);
  if (!got) return {};
  return std::move(*got);
}

}  // namespace vc::dvr
