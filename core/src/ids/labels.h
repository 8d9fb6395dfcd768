#pragma once
// Facet labels and the Python-style texts of the IDS report.
//
// Every facet gets a one-line English label from fixed sentence templates; the report shows
// values the way Python displays them (strings quoted as repr() quotes them, lists in brackets,
// None for an absent value), so that the texts read like those of the IfcTester checker.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ids/ir.h"

namespace brenlow::ids {

enum class LabelContext : uint8_t { Applicability, Requirement };

// The label of one facet. `requirement_cardinality` is ignored in the applicability context.
std::string describe_facet(const Facet& facet, LabelContext context,
                           Cardinality requirement_cardinality, Cardinality spec_cardinality);

// The two fixed labels.
inline constexpr std::string_view kLabelNotApplicable = "The requirement is not applicable";
inline constexpr std::string_view kLabelUninterpretable = "This facet cannot be interpreted";

// A simple value's text unchanged; a restriction as a Python dict display of its facets
// ({'enumeration': ['A', 'B'], 'minInclusive': '2', 'length': 5}); nothing without a value.
std::optional<std::string> restriction_python_repr(const IdsValue* value);
inline std::optional<std::string> restriction_python_repr(const std::optional<IdsValue>& value) {
  return restriction_python_repr(value ? &*value : nullptr);
}

// The Python display of a list of strings: ['a', 'b'].
std::string join_values_repr(const std::vector<std::string>& items);
// The same with None for absent items: ['a', None, 'b'].
std::string optional_strings_repr(const std::vector<std::optional<std::string>>& items);

// Python's repr() of a str: quoted, with \t \n \r \\ and \xNN escapes. Non-ASCII characters are
// kept as they are.
std::string python_str_repr(std::string_view text);
void append_python_str_repr(std::string& out, std::string_view text);

}  // namespace brenlow::ids
