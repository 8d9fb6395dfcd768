// Body-representation ranking and selection, over the index scan's representation store and
// over the EntityTable.
#include <gtest/gtest.h>

#include <string>

#include "body_representation.h"
#include "entity_table.h"

using namespace brenlow;

namespace {

// "#n" (built without operator+ on a literal, which gcc 12 misreports under -Wrestrict).
std::string hash_ref(StepId n) { return std::string("#").append(std::to_string(n)); }

// The text starts straight at DATA with no header section, so these tests rely on the table
// builder needing none. The caller's records bring their own semicolons and line ends.
std::string model(const std::string& data) { return "DATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n"; }

// The records the index scan keeps, as it keeps them.
RepresentationStore scan_store(const EntityTable& t) {
  RepresentationStore store;
  for (StepId id : t.ids) {
    // Each id comes from the table itself, so the result is dereferenced without a check.
    auto r = get_record(t, id);
    for (const char* kw : {"IFCPRODUCTDEFINITIONSHAPE", "IFCPRODUCTREPRESENTATION", "IFCSHAPEREPRESENTATION",
                           "IFCMAPPEDITEM", "IFCREPRESENTATIONMAP"}) {
      // At most one keyword can match. A record of another kind, such as IFCWALL, is dropped, so
      // the scan store has no entry for an id that the entity table still resolves.
      if (r->keyword == kw) store[id] = *r;
    }
  }
  return store;
}

// ident and type go into the record verbatim, so the caller writes the STEP form: "'Body'" with
// its quotes for a string, "$" for an unset value. By default the item list is empty.
std::string rep(StepId id, const std::string& ident, const std::string& type, const std::string& items = "()") {
  return hash_ref(id) + "=IFCSHAPEREPRESENTATION(#100," + ident + "," + type + "," + items + ");\n";
}

std::string pds(StepId id, const std::string& reps) {
  return hash_ref(id) + "=IFCPRODUCTDEFINITIONSHAPE($,$," + reps + ");\n";
}

// A mapped item #id mapping representation #target through representation map #id+1.
std::string mapped_item(StepId id, StepId target) {
  // Takes two ids, so id + 1 must be free in the caller's model. mapped_item(3, 7) writes
  // #3=IFCMAPPEDITEM(#4,#99) and #4=IFCREPRESENTATIONMAP(#98,#7).
  return hash_ref(id) + "=IFCMAPPEDITEM(#" + std::to_string(id + 1) + ",#99);\n#" + std::to_string(id + 1) +
         "=IFCREPRESENTATIONMAP(#98,#" + std::to_string(target) + ");\n";
}

// The outcome wanted from a selection. When ranked is false the other fields are not compared.
struct Expect {
  bool ranked;
  StepId id = 0;
  // A lower number wins: 1 for a body or facetation identifier, 2 for the fallback, 3 where the
  // type alone decides.
  int priority = 0;
  // The type text as the file spells it, case kept, or nullopt where the file has $.
  std::optional<std::string> type;
};

const Expect kUnranked{false, 0, 0, std::nullopt};

struct Case {
  std::string what;
  std::string data;
  StepId product_rep;  // the product's Representation
  Expect want;
};

TEST(BodyRepresentation, Selection) {
  // A chain of n "MappedRepresentation"s, each mapping the next, ending in a Brep.
  auto chain = [](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) {
      // Steps of ten leave room for each link's item and map: representation #10 has item #11 and
      // map #12, which leads to #20.
      const StepId r = 10 + 10 * i, item = r + 1;
      d += rep(r, "$", "'MappedRepresentation'", "(#" + std::to_string(item) + ")") + mapped_item(item, r + 10);
    }
    // For n = 4 the Brep is #50, behind #10, #20, #30 and #40. The selection still reports #10,
    // the representation that the product lists, not the Brep that gave it its rank.
    d += rep(10 + 10 * n, "$", "'Brep'");
    return d + pds(1, "(#10)");
  };
  const Case cases[] = {
      {"axis, body, box", pds(1, "(#2,#3,#4)") + rep(2, "'Axis'", "'Curve2D'") + rep(3, "'Body'", "'SweptSolid'") +
                              rep(4, "'Box'", "'BoundingBox'"),
       1, {true, 3, 1, "SweptSolid"}},
      {"identifier case ignored", pds(1, "(#2)") + rep(2, "'body'", "'Brep'"), 1, {true, 2, 1, "Brep"}},
      {"fallback in upper case", pds(1, "(#2)") + rep(2, "'BODY-FALLBACK'", "'Brep'"), 1, {true, 2, 2, "Brep"}},
      {"fallback loses to a later facetation",
       pds(1, "(#2,#3)") + rep(2, "'Body-FallBack'", "'Brep'") + rep(3, "'Facetation'", "$"), 1, {true, 3, 1, std::nullopt}},
      {"equal rank: the first listed", pds(1, "(#2,#3)") + rep(2, "$", "'SweptSolid'") + rep(3, "$", "'Brep'"), 1,
       {true, 2, 3, "SweptSolid"}},
      {"another identifier decides alone", pds(1, "(#2)") + rep(2, "'Axis'", "'SweptSolid'"), 1, kUnranked},
      {"empty identifier: the type decides", pds(1, "(#2)") + rep(2, "''", "'sweptsolid'"), 1, {true, 2, 3, "sweptsolid"}},
      {"unknown type", pds(1, "(#2)") + rep(2, "$", "'Curve2D'"), 1, kUnranked},
      {"body without type", pds(1, "(#2)") + rep(2, "'Body'", "$"), 1, {true, 2, 1, std::nullopt}},
      {"mapped body ranks 3 with its own type text",
       pds(1, "(#2)") + rep(2, "$", "'mappedRepresentation'", "(#5,#3)") + mapped_item(3, 7) + rep(7, "'Body'", "'Brep'"),
       1, {true, 2, 3, "mappedRepresentation"}},
      {"chain of four mapped representations", chain(4), 1, {true, 10, 3, "MappedRepresentation"}},
      {"chain of five is too deep", chain(5), 1, kUnranked},
      {"a map that maps its own representation",
       pds(1, "(#2)") + rep(2, "$", "'MappedRepresentation'", "(#3)") + mapped_item(3, 2), 1, kUnranked},
      {"Representation straight to a shape representation", rep(2, "'Body'", "'Brep'"), 2, {true, 2, 1, "Brep"}},
      {"IFC2X3 product representation (the supertype) lists the body",
       "#1=IFCPRODUCTREPRESENTATION($,$,(#2,#3));\n" + rep(2, "'Axis'", "'Curve2D'") + rep(3, "'Body'", "'Brep'"), 1,
       {true, 3, 1, "Brep"}},
      {"Representation without a record", "", 1, kUnranked},
      {"Representations unset", pds(1, "$") + rep(2, "'Body'", "'Brep'"), 1, kUnranked},
      {"Representation of another kind", "#1=IFCWALL($);\n", 1, kUnranked},
      {"mapping source is no representation map",
       pds(1, "(#2)") + rep(2, "$", "'MappedRepresentation'", "(#3)") + "#3=IFCMAPPEDITEM(#7,#99);\n" +
           rep(7, "'Body'", "'Brep'"),
       1, kUnranked},
      {"representation map without a mapped representation",
       pds(1, "(#2)") + rep(2, "$", "'MappedRepresentation'", "(#3)") +
           "#3=IFCMAPPEDITEM(#4,#99);\n#4=IFCREPRESENTATIONMAP(#98,$);\n",
       1, kUnranked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = model(c.data);
    EntityTable t = build_entity_table(src);
    RepresentationStore store = scan_store(t);
    // Both lookups must meet the same expectation, although the two stores hold different sets of
    // records.
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(which == 0 ? "scan store" : "entity table");
      std::optional<BodySelection> sel =
          which == 0 ? select_body_representation_scan(store, c.product_rep) : select_body_representation(t, c.product_rep);
      // A mismatch here ends the whole test, later cases included, which keeps the reads of sel
      // below from touching an empty optional.
      ASSERT_EQ(sel.has_value(), c.want.ranked);
      if (!sel) continue;
      EXPECT_EQ(sel->id, c.want.id);
      EXPECT_EQ(sel->priority, c.want.priority);
      EXPECT_EQ(sel->rep_type, c.want.type);
    }
  }
}

TEST(BodyRepresentation, ShapeRepresentationsByStore) {
  // The list mixes references with an unset value and a nested list, and #3 has no record in the
  // model.
  const std::string src = model(pds(1, "(#2,$,#3,(#4))") + "#5=IFCWALL($);\n" + rep(2, "'Body'", "'Brep'"));
  EntityTable t = build_entity_table(src);
  RepresentationStore store = scan_store(t);
  // The $ and the nested (#4) are passed over. #3 is listed all the same, so listing does not
  // check that a record exists.
  EXPECT_EQ(shape_representations_scan(store, 1), (std::vector<StepId>{2, 3}));
  // The scan's store holds only representation records; the table holds every record.
  EXPECT_TRUE(shape_representations_scan(store, 5).empty());
  // The table hands back the wall itself as the only candidate, so rejecting it is left to the
  // classification.
  EXPECT_EQ(shape_representations(t, 5), std::vector<StepId>{5});
  EXPECT_FALSE(classify_body_representation(t, 5, 0).has_value());
}

TEST(BodyRepresentation, WideMappedFanOutStaysLinear) {
  // Four levels of 30 mapped items each, all ending in an unranked representation: walked
  // naively that is 30^4 classifications; remembered per (representation, level) it is a few.
  std::string data = pds(1, "(#1000)");
  for (int level = 0; level < 4; ++level) {
    // The levels are #1000, #1100, #1200 and #1300, ending at #1400. That is four mapped
    // representations, the deepest chain the selection still follows, so the depth limit does not
    // cut the walk short.
    const StepId r = 1000 + 100 * level, next = r + 100;
    std::string items;
    // All 30 entries name the same mapped item, giving "#1001,#1001,..." at the first level, so
    // the model stays small while the number of paths multiplies by 30 per level.
    for (int k = 0; k < 30; ++k) items += (k ? ",#" : "#") + std::to_string(r + 1);
    data += rep(r, "$", "'MappedRepresentation'", "(" + items + ")") + mapped_item(r + 1, next);
  }
  // An unranked end gives the walk no hit to stop at.
  data += rep(1400, "'Axis'", "'Curve2D'");
  const std::string src = model(data);
  EntityTable t = build_entity_table(src);
  RepresentationStore store = scan_store(t);
  // No time is measured: a walk that forgot its results would still pass, only after far more
  // work.
  EXPECT_FALSE(select_body_representation_scan(store, 1).has_value());
}

}  // namespace
