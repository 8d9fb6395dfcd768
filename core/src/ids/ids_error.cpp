/*
 * Turns each kind of IdsError into display text and fills in a location that is still open.
 * fmt_ids_error dispatches on the variant through the stateless Display visitor, while
 * with_error_location edits its own copy and hands that back.
 */
#include "ids/ids_error.h"

#include <fmt/format.h>

namespace brenlow::ids {

namespace {
// std::visit needs an overload for every alternative of IdsError, so a new error kind does not
// compile until it has one here.
struct Display {
  std::string operator()(const IdsInvalid& e) const {
    std::string s = "invalid IDS";
    if (!e.path.empty()) s += fmt::format(" at {}", e.path);
    if (e.line) s += fmt::format(" (line {})", *e.line);
    s += fmt::format(": {}", e.message);
    return s;
  }
  std::string operator()(const IdsUnsupported& e) const {
    std::string s = fmt::format("unsupported IDS feature '{}'", e.feature);
    if (e.spec_index) s += fmt::format(" in specification {}", *e.spec_index);
    s += "; brenlow does not implement it \xE2\x80\x94 use IfcTester (the reference implementation) for this IDS";
    return s;
  }
  std::string operator()(const IdsMissingUnit& e) const {
    if (!e.refused.empty()) {
      return fmt::format(
          "IDS requirement needs unit type {}, which the model declares in a unit that is refused: {} (SI is "
          "never assumed)",
          e.unit_type, e.refused);
    }
    return fmt::format(
        "IDS requirement needs unit type {}, which the model does not declare (SI is never assumed)",
        e.unit_type);
  }
  std::string operator()(const IdsIfcInvalid& e) const {
    return fmt::format("IFC cannot be validated: {}", e.message);
  }
};
}  // namespace

std::string fmt_ids_error(const IdsError& e) { return std::visit(Display{}, e); }

IdsError with_error_location(IdsError e, std::string_view path, std::optional<uint32_t> line) {
  if (auto* inv = std::get_if<IdsInvalid>(&e); inv && inv->path.empty()) {
    inv->path = path;
    if (!inv->line) inv->line = line;
  }
  return e;
}

}  // namespace brenlow::ids
