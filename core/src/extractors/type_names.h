#pragma once
// Schema spellings of the keywords of typed STEP values (IFCLENGTHMEASURE(2.5)).
#include <string>
#include <string_view>

namespace brenlow {

// The schema's name of a defined-type or enumeration keyword (IFCLENGTHMEASURE ->
// IfcLengthMeasure). The keyword is trimmed of blanks and matched ignoring ASCII case; a
// keyword the type table does not know is spelled by canonical_spelling, in its original case.
// Never fails.
std::string canonical_type_name(std::string_view keyword);

}  // namespace brenlow
