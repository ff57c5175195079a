// The path router: routes with {param} segments, one middleware chain that
// every request passes (matched or not), and a fallback for what no route
// takes. Routing is a plain request → response function, so tests call
// serve() with an in-memory request and a ResponseRecorder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace vc::api {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using Middleware = std::function<Handler(Handler next)>;

// The path parameters of the matched route ({id} → "12"), decoded.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> values;
  std::string_view get(std::string_view name) const;
};
inline const ContextKey<PathParams> kPathParams;
// The parameter of the request's route, "" when absent.
std::string_view path_param(const Request& req, std::string_view name);
// The pattern of the matched route ("/api/items/{id}"), "" when none.
inline const ContextKey<std::string> kRoutePattern;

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
  void handle(std::string_view method, std::string_view pattern, Handler h);
  // Takes every request that no route matches (the web client).
  void set_fallback(Handler h) { fallback_ = std::move(h); }

  // Runs the request through the chain and the route.
  void serve(Request& req, ResponseWriter& w);
  // serve() as a Handler for the HTTP server; the router must outlive it.
  Handler handler();

  // Whether a method and path are routed (for tests and the fallback).
  bool matches(std::string_view method, std::string_view path) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::map<std::string, Handler, std::less<>> methods;
    std::string pattern;
  };
  const Node* match(std::string_view raw_path, PathParams& params) const;
  void dispatch(Request& req, ResponseWriter& w);

  std::vector<Middleware> chain_;
  Node root_;
  Handler fallback_;
  Handler built_;  // the chain around dispatch, made on the first route
};

// Percent-decodes one path segment ("a%20b" → "a b"); bad escapes stay.
std::string decode_segment(std::string_view s);

}  // namespace vc::api
