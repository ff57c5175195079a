/*
 * Keeps the routes in a tree with a node for each path segment and runs requests through one
 * middleware chain. handle() grows the tree and closes the chain; serve() then matches a request,
 * stores the match in its context and calls the chain, whose innermost step, run(), reads that
 * match back to pick the handler. Links are therefore added before the first route. Mistakes in
 * registering stop the program, while a request that no route takes still passes the whole chain.
 */
#include "api/frame/router.h"

#include <cstdio>
#include <cstdlib>

#include "api/frame/operation.h"

namespace vc::api {
namespace {

[[noreturn]] void programming_error(const std::string& what) {
  std::fprintf(stderr, "api router: %s\n", what.c_str());
  std::abort();
}

// Drops one leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and
// "", and "/" gives a single "". The views point into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex, else the % is copied as it is. "%41" gives 4 * 16 + 1 =
    // 65, an "A". Decoding happens once: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const RouteMatch* route_of(const Context& ctx) {
  return ctx.value(kRouteMatch);
}

const RouteFacts& facts_of(const Request& req) {
  // Static, because the function returns a reference that must stay valid after it ends.
  static const RouteFacts kNone;
  const RouteMatch* m = route_of(req.context());
  return m ? m->facts : kNone;
}

void Router::use(Middleware m) {
  // The chain is already wrapped by then, so a later link would never run.
  if (built_) programming_error("middleware added after the first route");
  chain_.push_back(std::move(m));
}

void Router::build_chain() {
  Handler inner = [this](Request& req, ResponseWriter& w) { run(req, w); };
  // Wrapping goes from the last link to the first, so the first one added ends up outermost: links
  // A and B give A(B(run)).
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) inner = (*it)(std::move(inner));
  built_ = std::move(inner);
}

void Router::handle(std::string_view method, std::string_view pattern, RouteFacts facts, Handler h,
                    const Operation* operation) {
  if (!built_) build_chain();
  if (!pattern.starts_with('/'))
    programming_error("pattern must begin with /: " + std::string(pattern));
  Node* n = &root_;
  for (auto seg : segments(pattern)) {
    // The size test comes first, as front() and back() need a non-empty segment.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      // A node has one parameter child with one name, so "/items/{id}" and "/items/{key}/files"
      // cannot both be registered.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        programming_error("conflicting parameter names {" + n->param_name + "} and {" + name +
                          "} in " + std::string(pattern));
      }
      n = n->param.get();
    } else {
      auto it = n->literal.find(seg);
      if (it == n->literal.end())
        it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (n->methods.contains(method))
    programming_error("route registered twice: " + std::string(method) + " " +
                      std::string(pattern));
  n->methods.emplace(std::string(method), Route{std::move(h), facts, operation});
  // Kept on the node, where all methods of the path share it.
  n->pattern = std::string(pattern);
  if (facts.on_io_thread) {
    if (pattern.find('{') != std::string_view::npos)
      programming_error("an I/O thread route needs a literal path: " + std::string(pattern));
    io_thread_routes_.push_back(
        {std::string(method), std::string(pattern), operation ? operation->io_ready : nullptr});
  }
}

bool Router::on_io_thread(const Request& req) const {
  if (io_thread_routes_.empty()) return false;
  // Signing in by any of these may read the database; a query may carry a
  // token too.
  if (!req.raw_query().empty() || !req.header("Authorization").empty() ||
      !req.header("Cookie").empty())
    return false;
  const std::string& method = req.method();
  // The raw path is compared without decoding and the method without the HEAD to GET step, so any
  // other spelling of the route is left to a worker.
  for (const Literal& r : io_thread_routes_)
    if (r.method == method && r.path == req.raw_path()) return !r.ready || r.ready(req);
  return false;
}

const Router::Node* Router::find(std::string_view raw_path, PathParams& params) const {
  // Literal segments win over parameters; backtrack when a literal branch
  // dead-ends.
  auto segs = segments(raw_path);
  // With "/a/b/c" and "/a/{x}/d" registered, "/a/b/d" first goes into the literal "b", finds no
  // "d" there, comes back and matches with x = "b". The lambda takes itself as an argument in
  // order to recurse.
  auto walk = [&](auto& self, const Node* n, size_t i) -> const Node* {
    // A node without methods is only a step on the way to longer routes, so it counts as a dead
    // end.
    if (i == segs.size()) return n->methods.empty() ? nullptr : n;
    // Most segments have no escapes and are looked up as they are.
    std::string decoded;
    std::string_view seg = segs[i];
    if (seg.find('%') != std::string_view::npos) {
      decoded = decode_segment(seg);
      seg = decoded;
    }
    if (auto it = n->literal.find(seg); it != n->literal.end()) {
      if (const Node* r = self(self, it->second.get(), i + 1)) return r;
    }
    // A parameter never takes an empty segment: "/items/" does not reach "/items/{id}".
    if (n->param && !seg.empty()) {
      params.values.emplace_back(n->param_name, std::string(seg));
      if (const Node* r = self(self, n->param.get(), i + 1)) return r;
      // Undoes the value of a branch that failed, so params ends up with those of the matching
      // path alone.
      params.values.pop_back();
    }
    return nullptr;
  };
  return walk(walk, &root_, 0);
}

RouteMatch Router::match(const Request& req) const {
  RouteMatch m;
  const Node* n = find(req.raw_path(), m.params);
  const std::string& method = req.method();
  const Route* route = nullptr;
  if (n) {
    auto it = n->methods.find(method);
    // A HEAD handler registered for the path goes before the GET one.
    if (it == n->methods.end() && method == "HEAD") it = n->methods.find("GET");
    if (it != n->methods.end()) route = &it->second;
  }
  if (route) {
    m.pattern = n->pattern;
    m.operation = route->operation;
    m.facts = route->facts;
    // Points into the route tree, so the match must not outlive the router.
    m.handler = &route->handler;
    return m;
  }
  // The path may have matched although the method did not; its parameters must not reach the
  // fallback.
  m.params.values.clear();
  // A preflight asks on behalf of another method; CORS answers it with that
  // route's facts. Nothing is run for it.
  if (n && method == "OPTIONS") {
    auto it = n->methods.find(req.header("Access-Control-Request-Method"));
    if (it == n->methods.end()) it = n->methods.find("GET");
    // find() returns only nodes that have a method, so begin() is a real route here.
    if (it == n->methods.end()) it = n->methods.begin();
    m.facts = it->second.facts;
    return m;
  }
  // Either form of the path beginning with /api/ is enough to ask for a sign-in.
  bool api = req.path().starts_with("/api/") || req.raw_path().starts_with("/api/");
  m.facts = RouteFacts{.access = api ? Access::SignedIn : Access::Public};
  return m;
}

bool Router::matches(std::string_view method, std::string_view path) const {
  PathParams p;
  const Node* n = find(path, p);
  return n && (n->methods.contains(method) || (method == "HEAD" && n->methods.contains("GET")));
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  std::function<void(const Node&)> walk = [&](const Node& n) {
    for (const auto& [method, route] : n.methods)
      out.push_back({method, n.pattern, route.facts, route.operation});
    // Map order puts sibling literals in alphabetical order, with the parameter branch after them.
    for (const auto& [seg, child] : n.literal) walk(*child);
    if (n.param) walk(*n.param);
  };
  walk(root_);
  return out;
}

void Router::run(Request& req, ResponseWriter& w) {
  const RouteMatch* m = route_of(req.context());
  // A preflight's match has facts but no handler, so one that no link has answered goes on to the
  // fallback.
  if (m && m->handler) {
    (*m->handler)(req, w);
    return;
  }
  if (fallback_) {
    fallback_(req, w);
    return;
  }
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(404);
  (void)w.write("404 page not found\n");
}

void Router::serve(Request& req, ResponseWriter& w) {
  if (!built_) build_chain();
  const std::string& method = req.method();
  // Counts the write as ended in its destructor, so that this happens on each way out of serve(),
  // an exception included. Otherwise the two counters would never be equal again.
  struct CountWrite {
    std::atomic<uint64_t>* ended = nullptr;
    ~CountWrite() {
      if (ended) ended->fetch_add(1, std::memory_order_acq_rel);
    }
  } count;
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
    writes_begun_.fetch_add(1, std::memory_order_acq_rel);
    count.ended = &writes_ended_;
  }
  auto m = std::make_shared<const RouteMatch>(match(req));
  // The parameters alone, for handlers below the API frame; they share the
  // match's allocation.
  std::shared_ptr<const PathParams> params(m, &m->params);
  // params was made from m before m is moved here. The context now shares ownership of the match,
  // which keeps the pointers from route_of() valid while the context lives.
  req.set_context(req.context()
                      .with_value(kRouteMatch, std::move(m))
                      .with_value(http::kPathParams, std::move(params)));
  built_(req, w);
}

Handler Router::handler() {
  return [this](Request& req, ResponseWriter& w) { serve(req, w); };
}

}  // namespace vc::api
