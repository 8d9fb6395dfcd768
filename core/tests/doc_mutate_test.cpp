// Mutate batches on a small model: renames, property edits with copy-on-write, placements, the
// NominalValue rendering, and batch failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "doc/mutate.h"
#include "doc_test_util.h"

namespace brenlow::doc {
namespace {

using testing::step_file;

// Two walls share a placement and a property set; a slab's placement is the parent of a column's
// and a beam's placements, which share one axis placement.
const char* kModel =
    "#1=IFCPROJECT('proj',$,'P',$,$,$,$,$,$);\n"
    "#10=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#11=IFCAXIS2PLACEMENT3D(#10,$,$);\n"
    "#12=IFCLOCALPLACEMENT($,#11);\n"
    "#20=IFCWALL('wallA',$,'Wall A',$,$,#12,$,$,$);\n"
    "#21=IFCWALL('wallB',$,'Wall B',$,$,#12,$,$,$);\n"
    "#30=IFCCARTESIANPOINT((5.,0.));\n"
    "#31=IFCAXIS2PLACEMENT3D(#30,$,$);\n"
    "#32=IFCLOCALPLACEMENT($,#31);\n"
    "#33=IFCCARTESIANPOINT((1.,1.,1.));\n"
    "#34=IFCAXIS2PLACEMENT3D(#33,$,$);\n"
    "#35=IFCLOCALPLACEMENT(#32,#34);\n"
    "#36=IFCLOCALPLACEMENT(#32,#34);\n"
    "#40=IFCSLAB('slab',$,'Slab',$,$,#32,$,$,$);\n"
    "#41=IFCCOLUMN('col',$,'Col',$,$,#35,$,$,$);\n"
    "#42=IFCBEAM('beam',$,'Beam',$,$,#36,$,$,$);\n"
    "#50=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
    "#51=IFCPROPERTYSINGLEVALUE('LoadBearing',$,IFCBOOLEAN(.T.),$);\n"
    "#52=IFCPROPERTYSET('psetShared',$,'Pset_WallCommon',$,(#50,#51));\n"
    "#53=IFCRELDEFINESBYPROPERTIES('relShared',$,$,$,(#20,#21),#52);\n"
    "#60=IFCPROPERTYSINGLEVALUE('Count',$,IFCINTEGER(2),$);\n"
    "#61=IFCPROPERTYSINGLEVALUE('Note',$,$,$);\n"
    "#62=IFCPROPERTYSET('psetSlab',$,'Pset_Slab',$,(#60,#61,#69));\n"
    "#63=IFCRELDEFINESBYPROPERTIES('relSlab',$,$,$,(#40),#62);\n"
    "#64=IFCPROPERTYSET('psetEmpty',$,'Empty',$,());\n"
    "#65=IFCRELDEFINESBYPROPERTIES('relEmpty',$,$,$,(#40),(#66,#64));\n"
    "#66=IFCELEMENTQUANTITY('qto',$,'Qto_Slab',$,$,());\n"
    "#67=IFCPROPERTYSET('psetDup',$,'Pset_WallCommon',$,());\n"
    "#68=IFCRELDEFINESBYPROPERTIES('relDup',$,$,$,(#21),#67);\n"
    "#69=IFCPROPERTYENUMERATEDVALUE('Enum',$,(IFCLABEL('a')),$);\n"
    "#70=IFCGRIDPLACEMENT($,$);\n"
    "#71=IFCMEMBER('member',$,'M',$,$,#70,$,$,$);\n"
    "#72=IFCCARTESIANPOINT((0.,$,0.));\n"
    "#73=IFCAXIS2PLACEMENT3D(#72,$,$);\n"
    "#74=IFCLOCALPLACEMENT($,#73);\n"
    "#75=IFCPLATE('plate',$,'Plate',$,$,#74,$,$,$);\n";

// Result of one batch: either the output text with its statistics, or the error message with the
// other two left empty. An empty error means success.
struct Outcome {
  std::string out;
  MutateStats stats;
  std::string error;
};

// Applies a batch to a newly indexed model, so tests and table cases do not build on each other's
// edits. The seed is fixed at 0, which makes the minted GlobalIds repeatable and lets the tests
// spell them out in full.
Outcome run(std::vector<MutateOp> ops) {
  EditableDoc d = index_document(step_file(kModel));
  auto r = mutate(d, ops, 0);
  if (!r) return {"", {}, r.error().display()};
  return {r->to_string(), r->stats, ""};
}

// The output's record with the given id (its line).
std::string line(const std::string& out, StepId id) {
  // The leading newline ties the match to the start of a line, where a record begins, and the
  // equals sign keeps id 7 from matching #70.
  const std::string key = fmt::format("\n#{}=", id);
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return "<none>";
  // at is the position of the newline before the record, hence the + 1 to step over it and the - 1
  // in the length. The line is returned without its own newline.
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// Every source record other than `changed` is written unchanged, in order, and nothing else
// but new records (ids above the model's) is added.
void expect_only_changed(const std::string& out, const std::vector<StepId>& changed) {
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    std::size_t p = 0;
    while (p < s.size()) {
      std::size_t e = s.find('\n', p);
      v.push_back(s.substr(p, e - p));
      p = e + 1;
    }
    return v;
  };
  // Decides whether a line takes part in the comparison. Header and trailer lines do; records
  // named in `changed` do not, nor do ids above 75, the highest in the model, as those are new.
  // stoull stops at the equals sign, so it reads just the id.
  auto keep = [&](const std::string& l) {
    if (l.empty() || l[0] != '#') return true;
    const StepId id = std::stoull(l.substr(1));
    return id <= 75 && std::find(changed.begin(), changed.end(), id) == changed.end();
  };
  // The same filter runs over both texts, so a changed record drops out of each side whether or
  // not it is still in the output. Comparing the vectors checks order as well as content.
  std::vector<std::string> a, b;
  for (const std::string& l : lines(step_file(kModel))) {
    if (keep(l)) a.push_back(l);
  }
  for (const std::string& l : lines(out)) {
    if (keep(l)) b.push_back(l);
  }
  EXPECT_EQ(a, b);
}

TEST(Mutate, EmptyBatchReproducesTheInput) {
  Outcome r = run({});
  EXPECT_EQ(r.out, step_file(kModel));
  // The model has 36 records, and an empty batch counts them all as written.
  EXPECT_EQ(r.stats.records_out, 36u);
  EXPECT_EQ(r.stats.ops_applied, 0u);
}

TEST(Mutate, RenameEscapesCallerTextAndCombinesWithLaterEdits) {
  // The property edit stands between two renames to show that the kinds of operation can be mixed
  // in one batch. The second rename gives no description, which leaves that field as it was.
  Outcome r = run({RenameOp{"wallA", "It's \"A\"\\ \xC3\xA9", "d"},
               SetPropertyOp{"slab", "Pset_Slab", "Count", std::nullopt, MutateValue::of_int(3)},
               RenameOp{"slab", "S2", std::nullopt}});
  ASSERT_EQ(r.error, "");
  // STEP strings double the apostrophe and the backslash, and the non-ASCII letter U+00E9 becomes
  // \X2\00E9\X0\; double quotes pass through. Without the escapes, the apostrophe in the new name
  // would end the string early.
  EXPECT_EQ(line(r.out, 20), "#20=IFCWALL('wallA',$,'It''s \"A\"\\\\ \\X2\\00E9\\X0\\','d',$,#12,$,$,$);");
  EXPECT_EQ(line(r.out, 60), "#60=IFCPROPERTYSINGLEVALUE('Count',$,IFCINTEGER(3),$);");
  EXPECT_EQ(line(r.out, 40), "#40=IFCSLAB('slab',$,'S2',$,$,#32,$,$,$);");
  EXPECT_EQ(r.stats.renamed, 2u);
  EXPECT_EQ(r.stats.props_set, 1u);
  // The slab is the only element related to #62, so the property is edited in place and nothing
  // has to be copied.
  EXPECT_EQ(r.stats.records_minted, 0u);
  expect_only_changed(r.out, {20, 60, 40});
}

TEST(Mutate, SharedPropertySetIsCopiedForOneElement) {
  // Leaving out the type keeps the authored wrapper, so EI90 is written as an IFCLABEL like EI60
  // before it.
  Outcome r = run({SetPropertyOp{"wallA", "Pset_WallCommon", "FireRating", std::nullopt,
                             MutateValue::of_str("EI90")}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stats.psets_cloned, 1u);
  EXPECT_EQ(r.stats.rels_cloned, 1u);
  // The three are the copied set #76, its relationship #77 and the new property #78. The set and
  // the relationship get their ids before the property does, so #76 refers forward to #78.
  EXPECT_EQ(r.stats.records_minted, 3u);
  EXPECT_EQ(r.stats.props_set, 1u);
  EXPECT_EQ(r.stats.records_gc, 0u);
  // The shared relationship keeps wall B; wall A gets a copy of the set with its own GlobalId.
  EXPECT_EQ(line(r.out, 53), "#53=IFCRELDEFINESBYPROPERTIES('relShared',$,$,$,(#21),#52);");
  // Just the edited property is replaced in the copied list. #51 is unchanged, so both sets refer
  // to the same record.
  EXPECT_EQ(line(r.out, 76), "#76=IFCPROPERTYSET('3Y8AWvUnrDhwvudcgXkMNq',$,'Pset_WallCommon',$,(#78,#51));");
  EXPECT_EQ(line(r.out, 77), "#77=IFCRELDEFINESBYPROPERTIES('06n5qOW0b5JxYBkAXoJ87i',$,$,$,(#20),#76);");
  EXPECT_EQ(line(r.out, 78), "#78=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI90'),$);");
  // The old value must stay, because wall B still reads it through #52. This is also why no record
  // is collected.
  EXPECT_EQ(line(r.out, 50), "#50=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);");
}

TEST(Mutate, PropertiesAreAddedToEitherListForm) {
  // The set named Empty starts with no properties and is reached through #65, which relates a list
  // of definitions, while Pset_Slab already has three properties and is related directly. Both new
  // properties need a type, even the one whose value is null.
  Outcome r = run({SetPropertyOp{"slab", "Empty", "New", "IfcLabel", MutateValue::of_str("x")},
               SetPropertyOp{"slab", "Pset_Slab", "Nothing", "IFCLABEL", MutateValue::null()}});
  ASSERT_EQ(r.error, "");
  // The first entry goes into an empty list, so no comma may be written before it. In #62 below,
  // the new reference is appended after the existing ones.
  EXPECT_EQ(line(r.out, 64), "#64=IFCPROPERTYSET('psetEmpty',$,'Empty',$,(#76));");
  EXPECT_EQ(line(r.out, 76), "#76=IFCPROPERTYSINGLEVALUE('New',$,IFCLABEL('x'),$);");
  EXPECT_EQ(line(r.out, 62), "#62=IFCPROPERTYSET('psetSlab',$,'Pset_Slab',$,(#60,#61,#69,#77));");
  // A null value is written as a bare $, so the type given with it does not appear in the record.
  EXPECT_EQ(line(r.out, 77), "#77=IFCPROPERTYSINGLEVALUE('Nothing',$,$,$);");
  EXPECT_EQ(r.stats.props_added, 2u);
}

TEST(Mutate, ValueRenderingAgainstTheAuthoredWrapper) {
  struct Case {
    const char* prop;
    std::optional<std::string> ifc_type;
    MutateValue value;
    // One column serves both outcomes; which one applies is decided by whether the batch reported
    // an error.
    const char* nominal;  // the new NominalValue, or the failure message
    // True where the written type differs from the authored one or an explicit type comes with a
    // null value. It is compared for successful cases alone.
    bool retyped = false;
  };
  // Without a type, the authored IFCINTEGER decides: 4.0 is whole and becomes 4, while 3.5 is
  // refused and not rounded. Naming the same type in another case is no retype. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it comes out right only if integers are not passed
  // through one. With a null value the type name is not even checked, as 'not a type' shows.
  const Case cases[] = {
      {"Count", std::nullopt, MutateValue::of_int(-7), "IFCINTEGER(-7)"},
      {"Count", std::nullopt, MutateValue::of_float(4.0), "IFCINTEGER(4)"},
      {"Count", "ifcinteger", MutateValue::of_int(3), "IFCINTEGER(3)"},
      {"Count", "IFCREAL", MutateValue::of_int(3), "IFCREAL(3.0)", true},
      {"Count", "IFCCOUNTMEASURE", MutateValue::of_int(9007199254740993), "IFCCOUNTMEASURE(9007199254740993)", true},
      {"Count", "IFCBOOLEAN", MutateValue::of_bool(false), "IFCBOOLEAN(.F.)", true},
      {"Count", "IFCLABEL", MutateValue::null(), "$", true},
      {"Count", "not a type", MutateValue::null(), "$", true},
      {"Note", "IFCTEXT", MutateValue::of_str("n"), "IFCTEXT('n')", true},
      {"Count", std::nullopt, MutateValue::of_float(3.5),
       "set 'Count': value 3.5 is not a whole number, as IFCINTEGER requires"},
      {"Count", std::nullopt, MutateValue::of_str("x"),
       "set 'Count': value kind Str does not match authored wrapper IFCINTEGER(Number) — pass ifc_type explicitly to retype"},
      {"Note", std::nullopt, MutateValue::of_str("x"),
       "set 'Note': authored value is $ (no wrapper to preserve) — pass ifc_type explicitly"},
      {"Count", "IFC LABEL", MutateValue::of_int(1), "set 'Count': ifc_type 'IFC LABEL' is not an IFC type name"},
      {"Count", std::nullopt, MutateValue::of_float(std::numeric_limits<double>::infinity()),
       "set 'Count': non-finite value inf"},
      {"Count", "IFCLABEL", MutateValue::of_str("a\nb"),
       "set 'Count': control character U+000A is not representable in a STEP string"},
      {"Fresh", std::nullopt, MutateValue::of_int(1),
       "add 'Fresh': new property needs an explicit ifc_type (e.g. IFCLABEL, IFCLENGTHMEASURE)"},
  };
  for (const Case& c : cases) {
    Outcome r = run({SetPropertyOp{"slab", "Pset_Slab", c.prop, c.ifc_type, c.value}});
    // A case that should fail but succeeds is still caught: its record is then compared with the
    // message text, which it cannot equal.
    if (r.error.empty()) {
      // The successful cases use two properties, Count in #60 and Note in #61.
      const StepId id = std::string_view(c.prop) == "Count" ? 60 : 61;
      EXPECT_EQ(line(r.out, id), fmt::format("#{}=IFCPROPERTYSINGLEVALUE('{}',$,{},$);", id, c.prop, c.nominal))
          << c.nominal;
      EXPECT_EQ(r.stats.props_retyped, c.retyped ? 1u : 0u) << c.nominal;
    } else {
      // Even a single failure is reported in the batch form, with the operation's position in
      // front and a semicolon behind.
      EXPECT_EQ(r.error, fmt::format("1 op(s) failed: [op 0] {};", c.nominal));
    }
  }
}

TEST(Mutate, AuthoredWrapperReading) {
  struct Case {
    const char* text;
    std::optional<std::pair<const char*, ValueKind>> wrapper;
  };
  // Spaces around the name and the value are accepted, and the name keeps its authored case. Both
  // $ and empty text mean a null value with no name. No wrapper is read from empty parentheses, a
  // name with a hyphen, a bare reference, a $ inside the wrapper or parentheses in the wrong
  // order.
  const Case cases[] = {
      {"IFCLABEL('x')", std::make_pair("IFCLABEL", ValueKind::Str)},
      {" IfcReal ( -1.5 )", std::make_pair("IfcReal", ValueKind::Number)},
      {"IFCBOOLEAN(.T.)", std::make_pair("IFCBOOLEAN", ValueKind::Boolish)},
      {"$", std::make_pair("", ValueKind::Null)},
      {"", std::make_pair("", ValueKind::Null)},
      {"IFCLABEL()", std::nullopt},
      {"IFC-X(1)", std::nullopt},
      {"#5", std::nullopt},
      {"IFCX($)", std::nullopt},
      {")IFCX(", std::nullopt},
  };
  for (const Case& c : cases) {
    auto w = read_authored_wrapper(c.text);
    ASSERT_EQ(w.has_value(), c.wrapper.has_value()) << c.text;
    if (w) {
      EXPECT_EQ(w->name, c.wrapper->first) << c.text;
      EXPECT_EQ(w->kind, c.wrapper->second) << c.text;
    }
  }
}

TEST(Mutate, FailuresAreCollectedAndNothingIsEmitted) {
  // Twelve operations, of which the one at position 1 is valid. It shows that a failure does not
  // stop the checks on later operations, and that one good edit does not let a failing batch
  // through.
  Outcome r = run({
      RenameOp{"nope", "x", std::nullopt},
      RenameOp{"wallA", "fine", std::nullopt},
      SetPropertyOp{"slab", "Qto_Slab", "Area", "IFCAREAMEASURE", MutateValue::of_float(1)},
      SetPropertyOp{"slab", "Missing", "x", "IFCLABEL", MutateValue::of_str("x")},
      SetPropertyOp{"wallB", "Pset_WallCommon", "x", "IFCLABEL", MutateValue::of_str("x")},
      SetPropertyOp{"slab", "Pset_Slab", "Enum", "IFCLABEL", MutateValue::of_str("x")},
      TranslateOp{"member", {1, 0, 0}},
      TranslateOp{"plate", {1, 0, 0}},
      RotateOp{"slab", {0, 0, 1e-13}, 90},
      RotateOp{"slab", {0, 0, 1}, std::numeric_limits<double>::quiet_NaN()},
      TranslateOp{"slab", {std::numeric_limits<double>::infinity(), 0, 0}},
      RenameOp{"slab", std::nullopt, std::nullopt},
  });
  EXPECT_EQ(r.out, "");
  // Positions count from 0 and skip 1, the valid rename. In op 4, wall B has a set of that name
  // through #53 and another through #68, so there is no single one to edit. Op 7 also counts from
  // 0: the $ in #72 is the second coordinate. Op 8 treats an axis of length 1e-13 as having no
  // direction.
  EXPECT_EQ(r.error,
            "11 op(s) failed:"
            " [op 0] unknown GlobalId: nope;"
            " [op 2] 'Qto_Slab' on slab is an IfcElementQuantity, not an IfcPropertySet — quantity mutation is not supported;"
            " [op 3] element slab has no IfcPropertySet named 'Missing';"
            " [op 4] element wallB has 2 psets named 'Pset_WallCommon' (rels [53, 68]) — ambiguous;"
            " [op 5] property 'Enum' in 'Pset_Slab' is IFCPROPERTYENUMERATEDVALUE — only IfcPropertySingleValue can be set;"
            " [op 6] element member placement is IFCGRIDPLACEMENT — only IfcLocalPlacement is supported;"
            " [op 7] IfcCartesianPoint #72 coordinate 1 is not a number;"
            " [op 8] rotate: degenerate axis [0.0, 0.0, 1e-13];"
            " [op 9] rotate: non-finite angle;"
            " [op 10] translate: non-finite delta [inf, 0.0, 0.0];"
            " [op 11] rename: at least one of name/description required;");
}

TEST(Mutate, TranslateCopiesASharedPlacement) {
  // Walls A and B both use placement #12. Moving it in place would move wall B too, so wall A gets
  // its own copy and the old one stays untouched.
  Outcome r = run({TranslateOp{"wallA", {1, 2, 3}}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stats.placements_cloned, 1u);
  // A placement, a point and an axis placement. The placement takes the first id, so #76 refers
  // forward to #78.
  EXPECT_EQ(r.stats.records_minted, 3u);
  EXPECT_EQ(r.stats.records_gc, 0u);  // the old axis placement still serves wall B
  EXPECT_EQ(line(r.out, 20), "#20=IFCWALL('wallA',$,'Wall A',$,$,#76,$,$,$);");
  EXPECT_EQ(line(r.out, 76), "#76=IFCLOCALPLACEMENT($,#78);");
  EXPECT_EQ(line(r.out, 77), "#77=IFCCARTESIANPOINT((1.0,2.0,3.0));");
  EXPECT_EQ(line(r.out, 78), "#78=IFCAXIS2PLACEMENT3D(#77,$,$);");
  EXPECT_EQ(line(r.out, 21), "#21=IFCWALL('wallB',$,'Wall B',$,$,#12,$,$,$);");
}

TEST(Mutate, TranslateMovesChildPlacementsAndCollectsTheOldAxes) {
  Outcome r = run({TranslateOp{"slab", {1, 2, 3}}});
  ASSERT_EQ(r.error, "");
  // #32 has one product, the slab; its other users are the child placements #35 and #36. It is
  // edited in place, so the column and the beam follow the slab through their parent reference.
  EXPECT_EQ(r.stats.placements_cloned, 0u);
  EXPECT_EQ(r.stats.records_minted, 2u);
  EXPECT_EQ(r.stats.records_gc, 2u);
  EXPECT_EQ(line(r.out, 32), "#32=IFCLOCALPLACEMENT($,#77);");
  // (5, 0) is read as (5, 0, 0), and adding (1, 2, 3) gives (6, 2, 3).
  EXPECT_EQ(line(r.out, 76), "#76=IFCCARTESIANPOINT((6.0,2.0,3.0));");  // 2D location gains z
  // #32 was the one user of #31, and #31 the one user of #30, so both go once #32 refers to the
  // new axis placement.
  EXPECT_EQ(line(r.out, 31), "<none>");
  EXPECT_EQ(line(r.out, 30), "<none>");
  // 36 records, plus 2 minted, minus 2 collected.
  EXPECT_EQ(r.stats.records_out, 36u);
}

TEST(Mutate, RotateQuarterTurnWritesBothDirections) {
  // The axis has length 2 on purpose: it is normalised before use, so the written direction is
  // (0,0,1).
  Outcome r = run({RotateOp{"col", {0, 0, 2}, 90}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.stats.rotated, 1u);
  EXPECT_EQ(r.stats.records_minted, 3u);
  EXPECT_EQ(r.stats.records_gc, 0u);  // the beam still uses the old axis placement
  EXPECT_EQ(line(r.out, 76), "#76=IFCDIRECTION((0.0,0.0,1.0));");
  // The unset reference direction defaults to the x axis, and turning it by 90 degrees gives (cos,
  // sin, 0). The cosine of 90 degrees in radians is about 6.1e-17 in double precision and is
  // written as computed, not rounded to 0.
  EXPECT_EQ(line(r.out, 77), "#77=IFCDIRECTION((6.123233995736766e-17,1.0,0.0));");
  // The location #33 is reused, so the column turns about its own placement origin and does not
  // move.
  EXPECT_EQ(line(r.out, 78), "#78=IFCAXIS2PLACEMENT3D(#33,#76,#77);");
  EXPECT_EQ(line(r.out, 35), "#35=IFCLOCALPLACEMENT(#32,#78);");
  // The beam shares axis placement #34 with the column. Because the rotation mints a new one
  // instead of editing #34, the beam keeps its orientation.
  EXPECT_EQ(line(r.out, 36), "#36=IFCLOCALPLACEMENT(#32,#34);");

  // A zero angle is no special case: both directions and the axis placement are still minted. The
  // 2D location #30 is referred to as it stands.
  Outcome zero = run({RotateOp{"slab", {0, 0, 1}, 0}});
  ASSERT_EQ(zero.error, "");
  EXPECT_EQ(zero.stats.records_minted, 3u);
  EXPECT_EQ(line(zero.out, 78), "#78=IFCAXIS2PLACEMENT3D(#30,#76,#77);");
}

TEST(Mutate, SameSeedSameBytesDifferentSeedDifferentIds) {
  EditableDoc d = index_document(step_file(kModel));
  // This edit has to copy a shared set, which mints two GlobalIds. The seed could not show in the
  // output of a batch that mints none, such as a rename.
  std::vector<MutateOp> ops{SetPropertyOp{"wallA", "Pset_WallCommon", "FireRating", std::nullopt,
                                          MutateValue::of_str("EI90")}};
  // All three batches run on the same indexed document, so equal output for equal seeds also
  // requires that a batch leaves that document as it found it.
  auto a = mutate(d, ops, 7), b = mutate(d, ops, 7), c = mutate(d, ops, 8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->to_string(), b->to_string());
  EXPECT_NE(a->to_string(), c->to_string());
}

TEST(Mutate, GlobalIdsAreMatchedByTheirDecodedText) {
  EditableDoc d = index_document(step_file(
      "#1=IFCWALL('a''b\\X2\\00E9\\X0\\',$,'x',$,$,$,$,$,$);\n#2=IFCWALL('plain',$,'y',$,$,$,$,$,$);\n"));
  auto r = mutate(d, {RenameOp{"a'b\xC3\xA9", "renamed", std::nullopt}, RenameOp{"plain", "p", std::nullopt}}, 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->stats.renamed, 2u);
  // The escaped spelling from the file is not accepted as an id: it is taken literally, and no
  // GlobalId decodes to that text.
  auto miss = mutate(d, {RenameOp{"a''b\\X2\\00E9\\X0\\", "x", std::nullopt}}, 0);
  ASSERT_FALSE(miss.has_value());
}

TEST(Mutate, MintedGlobalIdsAvoidEveryGlobalIdOfTheFile) {
  // The first GlobalId of seed 0 is taken by a record that no operation addresses.
  std::string model = kModel;
  // #80 also raises the highest id, so the new records start at #81 here and not at #76.
  model += "#80=IFCBUILDINGELEMENTPROXY('3Y8AWvUnrDhwvudcgXkMNq',$,$,$,$,$,$,$,$);\n";
  EditableDoc d = index_document(step_file(model));
  auto r = mutate(d, {SetPropertyOp{"wallA", "Pset_WallCommon", "FireRating", std::nullopt, MutateValue::of_str("EI90")}}, 0);
  ASSERT_TRUE(r.has_value());
  const std::string out = r->to_string();
  // The set takes the second GlobalId of the sequence, which went to the relationship in the
  // earlier test, and the relationship moves on to the third. A candidate already in the file is
  // skipped, not altered.
  EXPECT_EQ(line(out, 81), "#81=IFCPROPERTYSET('06n5qOW0b5JxYBkAXoJ87i',$,'Pset_WallCommon',$,(#83,#51));");
  EXPECT_EQ(line(out, 82), "#82=IFCRELDEFINESBYPROPERTIES('0REObgKQX4cvFBdmnqVgBg',$,$,$,(#20),#81);");
}

TEST(Mutate, NewRecordsFollowTheLastRecordAndLineBreaksStay) {
  // The source uses CRLF, has a comment after #3, and puts ENDSEC on the same line as the last
  // record, so there is no line break after which new records could be added.
  const std::string src =
      "ISO-10303-21;\r\nHEADER;\r\nFILE_SCHEMA(('IFC4'));\r\nENDSEC;\r\nDATA;\r\n"
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\r\n#2=IFCAXIS2PLACEMENT3D(#1,$,$);\r\n"
      "#3=IFCLOCALPLACEMENT($,#2); /* placement */\r\n#4=IFCWALL('w',$,'n',$,$,#3,$,$,$);ENDSEC;\r\n"
      "END-ISO-10303-21;\r\n";
  EditableDoc d = index_document(src);
  auto r = mutate(d, {RenameOp{"w", "m", std::nullopt}, TranslateOp{"w", {1, 0, 0}}}, 0);
  ASSERT_TRUE(r.has_value());
  // #1 and #2 served the old position alone and go together with their line breaks.
  EXPECT_EQ(r->stats.records_gc, 2u);
  // The new records start right after the semicolon of #4 and end in a plain newline even in this
  // CRLF file, which puts ENDSEC on a line of its own. The comment and the CRLF after #3 stay
  // although the record itself was edited.
  EXPECT_EQ(r->to_string(),
            "ISO-10303-21;\r\nHEADER;\r\nFILE_SCHEMA(('IFC4'));\r\nENDSEC;\r\nDATA;\r\n"
            "#3=IFCLOCALPLACEMENT($,#6); /* placement */\r\n#4=IFCWALL('w',$,'m',$,$,#3,$,$,$);"
            "#5=IFCCARTESIANPOINT((1.0,0.0,0.0));\n#6=IFCAXIS2PLACEMENT3D(#5,$,$);\nENDSEC;\r\n"
            "END-ISO-10303-21;\r\n");
}

}  // namespace
}  // namespace brenlow::doc
