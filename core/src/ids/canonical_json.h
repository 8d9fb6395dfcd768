#pragma once
// The canonical JSON projection of an IDS document, tagged "brenlow.ids.canonical/1": two
// documents that differ only in formatting, attribute order, the order of unordered lists or
// empty optional texts give the same text.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ids/ids_error.h"
#include "ids/ir.h"
#include "util/result.h"

namespace brenlow::ids {

inline constexpr std::string_view kCanonicalSchema = "brenlow.ids.canonical/1";

// The JSON value of a document; never fails.
nlohmann::json canonical_json(const IdsDocument& doc);
// One facet object. `cardinality` is absent for applicability facets; `requirement` supplies
// the instructions of a requirement (nullptr for applicability facets).
nlohmann::json facet_canonical_json(const Facet& facet, std::optional<Cardinality> cardinality,
                                    const Requirement* requirement);
// null for an absent value and for an empty simple value.
nlohmann::json value_canonical_json(const IdsValue* value);

// Appends the value as compact JSON, every object's keys sorted by their UTF-8 bytes, no white
// space; strings escape only '"', '\\' and the control characters below U+0020.
void write_sorted_json(const nlohmann::json& value, std::string& out);
std::string write_sorted_json(const nlohmann::json& value);

// parse_ids, canonical_json and write_sorted_json in one call: the text `_ids_canonical_json`
// returns, or the parse error.
Result<std::string, IdsError> ids_canonical_json_text(std::string_view bytes);

}  // namespace brenlow::ids
