#pragma once
// The errors of IDS reading and evaluation, and their display text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brenlow::ids {

struct IdsInvalid {        // the document is not valid IDS
  std::string path;        // where in the document ("" when not known)
  std::string message;
  std::optional<uint32_t> line;
};

struct IdsUnsupported {    // valid IDS that brenlow does not implement
  std::string feature;
  std::optional<uint32_t> spec_index;
};

struct IdsMissingUnit {    // a requirement needs a unit the model does not declare, or declares broken
  std::string unit_type;
  std::string refused;     // a declared unit that is refused: which and why (empty when none is declared)
};

struct IdsIfcInvalid {     // the model cannot be validated
  std::string message;
};

using IdsError = std::variant<IdsInvalid, IdsUnsupported, IdsMissingUnit, IdsIfcInvalid>;

// Display text of an IdsError; cannot fail.
std::string fmt_ids_error(const IdsError& e);

// Gives an IdsInvalid without a path the given path, and the given line when it has none; any
// other error, and an IdsInvalid that already has a path, is returned unchanged.
IdsError with_error_location(IdsError e, std::string_view path, std::optional<uint32_t> line);

}  // namespace brenlow::ids
