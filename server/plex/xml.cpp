/*
 * Builds an Element tree from expat's callbacks, which share one State on parse()'s stack as their
 * user data. on_start adds an element and pushes it, on_end pops it, so the back of the stack is
 * the element now open. Handlers turn a document down through refuse(), and parse() looks at that
 * flag before expat's own status.
 */
#include "plex/xml.h"

#include <expat.h>

#include <memory>

namespace vc::plex::xml {

const std::string* Element::attr(std::string_view key) const {
  auto it = attrs.find(std::string(key));
  return it == attrs.end() ? nullptr : &it->second;
}

namespace {

constexpr size_t kMaxDepth = 32;

struct State {
  XML_Parser parser = nullptr;
  Element root;
  // Pointers into the tree under root. They stay valid because a children vector grows only while
  // its owner is on top, when none of its elements is on the stack.
  std::vector<Element*> stack;
  bool refused = false;
  bool seen_root = false;
};

void refuse(State* s) {
  s->refused = true;
  // XML_FALSE makes the stop final, so XML_Parse reports an error.
  XML_StopParser(s->parser, XML_FALSE);
}

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<State*>(data);
  // Expat may still deliver some callbacks after a stop.
  if (s->refused) return;
  Element* e = nullptr;
  if (s->stack.empty()) {
    if (s->seen_root) return refuse(s);
    s->seen_root = true;
    e = &s->root;
  } else {
    // The root is pushed at size 0, so 32 nested levels pass and the 33rd is refused.
    if (s->stack.size() >= kMaxDepth) return refuse(s);
    s->stack.back()->children.emplace_back();
    e = &s->stack.back()->children.back();
  }
  e->name = name;
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) e->attrs[attrs[i]] = attrs[i + 1];
  s->stack.push_back(e);
}

void on_end(void* data, const XML_Char*) {
  auto* s = static_cast<State*>(data);
  if (!s->stack.empty()) s->stack.pop_back();
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  refuse(static_cast<State*>(data));
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
  refuse(static_cast<State*>(data));
}

}  // namespace

Result<Element> parse(std::string_view text) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> p(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!p) return fail(ErrorKind::Internal, "xml: no parser");
  State s;
  s.parser = p.get();
  XML_SetUserData(p.get(), &s);
  XML_SetElementHandler(p.get(), on_start, on_end);
  XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
  XML_SetEntityDeclHandler(p.get(), on_entity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const bool parsed =
      XML_Parse(p.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  if (s.refused) return fail(ErrorKind::Invalid, "xml: a DTD or entity is not accepted");
  if (!parsed || !s.seen_root) return fail(ErrorKind::Invalid, "xml: not a well-formed document");
  return std::move(s.root);
}

}  // namespace vc::plex::xml
