#pragma once
// The IDS reader: bytes of one IDS 1.0 document to an IdsDocument, or the first IdsError found.
//
// The reader is strict: whatever IDS 1.0 does not allow is an IdsInvalid naming the element's
// path ("/ids/specifications/specification[2]/requirements/property[1]/value", ...) and its
// 1-based line; a valid document that needs something brenlow does not implement is an
// IdsUnsupported. Nothing is repaired or skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ids/ids_error.h"
#include "ids/ir.h"
#include "ids/xml.h"
#include "util/result.h"

namespace brenlow::ids {

// The only way into the IDS model. Input: UTF-8 (with or without BOM) or UTF-16 with BOM.
// Keeps nothing after it returns.
Result<IdsDocument, IdsError> parse_ids(std::string_view bytes);

// Decodes the bytes that follow a UTF-16 byte-order mark into UTF-8.
Result<std::string, IdsError> decode_utf16_ids(std::string_view bytes, bool big_endian);

// ---- document level (reader.cpp) ----

Result<IdsInfo, IdsError> parse_info(const XmlDocument& doc, const XmlElement& info);

Result<Specification, IdsError> parse_specification(const XmlDocument& doc,
                                                    const XmlElement& spec,
                                                    std::string_view path, uint32_t position);

struct Occurs {
  uint32_t min_occurs = 1;
  std::optional<uint32_t> max_occurs = 1;  // absent: unbounded
  Cardinality cardinality = Cardinality::Required;
};
Result<Occurs, IdsError> parse_occurs(const XmlDocument& doc, const XmlElement& applicability,
                                      std::string_view path);
Result<uint32_t, IdsError> parse_occurs_attribute(const XmlDocument& doc,
                                                  const XmlElement& applicability,
                                                  std::string_view path,
                                                  std::string_view attribute,
                                                  std::string_view text);

// ---- facets, values and restrictions (facets.cpp) ----

Result<std::vector<Facet>, IdsError> parse_applicability(const XmlDocument& doc,
                                                         const XmlElement& applicability,
                                                         std::string_view path);
Result<std::vector<Requirement>, IdsError> parse_requirements(const XmlDocument& doc,
                                                              const XmlElement& requirements,
                                                              std::string_view path);
// A facet with its cardinality and instructions (both left at their defaults outside
// requirements).
Result<Requirement, IdsError> parse_facet(const XmlDocument& doc, const XmlElement& facet,
                                          std::string_view path, bool in_requirements);
Result<EntityFacet, IdsError> parse_entity_fields(const XmlDocument& doc,
                                                  const XmlElement& entity,
                                                  std::string_view path,
                                                  const ElementList& children);
Result<IdsValue, IdsError> parse_ids_value(const XmlDocument& doc, const XmlElement& value,
                                           std::string_view path);
// An absent element gives no value.
Result<std::optional<IdsValue>, IdsError> parse_value_child(const XmlDocument& doc,
                                                            const XmlElement* value,
                                                            std::string_view path);
Result<Restriction, IdsError> parse_restriction(const XmlDocument& doc,
                                                const XmlElement& restriction,
                                                std::string_view path);
Result<uint32_t, IdsError> parse_length_facet(const XmlDocument& doc, const XmlElement& facet,
                                              std::string_view path, std::string_view local,
                                              std::string_view value);

IdsError restriction_facet_repeated(const XmlDocument& doc, const XmlElement& facet,
                                    std::string_view path, std::string_view local);
IdsError restriction_facet_missing_value(const XmlDocument& doc, const XmlElement& facet,
                                         std::string_view path, std::string_view local);
IdsError invalid_relation(const XmlDocument& doc, const XmlElement& part_of,
                          std::string_view path, std::string_view text);

std::optional<PartOfRelation> parse_partof_relation(std::string_view text);
// XSD whiteSpace "replace": tab, line feed and carriage return become spaces.
std::string xsd_whitespace_replace(std::string_view text);
// True when every character is one of A..Z (the empty text passes).
bool is_ascii_upper(std::string_view text);

}  // namespace brenlow::ids
