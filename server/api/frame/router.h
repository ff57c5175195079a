// The path router: routes with {param} segments, one middleware chain that
// every request passes (matched or not), and a fallback for what no route
// takes. Routing is a plain request → response function, so tests call
// serve() with an in-memory request and a ResponseRecorder.
//
// Each route declares its facts (who may call it, whether it is media, …).
// The router matches a request before the chain runs and puts the match in
// the request context, so the chain's links read the facts of the route the
// request will actually reach instead of guessing from the path.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/http.h"
#include "http/path_params.h"

namespace vc::api {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using Middleware = std::function<Handler(Handler next)>;

struct Operation;

using http::path_param;
using http::PathParams;

// Who may call a route.
enum class Access {
  Public,    // anyone; a credential that verifies still names the person
  SignedIn,  // a signed-in person: the default, so a route that forgets is closed
  Admin,     // a signed-in admin; marked in the document, refused by the operation's checks
};

// What the middleware chain needs to know about a route, declared with it.
struct RouteFacts {
  Access access = Access::SignedIn;
  bool media = false;       // media bytes: a media token opens it; players elsewhere may fetch it
  bool cast = false;        // a cast token may call it (only while casting is on)
  bool offline = false;     // an offline token may open it, if made for the download it names
  bool streamed = false;    // written as it goes: never buffered, compressed or tagged
  bool etag = false;        // a polled JSON listing: weak ETag, 304 while unchanged
  bool cross_site = false;  // a browser on another site may change state through it
  // Answered at once from memory, through the whole chain: the I/O thread
  // that read the request runs it (a literal path only; a request with a
  // credential still goes to a worker, as checking it may read storage).
  bool on_io_thread = false;
  // A player reads its answers: the frame refuses it in plain text, never
  // with a problem document.
  bool plain_refusals = false;
  // A small write carried out whole although its client leaves right after
  // sending it (a player's closing progress report): the HTTP server does
  // not end its context when the connection closes. Reads and streams never
  // are: they stop when nobody is left to read them.
  bool outlives_client = false;
};

// The route a request reaches, found before the chain runs.
struct RouteMatch {
  std::string pattern;                   // "/api/items/{id}"; "" when no route takes it
  const Operation* operation = nullptr;  // the declared operation, if it is one
  PathParams params;
  // The route's facts. A request no route takes is signed-in under /api/
  // (401 before the plain 404) and public elsewhere (the web client).
  RouteFacts facts;
  const Handler* handler = nullptr;  // the router runs it; nullptr: the fallback answers
};
inline const ContextKey<RouteMatch> kRouteMatch;
// The request's match; nullptr outside a router.
const RouteMatch* route_of(const Context& ctx);
// The facts of the request's route; signed-in and nothing else outside a router.
const RouteFacts& facts_of(const Request& req);

// One registered route, as the router lists it.
struct RouteInfo {
  std::string method;
  std::string pattern;
  RouteFacts facts;
  const Operation* operation = nullptr;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds the next link of the chain (outermost first). A link added after
  // the first route is a programming error that stops the program.
  void use(Middleware m);
  // Registers a handler for a method ("GET", "POST"…) and a pattern of
  // "/"-separated segments, each literal or "{name}". A second handler for
  // the same method and pattern stops the program.
  void handle(std::string_view method, std::string_view pattern, RouteFacts facts, Handler h,
              const Operation* operation = nullptr);
  // A route with the default facts: signed-in, nothing else.
  void handle(std::string_view method, std::string_view pattern, Handler h) {
    handle(method, pattern, RouteFacts{}, std::move(h));
  }
  // Takes every request that no route matches (the web client).
  void set_fallback(Handler h) { fallback_ = std::move(h); }

  // Matches the request, puts the match in its context, then runs it
  // through the chain and the route.
  void serve(Request& req, ResponseWriter& w);
  // serve() as a Handler for the HTTP server; the router must outlive it.
  Handler handler();
  // Whether the request reaches an on_io_thread route without a credential
  // and the route can answer it from memory now (the HTTP server's
  // on_io_thread test).
  bool on_io_thread(const Request& req) const;

  // Requests that may change state (any method but GET, HEAD and OPTIONS)
  // begun and ended so far. An answer read from storage after the two were
  // seen equal stays right until `begun` moves: every change begun by then
  // had ended, so the read saw it, and every later one moves `begun`.
  struct Writes {
    uint64_t begun = 0;
    uint64_t ended = 0;
  };
  Writes writes() const {
    // ended first: a pair read this way never counts a write ended that it
    // has not seen begin.
    uint64_t ended = writes_ended_.load(std::memory_order_acquire);
    return {writes_begun_.load(std::memory_order_acquire), ended};
  }

  // The route a request reaches (HEAD falls back to GET). For a CORS
  // preflight the facts are those of the route it asks about.
  RouteMatch match(const Request& req) const;
  // Whether a method and path are routed (for tests and the fallback).
  bool matches(std::string_view method, std::string_view path) const;
  // Every route, in pattern order.
  std::vector<RouteInfo> routes() const;

 private:
  struct Route {
    Handler handler;
    RouteFacts facts;
    const Operation* operation = nullptr;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::map<std::string, Route, std::less<>> methods;
    std::string pattern;
  };
  const Node* find(std::string_view raw_path, PathParams& params) const;
  // The innermost step: the matched route's handler, else the fallback.
  void run(Request& req, ResponseWriter& w);
  void build_chain();

  struct Literal {
    std::string method;
    std::string path;
    std::function<bool(const Request&)> ready;  // empty: always
  };
  std::vector<Literal> io_thread_routes_;
  std::atomic<uint64_t> writes_begun_ = 0;
  std::atomic<uint64_t> writes_ended_ = 0;

  std::vector<Middleware> chain_;
  Node root_;
  Handler fallback_;
  Handler built_;  // the chain around dispatch, made on the first route
};

// Percent-decodes one path segment ("a%20b" → "a b"); bad escapes stay.
std::string decode_segment(std::string_view s);

}  // namespace vc::api
