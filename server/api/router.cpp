/*
 * Routes are kept as a tree with one level per path segment, and a pattern's handlers sit on the
 * node where it ends. The middleware chain is wrapped around dispatch once, by the first handle()
 * or serve(), so links must be added before either. A request runs through that chain first; only
 * then does dispatch walk the tree, put the parameters and pattern in the request's context and
 * call the handler, the fallback or a plain 404.
 */
#include "api/router.h"

#include <cstdio>
#include <cstdlib>

namespace vc::api {
namespace {

[[noreturn]] void programming_error(const std::string& what) {
  std::fprintf(stderr, "api router: %s\n", what.c_str());
  std::abort();
}

// The pieces are views into path, so its text must outlive them. Empty pieces are kept: "/" gives
// one empty segment and "/a/" gives "a" and "", which makes a trailing slash a different route.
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
    // Both digits must exist and be hex, so a cut-off "%2" is copied as it stands. "%2f" becomes 2
    // * 16 + 15 = 47, a slash, which splits nothing because the path was divided before decoding.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view PathParams::get(std::string_view name) const {
  // If a pattern uses one name twice, the leftmost value wins.
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

std::string_view path_param(const Request& req, std::string_view name) {
  const PathParams* p = req.context().value(kPathParams);
  return p ? p->get(name) : std::string_view();
}

void Router::use(Middleware m) {
  if (built_) programming_error("middleware added after the first route");
  chain_.push_back(std::move(m));
}

void Router::handle(std::string_view method, std::string_view pattern, Handler h) {
  if (!built_) {
    Handler inner = [this](Request& req, ResponseWriter& w) { dispatch(req, w); };
    // Wrapping from the last link to the first leaves the first one added outermost. Dispatch
    // reads the tree on each request, so routes registered after this point are still found.
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) inner = (*it)(std::move(inner));
    built_ = std::move(inner);
  }
  if (!pattern.starts_with('/'))
    programming_error("pattern must begin with /: " + std::string(pattern));
  Node* n = &root_;
  for (auto seg : segments(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      // A node has a single parameter child, shared by the patterns that pass through it, so they
      // must agree on its name: "/a/{id}" and "/a/{key}/b" cannot coexist.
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
  n->methods.emplace(std::string(method), std::move(h));
  n->pattern = std::string(pattern);
}

const Router::Node* Router::match(std::string_view raw_path, PathParams& params) const {
  // Literal segments win over parameters; backtrack when a literal branch
  // dead-ends.
  auto segs = segments(raw_path);
  std::function<const Node*(const Node*, size_t)> walk = [&](const Node* n,
                                                             size_t i) -> const Node* {
    // A node without methods is only a prefix of longer patterns and counts as no match.
    if (i == segs.size()) return n->methods.empty() ? nullptr : n;
    std::string seg = decode_segment(segs[i]);
    if (auto it = n->literal.find(seg); it != n->literal.end()) {
      if (const Node* r = walk(it->second.get(), i + 1)) return r;
    }
    // With "/items/new/x" and "/items/{id}/y", the path "/items/new/y" fails under "new" and comes
    // back here with id = "new". The value is popped if this branch fails too, so params holds
    // only the successful path. An empty segment never fills a parameter.
    if (n->param && !seg.empty()) {
      params.values.emplace_back(n->param_name, seg);
      if (const Node* r = walk(n->param.get(), i + 1)) return r;
      params.values.pop_back();
    }
    return nullptr;
  };
  return walk(&root_, 0);
}

bool Router::matches(std::string_view method, std::string_view path) const {
  PathParams p;
  const Node* n = match(path, p);
  return n && (n->methods.contains(method) || (method == "HEAD" && n->methods.contains("GET")));
}

void Router::dispatch(Request& req, ResponseWriter& w) {
  PathParams params;
  const Node* n = match(req.raw_path(), params);
  if (n) {
    auto it = n->methods.find(req.method());
    // HEAD falls back to the GET handler only when it has none of its own; matches() applies the
    // same rule.
    if (it == n->methods.end() && req.method() == "HEAD") it = n->methods.find("GET");
    if (it != n->methods.end()) {
      Context ctx =
          req.context()
              .with_value(kPathParams, std::make_shared<const PathParams>(std::move(params)))
              .with_value(kRoutePattern, std::make_shared<const std::string>(n->pattern));
      // The context is set on the request itself, so middleware that passed this same request on
      // can read the route pattern after the inner handler returns.
      req.set_context(std::move(ctx));
      it->second(req, w);
      return;
    }
  }
  // A known path asked with an unregistered method also ends here, not in a 405.
  if (fallback_) {
    fallback_(req, w);
    return;
  }
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(404);
  (void)w.write("404 page not found\n");
}

void Router::serve(Request& req, ResponseWriter& w) {
  // With no route registered the chain is still unbuilt, so it is made here and the middleware
  // runs even then.
  if (!built_) {
    Handler inner = [this](Request& r, ResponseWriter& rw) { dispatch(r, rw); };
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) inner = (*it)(std::move(inner));
    built_ = std::move(inner);
  }
  built_(req, w);
}

Handler Router::handler() {
  return [this](Request& req, ResponseWriter& w) { serve(req, w); };
}

}  // namespace vc::api
