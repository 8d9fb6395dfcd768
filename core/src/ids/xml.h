#pragma once
// A read-only, namespace-aware XML tree built with Expat, and the structure checks every element
// of an IDS document goes through (attribute whitelists, stray text, child order, text-only
// content, display names, unsigned numbers in attributes).
//
// The tree is flat: elements, text nodes and attributes live in vectors of the document and refer
// to each other by index, so neither building nor destroying it recurses, however deep the input
// nests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ids/ids_error.h"
#include "util/hashing.h"
#include "util/result.h"

namespace brenlow::ids {

inline constexpr uint32_t kNoIndex = UINT32_MAX;

struct XmlAttribute {
  std::string local;
  std::string_view ns;  // namespace URI (owned by the document); empty when has_ns is false
  bool has_ns = false;
  std::string value;  // references resolved, attribute-value normalisation applied
};

// A text node: adjacent character data (CDATA sections included) merged into one text;
// comments and processing instructions split text nodes.
struct XmlText {
  std::string text;
  uint64_t offset = 0;  // byte offset of the first character in the parsed text
};

struct XmlChild {
  enum class Kind : uint8_t { Element, Text, Comment, ProcessingInstruction };
  Kind kind;
  uint32_t index;  // into XmlDocument::elements or ::texts; unused for the other kinds
};

struct XmlElement {
  std::string local;
  std::string_view ns;  // namespace URI (owned by the document); empty when has_ns is false
  bool has_ns = false;
  uint64_t offset = 0;  // byte offset of the element's "<"
  uint32_t first_attribute = 0;
  uint32_t attribute_count = 0;
  uint32_t scope = kNoIndex;  // innermost namespace declaration in scope (XmlDocument::bindings)
  std::vector<XmlChild> children;
};

// One namespace declaration; `parent` chains to the declaration in scope before it.
struct XmlNsBinding {
  std::string prefix;  // empty for the default namespace
  std::string uri;     // empty when the declaration undeclares the default namespace
  uint32_t parent = kNoIndex;
};

// Move-only: elements refer to namespace URIs the document owns.
class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(XmlDocument&&) = default;
  XmlDocument& operator=(XmlDocument&&) = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  std::vector<XmlElement> elements;  // elements[root] is the document element
  std::vector<XmlText> texts;
  std::vector<XmlAttribute> attributes;
  std::vector<XmlNsBinding> bindings;
  uint32_t root = kNoIndex;

  const XmlElement& root_element() const { return elements[root]; }
  std::span<const XmlAttribute> attributes_of(const XmlElement& e) const {
    return {attributes.data() + e.first_attribute, e.attribute_count};
  }
  // The value of the attribute without namespace named `local`, or nullptr.
  const std::string* attribute(const XmlElement& e, std::string_view local) const;
  // The namespace URI bound to `prefix` (empty: the default namespace) in the element's scope.
  // Nothing when the prefix is unbound (or the default namespace is not set or undeclared).
  std::optional<std::string_view> lookup_namespace(const XmlElement& e,
                                                   std::string_view prefix) const;

  // 1-based line of a byte offset: 1 plus the line feeds before it (carriage returns play no
  // part). An offset past the end counts as the end of the text.
  uint32_t line_of_offset(uint64_t offset) const;
  uint32_t line_of(const XmlElement& e) const { return line_of_offset(e.offset); }
  uint32_t line_of(const XmlText& t) const { return line_of_offset(t.offset); }

  std::string text;  // the parsed text
  // Every distinct namespace URI met, each stored once; nodes never move.
  NodeHashSet<std::string> uris;
};

// A parse failure: the parser's description and the line of the position it reported, if any.
struct XmlParseError {
  std::string message;
  std::optional<uint32_t> line;
};

// Parses UTF-8 text (the caller has decoded it; any encoding declaration is ignored). A
// document type declaration is refused as soon as it is met, before any entity is declared or
// expanded, with the message "XML with DTD detected"; external entities are never loaded.
// The document keeps the text.
Result<XmlDocument, XmlParseError> parse_xml(std::string utf8);

// 1-based line of a byte offset of a text: 1 plus the line feeds before it.
uint32_t line_at_offset(std::string_view text, uint64_t offset);

// ---------------------------------------------------------------------------------------------
// Errors located at a node

IdsError invalid_at_node(const XmlDocument& doc, const XmlElement& node, std::string_view path,
                         std::string message);
IdsError invalid_at_node(const XmlDocument& doc, const XmlText& node, std::string_view path,
                         std::string message);
inline IdsError invalid_at_node_str(const XmlDocument& doc, const XmlElement& node,
                                    std::string_view path, std::string_view message) {
  return invalid_at_node(doc, node, path, std::string(message));
}

// ---------------------------------------------------------------------------------------------
// Structure checks

// One entry of a child-order table: `name` in the IDS namespace, between min and max times
// (max absent: unbounded).
struct ChildSpec {
  std::string_view name;
  uint32_t min;
  std::optional<uint32_t> max;
};

using ElementList = std::vector<const XmlElement*>;

// "<name>" (IDS namespace), "<xs:name>" (XML Schema), "<{uri}name>" (other namespace) or
// "<name> (no namespace)".
std::string element_display_name(const XmlElement& e);

bool in_ids_namespace(const XmlElement& e);
bool in_xs_namespace(const XmlElement& e);

// Refuses the first attribute that is neither one of the two XML Schema instance location
// attributes nor a namespace-less attribute in `allowed`.
Result<void, IdsError> check_attributes(const XmlDocument& doc, const XmlElement& e,
                                        std::string_view path,
                                        std::span<const std::string_view> allowed);

// Returns the child elements in document order; refuses a text node that is not blank.
Result<ElementList, IdsError> reject_stray_text(const XmlDocument& doc, const XmlElement& e,
                                                std::string_view path);

// Splits the children into one group per table entry, in table order, refusing a missing,
// repeated, out-of-order or unknown child.
Result<std::vector<ElementList>, IdsError> next_child_in_order(
    const XmlDocument& doc, const XmlElement& parent, std::string_view path,
    const ElementList& children, std::span<const ChildSpec> table);

// The element's text content, unchanged; refuses a child element.
Result<std::string, IdsError> element_text(const XmlDocument& doc, const XmlElement& e,
                                           std::string_view path);

// An unsigned decimal number as XSD writes it: XML whitespace around, one optional "+",
// digits (leading zeros allowed), fitting in 64 bits.
std::optional<uint64_t> parse_xsd_unsigned(std::string_view text);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// Leading and trailing Unicode White_Space removed (UTF-8 text).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace brenlow::ids
