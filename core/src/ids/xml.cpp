/*
 * Turns UTF-8 text into a flat XML tree by way of Expat and offers the checks that turn a wrong
 * element shape into an error with a line number. parse_xml registers C callbacks; each passes
 * through guarded into a Builder, which appends to the document's vectors and links nodes by
 * index. A stack of open elements supplies the parent, and a chain of bindings supplies the
 * namespace scope. The text moves into the document last, because line numbers are counted from it
 * on demand. The checks then read the finished tree: reject_stray_text yields the child list that
 * next_child_in_order sorts into groups.
 */
#include "ids/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>

#include "ids/ir.h"

namespace brenlow::ids {

// ---------------------------------------------------------------------------------------------
// XmlDocument

const std::string* XmlDocument::attribute(const XmlElement& e, std::string_view local) const {
  // An attribute with a namespace is passed over, so that xsi:name cannot answer a request for a
  // plain name.
  for (const XmlAttribute& a : attributes_of(e))
    if (!a.has_ns && a.local == local) return &a.value;
  return nullptr;
}

std::optional<std::string_view> XmlDocument::lookup_namespace(const XmlElement& e,
                                                              std::string_view prefix) const {
  // The walk goes from the innermost declaration outwards, so a redeclared prefix hides the outer
  // one. In <a xmlns:p="u1"><b xmlns:p="u2"/></a>, p is u2 seen from b and u1 seen from a.
  for (uint32_t i = e.scope; i != kNoIndex; i = bindings[i].parent) {
    const XmlNsBinding& b = bindings[i];
    if (b.prefix == prefix) {
      if (b.uri.empty()) return std::nullopt;  // xmlns="" undeclares the default namespace
      return std::string_view(b.uri);
    }
  }
  // The "xml" prefix is bound by definition.
  if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
  return std::nullopt;
}

uint32_t XmlDocument::line_of_offset(uint64_t offset) const { return line_at_offset(text, offset); }

uint32_t line_at_offset(std::string_view text, uint64_t offset) {
  // Clamping keeps the count inside the text when the offset lies past its end.
  const size_t end = size_t(std::min<uint64_t>(offset, text.size()));
  const uint64_t line = uint64_t(std::count(text.data(), text.data() + end, '\n')) + 1;
  // Saturates, where a plain cast would wrap to a small, misleading line number.
  return line > UINT32_MAX ? UINT32_MAX : uint32_t(line);
}

// ---------------------------------------------------------------------------------------------
// Expat driver

namespace {

// Separator between namespace URI and local name in the names Expat reports. U+0001 cannot
// appear in an XML 1.0 document, not even as a character reference, so it never occurs in a URI.
constexpr char kNsSep = '\x01';
constexpr std::string_view kDtdMessage = "XML with DTD detected";

// The state of one parse. Expat holds a raw pointer to it as user data, so it must stay in place
// until the last XML_Parse has returned.
struct Builder {
  XML_Parser parser = nullptr;
  XmlDocument doc;
  std::vector<uint32_t> open;            // stack of open element indices
  // Holds one entry per declaration, not per element: an element with two xmlns attributes pushes
  // twice and is popped twice.
  std::vector<uint32_t> scope_stack;     // scope in force before each open declaration
  uint32_t scope = kNoIndex;             // innermost binding in force
  // Expat may deliver one run of characters in several calls; this index joins them. Tags,
  // comments and processing instructions reset it, so "a<!--x-->b" becomes two text nodes.
  uint32_t pending_text = kNoIndex;      // text node that further character data extends
  bool dtd_seen = false;
  std::optional<uint64_t> dtd_offset;
  std::exception_ptr fault;              // an exception caught inside a callback

  // Expat gives a negative index when it knows no position; that counts as the start of the text.
  uint64_t here() const {
    XML_Index i = XML_GetCurrentByteIndex(parser);
    return i < 0 ? 0 : uint64_t(i);
  }

  // XML_FALSE makes the stop final, and XML_Parse then returns an error. A few callbacks may still
  // arrive after this call.
  void stop() { XML_StopParser(parser, XML_FALSE); }

  // Expat writes a name in a namespace as the URI, the separator and the local name, and any other
  // name as the local name alone. "urn:x", U+0001, "a" thus splits into ns "urn:x" and local "a".
  void split_name(const XML_Char* name, std::string_view& ns, bool& has_ns, std::string& local) {
    std::string_view n(name);
    auto sep = n.find(kNsSep);
    if (sep == std::string_view::npos) {
      has_ns = false;
      ns = {};
      local.assign(n);
    } else {
      has_ns = true;
      std::string_view uri = n.substr(0, sep);
      // absl's own string_view type keeps the lookup heterogeneous (no copy per name).
      auto it = doc.uris.find(absl::string_view(uri.data(), uri.size()));
      // The view has to point at the string in the set, as Expat's name buffer does not outlive
      // the callback. Set nodes stay put, so earlier views hold while the set grows.
      if (it == doc.uris.end()) it = doc.uris.emplace(uri).first;
      ns = *it;
      local.assign(n.substr(sep + 1));
    }
  }

  // With no element open there is no parent: the root and any comment outside it get no child
  // entry.
  void add_child(XmlChild c) {
    if (!open.empty()) doc.elements[open.back()].children.push_back(c);
  }

  void on_start(const XML_Char* name, const XML_Char** atts) {
    pending_text = kNoIndex;
    XmlElement e;
    split_name(name, e.ns, e.has_ns, e.local);
    e.offset = here();
    // Expat reports an element's namespace declarations before its start tag, so this scope
    // already includes them.
    e.scope = scope;
    // All attributes of the element are appended within this call, so they lie side by side and a
    // start plus a count describes them.
    e.first_attribute = uint32_t(doc.attributes.size());
    // The array alternates names and values and ends with a null name. Namespace declarations are
    // not in it; they arrive through on_ns_start.
    for (const XML_Char** a = atts; *a; a += 2) {
      XmlAttribute at;
      split_name(a[0], at.ns, at.has_ns, at.local);
      at.value = a[1];
      doc.attributes.push_back(std::move(at));
    }
    e.attribute_count = uint32_t(doc.attributes.size() - e.first_attribute);
    uint32_t idx = uint32_t(doc.elements.size());
    doc.elements.push_back(std::move(e));
    if (open.empty()) doc.root = idx;
    // The link to the parent must come before the push onto open, or the element would be recorded
    // as its own child.
    add_child({XmlChild::Kind::Element, idx});
    open.push_back(idx);
  }

  void on_end() {
    // Text after an end tag belongs to the enclosing element, so it must start a new node.
    pending_text = kNoIndex;
    if (!open.empty()) open.pop_back();
  }

  // Expat passes a null prefix for the default namespace and a null URI for xmlns=""; both stay
  // empty strings in the binding.
  void on_ns_start(const XML_Char* prefix, const XML_Char* uri) {
    XmlNsBinding b;
    if (prefix) b.prefix = prefix;
    if (uri) b.uri = uri;
    b.parent = scope;
    scope_stack.push_back(scope);
    scope = uint32_t(doc.bindings.size());
    doc.bindings.push_back(std::move(b));
  }

  void on_ns_end() {
    // Expat reports the end of each declaration of an element after the element's end tag, in
    // reverse order of the starts, so popping restores the scope of the enclosing element.
    if (!scope_stack.empty()) {
      scope = scope_stack.back();
      scope_stack.pop_back();
    }
  }

  void on_text(const XML_Char* s, int len) {
    if (open.empty() || len <= 0) return;
    if (pending_text == kNoIndex) {
      pending_text = uint32_t(doc.texts.size());
      // The offset is taken at the first piece only, so the node points at where its text begins,
      // however many pieces follow.
      doc.texts.push_back(XmlText{std::string(), here()});
      add_child({XmlChild::Kind::Text, pending_text});
    }
    doc.texts[pending_text].text.append(s, size_t(len));
  }

  // The entry keeps the node's place among its siblings; its index 0 is a filler that refers to
  // nothing.
  void on_other(XmlChild::Kind kind) {
    pending_text = kNoIndex;
    add_child({kind, 0});
  }

  // Stopping at the start of the DOCTYPE keeps its declarations from being processed. The flag
  // lets parse_xml tell this stop from a syntax error.
  void on_doctype() {
    dtd_seen = true;
    dtd_offset = here();
    stop();
  }
};

// Every callback runs its work inside a guard: no C++ exception may unwind through Expat.
template <class F>
void guarded(void* ud, F&& f) {
  auto* b = static_cast<Builder*>(ud);
  // After the first exception the remaining callbacks do nothing, so that exception is the one
  // rethrown and a half-built tree is not extended.
  if (b->fault) return;
  try {
    f(*b);
  } catch (...) {
    b->fault = std::current_exception();
    b->stop();
  }
}

void XMLCALL cb_start(void* ud, const XML_Char* name, const XML_Char** atts) {
  guarded(ud, [&](Builder& b) { b.on_start(name, atts); });
}
void XMLCALL cb_end(void* ud, const XML_Char*) {
  guarded(ud, [&](Builder& b) { b.on_end(); });
}
void XMLCALL cb_text(void* ud, const XML_Char* s, int len) {
  guarded(ud, [&](Builder& b) { b.on_text(s, len); });
}
void XMLCALL cb_comment(void* ud, const XML_Char*) {
  guarded(ud, [&](Builder& b) { b.on_other(XmlChild::Kind::Comment); });
}
void XMLCALL cb_pi(void* ud, const XML_Char*, const XML_Char*) {
  guarded(ud, [&](Builder& b) { b.on_other(XmlChild::Kind::ProcessingInstruction); });
}
void XMLCALL cb_ns_start(void* ud, const XML_Char* prefix, const XML_Char* uri) {
  guarded(ud, [&](Builder& b) { b.on_ns_start(prefix, uri); });
}
void XMLCALL cb_ns_end(void* ud, const XML_Char*) {
  guarded(ud, [&](Builder& b) { b.on_ns_end(); });
}
void XMLCALL cb_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  guarded(ud, [&](Builder& b) { b.on_doctype(); });
}
// Should Expat ever report an entity declaration (it cannot once the DOCTYPE stopped the
// parse), refuse it the same way.
void XMLCALL cb_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*,
                            const XML_Char*) {
  guarded(ud, [&](Builder& b) { b.on_doctype(); });
}
// External entities are never loaded.
int XMLCALL cb_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
  // The error status makes Expat fail the parse rather than skip the reference silently.
  return XML_STATUS_ERROR;
}

// Frees the parser on every way out of parse_xml, thrown exceptions included.
struct ParserHandle {
  XML_Parser p;
  ~ParserHandle() {
    if (p) XML_ParserFree(p);
  }
};

}  // namespace

Result<XmlDocument, XmlParseError> parse_xml(std::string utf8) {
  // The encoding given here overrides any declaration in the text.
  ParserHandle h{XML_ParserCreateNS("UTF-8", kNsSep)};
  if (!h.p) throw std::bad_alloc();
  Builder b;
  // Must be set before the first XML_Parse, since here() and stop() use it from inside the
  // callbacks.
  b.parser = h.p;
  XML_SetUserData(h.p, &b);
  XML_SetElementHandler(h.p, cb_start, cb_end);
  XML_SetCharacterDataHandler(h.p, cb_text);
  XML_SetCommentHandler(h.p, cb_comment);
  XML_SetProcessingInstructionHandler(h.p, cb_pi);
  XML_SetNamespaceDeclHandler(h.p, cb_ns_start, cb_ns_end);
  XML_SetStartDoctypeDeclHandler(h.p, cb_doctype);
  XML_SetEntityDeclHandler(h.p, cb_entity_decl);
  XML_SetExternalEntityRefHandler(h.p, cb_external_entity);
  XML_SetParamEntityParsing(h.p, XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes an int length: feed large texts in pieces.
  constexpr size_t kChunk = size_t(1) << 30;
  size_t pos = 0;
  XML_Status st = XML_STATUS_OK;
  // The body runs at least once, so an empty text still gets its final call and Expat can report
  // the missing element. A text of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, with only the
  // third marked as last.
  do {
    size_t n = std::min(kChunk, utf8.size() - pos);
    bool last = pos + n == utf8.size();
    st = XML_Parse(h.p, utf8.data() + pos, int(n), last ? XML_TRUE : XML_FALSE);
    pos += n;
    if (st != XML_STATUS_OK || last) break;
  } while (true);

  // A stored exception and a DOCTYPE both stop the parser and so leave an error status too. They
  // have to be looked at before the status, or they would be reported as Expat's generic abort.
  if (b.fault) std::rethrow_exception(b.fault);
  if (b.dtd_seen)
    return std::unexpected(
        XmlParseError{std::string(kDtdMessage), line_at_offset(utf8, b.dtd_offset.value_or(0))});
  if (st != XML_STATUS_OK) {
    // The parser ran out of memory: no fault of the document, the call fails.
    if (XML_GetErrorCode(h.p) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
    XmlParseError err;
    const XML_LChar* what = XML_ErrorString(XML_GetErrorCode(h.p));
    err.message = what ? what : "unknown parser error";
    XML_Index i = XML_GetCurrentByteIndex(h.p);
    if (i >= 0) err.line = line_at_offset(utf8, uint64_t(i));
    return std::unexpected(std::move(err));
  }
  if (b.doc.root == kNoIndex)  // Expat reports an empty document as an error; be safe anyway
    return std::unexpected(XmlParseError{"no element found", std::nullopt});
  // Moved only now, because Expat and the error paths above read utf8; from here on line_of counts
  // in the document's copy.
  b.doc.text = std::move(utf8);
  // The ns views survive this move, since the set hands over its nodes without relocating the
  // strings.
  return std::move(b.doc);
}

// ---------------------------------------------------------------------------------------------
// Located errors

IdsError invalid_at_node(const XmlDocument& doc, const XmlElement& node, std::string_view path,
                         std::string message) {
  // The path is copied and the line worked out at once, so the error can outlive the document.
  return IdsInvalid{std::string(path), std::move(message), doc.line_of(node)};
}

IdsError invalid_at_node(const XmlDocument& doc, const XmlText& node, std::string_view path,
                         std::string message) {
  return IdsInvalid{std::string(path), std::move(message), doc.line_of(node)};
}

// ---------------------------------------------------------------------------------------------
// Structure checks

bool in_ids_namespace(const XmlElement& e) { return e.has_ns && e.ns == kIdsNamespace; }
bool in_xs_namespace(const XmlElement& e) { return e.has_ns && e.ns == kXsNamespace; }

// Doubled braces print as literal ones: URI "urn:x" with local name "a" gives <{urn:x}a>.
std::string element_display_name(const XmlElement& e) {
  if (!e.has_ns) return fmt::format("<{}> (no namespace)", e.local);
  if (e.ns == kIdsNamespace) return fmt::format("<{}>", e.local);
  if (e.ns == kXsNamespace) return fmt::format("<xs:{}>", e.local);
  return fmt::format("<{{{}}}{}>", e.ns, e.local);
}

Result<void, IdsError> check_attributes(const XmlDocument& doc, const XmlElement& e,
                                        std::string_view path,
                                        std::span<const std::string_view> allowed) {
  for (const XmlAttribute& a : doc.attributes_of(e)) {
    std::string refused;
    // The two location hints are accepted on whichever element is checked, without being listed in
    // allowed; other attributes of that namespace, such as xsi:type, are refused.
    if (a.has_ns && a.ns == kXsiNamespace) {
      if (a.local == "schemaLocation" || a.local == "noNamespaceSchemaLocation") continue;
      refused = "xsi:" + a.local;
    } else if (a.has_ns) {
      refused = fmt::format("{{{}}}{}", a.ns, a.local);
    } else {
      // The whitelist is consulted for names without a namespace alone, so p:name is refused even
      // when name is allowed.
      if (std::find(allowed.begin(), allowed.end(), a.local) != allowed.end()) continue;
      refused = a.local;
    }
    std::string list = allowed.empty() ? std::string("no attributes")
                                       : fmt::format("{}", fmt::join(allowed, ", "));
    return std::unexpected(invalid_at_node(
        doc, e, path,
        fmt::format("unexpected attribute '{}' on {} (allowed: {})", refused,
                    element_display_name(e), list)));
  }
  return {};
}

Result<ElementList, IdsError> reject_stray_text(const XmlDocument& doc, const XmlElement& e,
                                                std::string_view path) {
  // The pointers lead into doc.elements and hold as long as that vector is neither changed nor
  // destroyed. Comments and processing instructions are left out.
  ElementList out;
  for (const XmlChild& c : e.children) {
    if (c.kind == XmlChild::Kind::Element) {
      out.push_back(&doc.elements[c.index]);
    } else if (c.kind == XmlChild::Kind::Text) {
      const XmlText& t = doc.texts[c.index];
      // Blank is meant in the Unicode sense, wider than XML's four whitespace characters: a lone
      // no-break space passes as well.
      std::string_view trimmed = trim_unicode_whitespace(t.text);
      if (!trimmed.empty())
        return std::unexpected(invalid_at_node(
            doc, t, path,
            fmt::format("unexpected text '{}' inside {}", trimmed, element_display_name(e))));
    }
  }
  return out;
}

// One pass with a single cursor: each table entry takes the run of matching children at the
// cursor, then the next entry goes on from there. With the table name (1..1), note (0..2), the
// children note, name fail at once, since name finds note at the cursor and is reported as
// missing.
Result<std::vector<ElementList>, IdsError> next_child_in_order(
    const XmlDocument& doc, const XmlElement& parent, std::string_view path,
    const ElementList& children, std::span<const ChildSpec> table) {
  // There is a group for each table entry, empty when an optional child is absent, so callers can
  // index the result by table position.
  std::vector<ElementList> groups(table.size());
  size_t next = 0;
  for (size_t k = 0; k < table.size(); ++k) {
    const ChildSpec& spec = table[k];
    while (next < children.size() && in_ids_namespace(*children[next]) &&
           children[next]->local == spec.name) {
      // Tested before the child is stored, so the error points at the first surplus child.
      if (spec.max && groups[k].size() >= *spec.max)
        return std::unexpected(invalid_at_node(
            doc, *children[next], path,
            fmt::format("<{}> may appear at most {} time(s) here", spec.name, *spec.max)));
      groups[k].push_back(children[next]);
      ++next;
    }
    // The absent child has no position of its own, so the error is located at the parent.
    if (groups[k].size() < spec.min)
      return std::unexpected(invalid_at_node(
          doc, parent, path,
          fmt::format("missing required element <{}> in {}", spec.name,
                      element_display_name(parent))));
  }
  // Whatever no entry took is unknown or out of order. With a (0..1), b (0..1) and the children b,
  // a, entry a takes nothing, b is taken, and a is left over to be reported here.
  if (next < children.size()) {
    std::string expected;
    for (size_t k = 0; k < table.size(); ++k) {
      if (k) expected += ", ";
      expected += fmt::format("<{}>", table[k].name);
    }
    return std::unexpected(invalid_at_node(
        doc, *children[next], path,
        fmt::format("unexpected element {} in {} (expected, in this order: {})",
                    element_display_name(*children[next]), element_display_name(parent),
                    expected)));
  }
  return groups;
}

// Pieces around comments and processing instructions are joined, so "ab<!--x-->cd" gives "abcd";
// an element without text gives an empty string.
Result<std::string, IdsError> element_text(const XmlDocument& doc, const XmlElement& e,
                                           std::string_view path) {
  std::string out;
  for (const XmlChild& c : e.children) {
    if (c.kind == XmlChild::Kind::Text) {
      out += doc.texts[c.index].text;
    } else if (c.kind == XmlChild::Kind::Element) {
      const XmlElement& child = doc.elements[c.index];
      return std::unexpected(invalid_at_node(
          doc, child, path,
          fmt::format("{} must contain text only, found {}", element_display_name(e),
                      element_display_name(child))));
    }
  }
  return out;
}

std::optional<uint64_t> parse_xsd_unsigned(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  // Only one sign is removed: "+" alone then fails as empty, and "++1" or "-0" fails at the digit
  // test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a digit 5 passes and
    // yields UINT64_MAX, while a digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Decodes the UTF-8 character at s[i] (the text is valid UTF-8); sets len to its byte count.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // The lead byte tells the length. For C2 A0, n is 2, the lead contributes 2, and (2 << 6) | 0x20
  // gives U+00A0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the view is taken as a single byte, which avoids reading past
  // it and still lets the caller advance.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 4 ? (c & 0x07) : n == 3 ? (c & 0x0F) : n == 2 ? (c & 0x1F) : c;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// Start of the UTF-8 character that ends just before s[end].
size_t prev_start(std::string_view s, size_t end) {
  // Needs end > 0. It steps back over at most three continuation bytes, as a UTF-8 character has
  // no more than four bytes.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t len;
    char32_t c = decode_at(text, b, len);
    if (!is_unicode_whitespace(c)) break;
    b += len;
  }
  // The front is trimmed first, so an all-blank text has b equal to e here and the result is an
  // empty view.
  while (e > b) {
    size_t s = prev_start(text, e);
    size_t len;
    char32_t c = decode_at(text, s, len);
    // The decoded character must end exactly at e; if not, the bytes before e are no whole
    // character and trimming stops.
    if (s + len != e || !is_unicode_whitespace(c)) break;
    e = s;
  }
  // The result is a view into the caller's text and lives no longer than that text.
  return text.substr(b, e - b);
}

}  // namespace brenlow::ids
