#pragma once
// Batches of attribute and placement edits: rename, set_property, translate, rotate. The
// operations run in list order over one EditState; when every one succeeds the records they
// left unreferenced are collected and the document is emitted, otherwise every failure is
// reported together and nothing is emitted.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "doc/edit_state.h"
#include "doc/editable_doc.h"

namespace brenlow::doc {

// The value of a set_property.
struct MutateValue {
  enum class Kind : std::uint8_t { Str, Float, Int, Bool, Null };
  Kind kind = Kind::Null;
  std::string str;
  double real = 0.0;
  std::int64_t integer = 0;
  bool boolean = false;

  static MutateValue null() { return {}; }
  static MutateValue of_str(std::string s) { MutateValue v; v.kind = Kind::Str; v.str = std::move(s); return v; }
  static MutateValue of_float(double x) { MutateValue v; v.kind = Kind::Float; v.real = x; return v; }
  static MutateValue of_int(std::int64_t i) { MutateValue v; v.kind = Kind::Int; v.integer = i; return v; }
  static MutateValue of_bool(bool b) { MutateValue v; v.kind = Kind::Bool; v.boolean = b; return v; }
};

// What a value or an authored NominalValue holds, as far as its wrapper is concerned.
enum class ValueKind : std::uint8_t { Str = 0, Number = 1, Boolish = 2, Null = 3 };
const char* value_kind_name(ValueKind k);

struct RenameOp {
  std::string guid;
  std::optional<std::string> name;
  std::optional<std::string> description;
};
struct SetPropertyOp {
  std::string guid;
  std::string pset;
  std::string name;
  std::optional<std::string> ifc_type;
  MutateValue value;
};
struct TranslateOp {
  std::string guid;
  std::array<double, 3> delta{};
};
struct RotateOp {
  std::string guid;
  std::array<double, 3> axis{0.0, 0.0, 1.0};
  double degrees = 0.0;
};
using MutateOp = std::variant<RenameOp, SetPropertyOp, TranslateOp, RotateOp>;

// The failures of a batch: (operation index, message), in index order.
struct MutateError {
  std::vector<std::pair<std::size_t, std::string>> failures;
  // "{n} op(s) failed:" followed by " [op {i}] {message};" for each failure.
  std::string display() const;
};

// The edited document, ready to be written (it borrows the document).
class MutateOutput final : public PiecesOutput {
 public:
  explicit MutateOutput(std::unique_ptr<EditState> state) : stats(state->stats), state_(std::move(state)) {
    gather([&](PieceSink sink) { state_->for_each_piece(sink); });
  }
  MutateStats stats;

 private:
  std::unique_ptr<EditState> state_;
};

Result<MutateOutput, MutateError> mutate(const EditableDoc& doc, const std::vector<MutateOp>& ops,
                                         std::optional<std::uint64_t> seed);

// The wrapper an existing NominalValue is written with: its name as written and its kind;
// empty name and kind Null for "$"; none when the text cannot be read as a typed value.
struct AuthoredWrapper {
  std::string name;
  ValueKind kind = ValueKind::Null;
};
std::optional<AuthoredWrapper> read_authored_wrapper(std::string_view nominal_value);

// The NominalValue text of a new value, such as IFCLABEL('abc') or IFCINTEGER(3).
Result<std::string> render_new_value(const MutateValue& value,
                                     const std::optional<std::string>& ifc_type,
                                     const std::optional<AuthoredWrapper>& authored);

// The single operations (each returns its failure message).
Status rename(EditState& st, const RenameOp& op);
Status set_property(EditState& st, const SetPropertyOp& op);
Status translate(EditState& st, const TranslateOp& op);
Status rotate(EditState& st, const RotateOp& op);

}  // namespace brenlow::doc
