// The document walk: expat tokens into channels and programmes, one element
// at a time, then the per-channel ordering and overlap rule.
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <ranges>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "xmltv/xmltv.h"

namespace vc::xmltv {

namespace {

constexpr size_t kMaxDepth = 64;
constexpr int64_t kMaxTitle = 300;
constexpr size_t kMaxDescription = 4000;  // characters, as cap_description keeps
constexpr auto kMaxLength = std::chrono::hours(24);
constexpr auto kMinLeft = std::chrono::seconds(60);
constexpr size_t kBatch = 2048;  // programmes handed to a sink at once

// One element of a channel or programme, decoded whole. Nodes live in the
// parser's arena and are reused from one channel or programme to the next,
// so their strings and lists keep what they had allocated: a feed has
// hundreds of thousands of elements of the same few shapes.
struct Node {
  std::string name;  // local name
  std::string text;  // the element's own character data

  // Empties the node, keeping what its members had allocated.
  void reset() {
    name.clear();
    text.clear();
    attr_count_ = 0;
    kids_.clear();
  }
  void add_attr(std::string_view key, std::string_view value) {
    if (attr_count_ == attrs_.size()) attrs_.emplace_back();
    auto& [k, v] = attrs_[attr_count_++];
    k.assign(key);
    v.assign(value);
  }
  void add_child(const Node& child) { kids_.push_back(&child); }

  const std::string* attr(std::string_view key) const {
    for (size_t i = 0; i < attr_count_; ++i)
      if (attrs_[i].first == key) return &attrs_[i].second;
    return nullptr;
  }
  std::string_view attr_or_empty(std::string_view key) const {
    const auto* v = attr(key);
    return v ? std::string_view(*v) : std::string_view();
  }

  // The child elements in document order.
  auto children() const {
    return kids_ | std::views::transform([](const Node* c) -> const Node& { return *c; });
  }

 private:
  std::vector<std::pair<std::string, std::string>> attrs_;  // the first attr_count_ are set
  size_t attr_count_ = 0;
  std::vector<const Node*> kids_;
};

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

int64_t code_points(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first value that is not empty after clean().
template <class F>
std::string first_text(const Node& n, std::string_view child, F&& value) {
  for (const auto& c : n.children()) {
    if (c.name != child) continue;
    std::string v = clean(value(c));
    if (!v.empty()) return v;
  }
  return {};
}

std::string first_child_text(const Node& n, std::string_view child) {
  return first_text(n, child, [](const Node& c) -> const std::string& { return c.text; });
}

bool has_child(const Node& n, std::string_view child) {
  for (const auto& c : n.children())
    if (c.name == child) return true;
  return false;
}

// The path of an address, or the whole text when it reads as none.
std::string_view url_path(std::string_view s) {
  std::string_view rest = s;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    rest = s.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
  }
  auto end = rest.find_first_of("?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

enum class IconTest { Any, Poster, Picture };

std::string first_icon(const Node& n, IconTest test) {
  for (const auto& c : n.children()) {
    if (c.name != "icon") continue;
    std::string src = clean(c.attr_or_empty("src"));
    if (src.empty()) continue;
    const bool poster = url_path(src).starts_with("/posters/");
    if (test == IconTest::Any || (test == IconTest::Poster) == poster) return src;
  }
  return {};
}

std::string air_date(const Node& n) {
  std::string d = first_child_text(n, "date");
  if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) return {};
  if (d.size() == 4) return d;
  if (d.size() != 8) return {};
  const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(4, 2)),
            day = std::stoi(d.substr(6, 2));
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12) return {};
  const int max = m == 2 && leap ? 29 : kDays[static_cast<size_t>(m - 1)];
  if (day < 1 || day > max) return {};
  return fmt::format("{}-{}-{}", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2));
}

std::vector<std::string> categories(const Node& n) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : n.children()) {
    if (c.name != "category") continue;
    std::string v = clean(c.text);
    if (v.empty()) continue;
    if (!seen.insert(to_lower_ascii(v)).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

bool hd(const Node& n) {
  for (const auto& v : n.children()) {
    if (v.name != "video") continue;
    for (const auto& q : v.children())
      if (q.name == "quality" && to_upper_ascii(clean(q.text)).starts_with("HD")) return true;
  }
  return false;
}

std::string rating(const Node& n) {
  for (const auto& r : n.children()) {
    if (r.name != "rating") continue;
    std::string v = first_child_text(r, "value");
    if (!v.empty()) return v;
  }
  return {};
}

// The digits at s[i], advancing i: their value when there are 1 to most.
std::optional<int64_t> digit_run(std::string_view s, size_t& i, size_t most) {
  const size_t from = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from <= most)
    v = v * 10 + (s[i++] - '0');
  const size_t n = i - from;
  if (n == 0 || n > most) return std::nullopt;
  return v;
}

// The on-screen form "S2E5" or "s02 e05": a season of one to four digits,
// one space or none, and an episode of one to five.
std::optional<EpisodeNumber> parse_onscreen(std::string_view s) {
  size_t i = 0;
  if (s.empty() || (s[i] != 'S' && s[i] != 's')) return std::nullopt;
  ++i;
  const auto season = digit_run(s, i, 4);
  if (!season) return std::nullopt;
  if (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size() || (s[i] != 'E' && s[i] != 'e')) return std::nullopt;
  ++i;
  const auto episode = digit_run(s, i, 5);
  if (!episode || i != s.size()) return std::nullopt;
  return EpisodeNumber{.season = season, .episode = episode};
}

void episode_numbers(const Node& n, Programme& p, std::string& dd_progid) {
  std::string onscreen, ns;
  bool have_onscreen = false, have_ns = false, have_dd = false;
  for (const auto& c : n.children()) {
    if (c.name != "episode-num") continue;
    std::string system = to_lower_ascii(clean(c.attr_or_empty("system")));
    std::string value = clean(c.text);
    if (value.empty()) continue;
    if (system == "onscreen" && !have_onscreen) {
      onscreen = std::move(value);
      have_onscreen = true;
    } else if (system == "xmltv_ns" && !have_ns) {
      ns = std::move(value);
      have_ns = true;
    } else if (system == "dd_progid" && !have_dd) {
      dd_progid = std::move(value);
      have_dd = true;
    }
  }
  if (auto shown = parse_onscreen(onscreen)) {
    p.season = shown->season;
    p.episode = shown->episode;
  } else if (auto parsed = parse_ns(ns)) {
    p.season = parsed->season;
    p.episode = parsed->episode;
  } else {
    p.episode_label = onscreen;
  }
  if (dd_progid.size() >= 2) {
    std::string head = to_upper_ascii(dd_progid.substr(0, 2));
    if (head == "EP") p.kind = "episode";
    if (head == "MV") p.kind = "movie";
    if (head == "SH") p.kind = "show";
  }
}

std::string series_key(const Node& n, const std::string& dd_progid) {
  std::string unnamed;
  for (const auto& c : n.children()) {
    if (c.name != "series-id") continue;
    std::string v = clean(c.text);
    if (v.empty()) continue;
    const auto* system = c.attr("system");
    if (system && to_lower_ascii(clean(*system)) == "cseries") return v;
    if (!system && unnamed.empty()) unnamed = std::move(v);
  }
  if (!unnamed.empty()) return unnamed;
  if (dd_progid.empty()) return {};
  return dd_progid.substr(0, dd_progid.find('.'));
}

// A programme from its element; nothing when it must be dropped.
std::optional<Programme> build(const Node& n) {
  auto start = parse_time(n.attr_or_empty("start"));
  auto stop = parse_time(n.attr_or_empty("stop"));
  if (!start || !stop || *stop <= *start || stop->since(*start) > kMaxLength) return std::nullopt;
  Programme p;
  p.title = first_child_text(n, "title");
  if (p.title.empty() || code_points(p.title) > kMaxTitle) return std::nullopt;
  p.start = *start;
  p.stop = *stop;
  p.channel = clean(n.attr_or_empty("channel"));
  p.episode_title = first_child_text(n, "sub-title");
  p.air_date = air_date(n);
  p.categories = categories(n);
  p.hd = hd(n);
  p.rating = rating(n);
  // A text of no more bytes than the cap has characters is kept as it is.
  std::string description = first_child_text(n, "desc");
  p.description =
      description.size() <= kMaxDescription ? std::move(description) : cap_description(description);
  p.picture = first_icon(n, IconTest::Picture);
  p.poster = first_icon(n, IconTest::Poster);
  p.is_new = has_child(n, "new");
  p.live = has_child(n, "live");
  p.repeat = has_child(n, "previously-shown");
  std::string dd_progid;
  episode_numbers(n, p, dd_progid);
  p.series_key = series_key(n, dd_progid);
  return p;
}

}  // namespace

struct Parser::State {
  Keep keep;
  Time from;
  Time to;
  XML_Parser xml = nullptr;

  // The walk.
  int depth = 0;  // open elements
  bool root_started = false;
  bool root_ended = false;
  std::optional<Error> failure;  // the first error, already wrapped
  std::vector<Node*> open;       // the element being decoded, innermost last
  Node* current = nullptr;       // the channel or programme being decoded
  // Every node of the element being decoded, the first used of them: a
  // deque, so a node stays where it is while more are added.
  std::deque<Node> arena;
  size_t arena_used = 0;
  bool decoding = false;
  int skip_depth = 0;  // > 0 while skipping an element inside tv

  // What is collected.
  Feed feed;
  std::set<std::string, std::less<>> seen;
  std::unordered_map<std::string, size_t> kept;  // channel id → list (or run) index
  std::vector<std::vector<Programme>> lists;

  // Streaming: each kept channel's place in its own start order, and what
  // waits to be handed over.
  struct Run {
    std::string id;
    std::optional<Time> last_start;  // as listed, before any overlap moved it
    std::optional<Time> last_stop;   // of the last programme kept
    bool unordered = false;
    int64_t overlaps = 0;
    int64_t dropped = 0;
  };
  Sink* sink = nullptr;
  std::vector<Run> runs;
  std::vector<Programme> batch;

  bool in_window(const Programme& p) const {
    return (from.is_zero() || p.stop > from) && (to.is_zero() || p.start < to);
  }

  // The overlap rule for the next programme of a channel taken in start
  // order: a start before the end of the last kept moves to that end, and
  // what is left under a minute is dropped. Whether p is kept.
  bool place(Programme& p, std::optional<Time>& last_stop, int64_t& overlaps,
             int64_t& dropped) const {
    if (last_stop && p.start < *last_stop) {
      if (p.stop < last_stop->add(kMinLeft)) {
        ++dropped;
        return false;
      }
      p.start = *last_stop;
      if (!in_window(p)) return false;
      ++overlaps;
    }
    last_stop = p.stop;
    return true;
  }

  // A node of the arena, emptied, with the element's name and attributes.
  Node& new_node(std::string_view name, const XML_Char** attrs) {
    if (arena_used == arena.size()) arena.emplace_back();
    Node& n = arena[arena_used++];
    n.reset();
    n.name.assign(name);
    for (int i = 0; attrs[i] && attrs[i + 1]; i += 2)
      n.add_attr(local_name(attrs[i]), attrs[i + 1]);
    return n;
  }

  void stop_with(Error e) { stop_as(std::move(e).wrap("xmltv")); }

  // A sink's own error stands as it is.
  void stop_as(Error e) {
    if (!failure) failure = std::move(e);
    XML_StopParser(xml, XML_FALSE);
  }

  bool flush() {
    if (batch.empty()) return true;
    auto st = sink->programmes(batch);
    batch.clear();
    // The sink may have taken the list whole: the next batch is not grown
    // a programme at a time.
    batch.reserve(kBatch);
    if (!st) stop_as(std::move(st).error());
    return static_cast<bool>(st);
  }

  void channel_done() {
    const Node& n = *current;
    std::string id = clean(n.attr_or_empty("id"));
    std::string lcn = first_child_text(n, "lcn");
    std::string logo = first_icon(n, IconTest::Any);
    if (id.empty() || seen.contains(id)) return;
    Channel c{.id = id, .names = {}, .lcn = std::move(lcn), .logo = std::move(logo)};
    for (const auto& child : n.children()) {
      if (child.name != "display-name") continue;
      std::string v = clean(child.text);
      if (!v.empty()) c.names.push_back(std::move(v));
    }
    seen.insert(id);
    const bool keep_it = !keep || keep(c);
    if (sink) {
      if (auto st = sink->channel(c); !st) return stop_as(std::move(st).error());
    }
    feed.channels.push_back(std::move(c));
    if (!keep_it) return;
    if (sink) {
      kept.emplace(id, runs.size());
      runs.push_back(Run{.id = id});
    } else {
      kept.emplace(id, lists.size());
      lists.emplace_back();
    }
  }

  void stream(Run& run, const Node& n) {
    if (run.unordered) return;
    auto p = build(n);
    if (!p) {
      ++run.dropped;
      return;
    }
    if (!in_window(*p)) return;
    if (run.last_start && p->start < *run.last_start) {
      run.unordered = true;
      return;
    }
    run.last_start = p->start;
    if (!place(*p, run.last_stop, run.overlaps, run.dropped)) return;
    batch.push_back(std::move(*p));
    if (batch.size() >= kBatch) flush();
  }

  void programme_done() {
    const Node& n = *current;
    auto it = kept.find(clean(n.attr_or_empty("channel")));
    if (it == kept.end()) return;
    if (sink) return stream(runs[it->second], n);
    auto p = build(n);
    if (!p) {
      ++feed.dropped;
      return;
    }
    if (!in_window(*p)) return;
    lists[it->second].push_back(std::move(*p));
  }

  void finish_lists() {
    for (auto& list : lists) {
      std::stable_sort(list.begin(), list.end(),
                       [](const Programme& a, const Programme& b) { return a.start < b.start; });
      std::optional<Time> last_stop;
      for (auto& p : list)
        if (place(p, last_stop, feed.overlaps, feed.dropped))
          feed.programmes.push_back(std::move(p));
    }
    lists.clear();
  }

  // The streaming end: what waits handed over, the counts of the channels
  // that stayed in order.
  bool finish_runs() {
    if (!flush()) return false;
    for (const auto& run : runs) {
      if (run.unordered) {
        feed.unordered.push_back(run.id);
        continue;
      }
      feed.overlaps += run.overlaps;
      feed.dropped += run.dropped;
    }
    runs.clear();
    return true;
  }
};

namespace {

using State = Parser::State;

// Whether channel_done or build reads a child element of this name.
bool read_child(std::string_view element, std::string_view child) {
  static constexpr std::string_view kChannel[] = {"display-name", "lcn", "icon"};
  static constexpr std::string_view kProgramme[] = {
      "title",    "sub-title", "desc", "date", "category",         "video",
      "rating",   "icon",      "new",  "live", "previously-shown", "episode-num",
      "series-id"};
  const auto has = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), child) != std::end(names);
  };
  return element == "channel" ? has(kChannel) : has(kProgramme);
}

void on_start(void* data, const XML_Char* raw_name, const XML_Char** attrs) {
  auto* s = static_cast<State*>(data);
  if (s->failure) return;
  const std::string_view name = local_name(raw_name);
  ++s->depth;
  if (static_cast<size_t>(s->depth) > kMaxDepth)
    return s->stop_with(Error::invalid("the document is nested too deeply"));
  if (s->depth == 1) {
    if (s->root_ended) return s->stop_with(Error::invalid(fmt::format("<{}> after </tv>", name)));
    if (name != "tv")
      return s->stop_with(Error::invalid(fmt::format("<{}> where <tv> should be", name)));
    s->root_started = true;
    return;
  }
  if (s->skip_depth > 0) {
    ++s->skip_depth;
    return;
  }
  if (!s->decoding) {
    if (s->depth == 2 && (name == "channel" || name == "programme")) {
      s->decoding = true;
      s->arena_used = 0;
      s->current = &s->new_node(name, attrs);
      s->open.assign(1, s->current);
    } else {
      s->skip_depth = 1;
    }
    return;
  }
  // What the reader never looks at (credits, lengths, audio, reviews…) is
  // skipped whole, not decoded: a real feed's credits alone are several
  // elements a programme.
  if (s->open.size() == 1 && !read_child(s->current->name, name)) {
    s->skip_depth = 1;
    return;
  }
  Node& n = s->new_node(name, attrs);
  s->open.back()->add_child(n);
  s->open.push_back(&n);
}

void on_end(void* data, const XML_Char*) {
  auto* s = static_cast<State*>(data);
  if (s->failure) return;
  --s->depth;
  if (s->depth == 0) {
    s->root_ended = true;
    return;
  }
  if (s->skip_depth > 0) {
    --s->skip_depth;
    return;
  }
  if (!s->decoding) return;
  s->open.pop_back();
  if (!s->open.empty()) return;
  s->decoding = false;
  if (s->current->name == "channel")
    s->channel_done();
  else
    s->programme_done();
}

void on_text(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<State*>(data);
  if (s->failure || !s->decoding || s->skip_depth > 0 || s->open.empty()) return;
  s->open.back()->text.append(text, static_cast<size_t>(len));
}

void on_decl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* s = static_cast<State*>(data);
  if (!encoding) return;
  const std::string name = to_lower_ascii(encoding);
  if (name == "utf-8" || name == "ascii" || name == "us-ascii") return;
  s->stop_with(Error::invalid(fmt::format("unsupported encoding {}", quote(encoding))));
}

void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<State*>(data)->stop_with(Error::invalid("entity declarations are not accepted"));
}

void on_skipped_entity(void* data, const XML_Char* name, int) {
  static_cast<State*>(data)->stop_with(
      Error::invalid(fmt::format("XML syntax error: undefined entity &{};", name)));
}

}  // namespace

Parser::Parser(Keep keep, Time from, Time to) : s_(std::make_unique<State>()) {
  s_->keep = std::move(keep);
  s_->from = from;
  s_->to = to;
  // Named at creation, expat reads the bytes as UTF-8 whatever the
  // declaration says; the declaration is judged by on_decl instead (expat
  // itself would also take ISO-8859-1 and UTF-16).
  s_->xml = XML_ParserCreate("UTF-8");
  XML_SetUserData(s_->xml, s_.get());
  XML_SetElementHandler(s_->xml, on_start, on_end);
  XML_SetCharacterDataHandler(s_->xml, on_text);
  XML_SetXmlDeclHandler(s_->xml, on_decl);
  XML_SetEntityDeclHandler(s_->xml, on_entity_decl);
  XML_SetSkippedEntityHandler(s_->xml, on_skipped_entity);
  XML_SetParamEntityParsing(s_->xml, XML_PARAM_ENTITY_PARSING_NEVER);
}

Parser::Parser(Keep keep, Time from, Time to, Sink& sink) : Parser(std::move(keep), from, to) {
  s_->sink = &sink;
}

Parser::~Parser() {
  if (s_->xml) XML_ParserFree(s_->xml);
}

namespace {

// The error for a token expat refused, in the reader's own words where the
// document's structure is at fault.
Error syntax_error(State& s, bool final_chunk) {
  const XML_Error code = XML_GetErrorCode(s.xml);
  if (code == XML_ERROR_NO_ELEMENTS || (final_chunk && s.root_started && !s.root_ended)) {
    if (!s.root_started) return Error::invalid("no <tv> element");
    return Error::invalid("unexpected EOF");
  }
  if (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT || (code == XML_ERROR_SYNTAX && s.depth == 0) ||
      (code == XML_ERROR_INVALID_TOKEN && s.depth == 0 && !s.root_started)) {
    int offset = 0, size = 0;
    const char* ctx = XML_GetInputContext(s.xml, &offset, &size);
    if (ctx && offset >= 0 && offset < size) {
      std::string_view rest(ctx + offset, static_cast<size_t>(size - offset));
      if (!rest.empty() && rest[0] != '<') return Error::invalid("text outside <tv>");
      if (s.root_ended && rest.size() > 1) {
        auto end = rest.find_first_of(" \t\r\n/>", 1);
        std::string name(
            local_name(rest.substr(1, end == std::string_view::npos ? rest.size() - 1 : end - 1)));
        return Error::invalid(fmt::format("<{}> after </tv>", name));
      }
    }
  }
  return Error::invalid(fmt::format("XML syntax error on line {}: {}",
                                    XML_GetCurrentLineNumber(s.xml), XML_ErrorString(code)));
}

}  // namespace

Status Parser::feed(std::string_view bytes) {
  if (s_->failure) return fail(*s_->failure);
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1 << 20);
    if (XML_Parse(s_->xml, bytes.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
      if (!s_->failure) s_->failure = syntax_error(*s_, false).wrap("xmltv");
      return fail(*s_->failure);
    }
    bytes.remove_prefix(n);
  }
  return ok();
}

vc::Result<Feed> Parser::finish() {
  if (s_->failure) return fail(*s_->failure);
  if (XML_Parse(s_->xml, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
    if (!s_->failure) s_->failure = syntax_error(*s_, true).wrap("xmltv");
    return fail(*s_->failure);
  }
  if (s_->failure) return fail(*s_->failure);
  if (!s_->root_ended) {
    s_->failure =
        Error::invalid(s_->root_started ? "unexpected EOF" : "no <tv> element").wrap("xmltv");
    return fail(*s_->failure);
  }
  if (s_->sink) {
    if (!s_->finish_runs()) return fail(*s_->failure);
  } else {
    s_->finish_lists();
  }
  return std::move(s_->feed);
}

vc::Result<Feed> parse(io::Reader& r, Keep keep, Time from, Time to) {
  Parser p(std::move(keep), from, to);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = r.read(buf);
    if (!n) return fail(std::move(n).error().wrap("xmltv"));
    if (*n == 0) break;
    TRY(p.feed(std::string_view(buf.data(), *n)));
  }
  return p.finish();
}

}  // namespace vc::xmltv
