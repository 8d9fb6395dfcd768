// libFuzzer target: any bytes as an IDS document, validated against a small model that has
// something for every facet (spatial structure, types, property and quantity sets, materials,
// classifications), with the IfcTester-shaped JSON written too. No crash, hang or sanitizer
// report; every element and failure row belongs to a specification row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ids/validate.h"
#include "util/result.h"

namespace {

// The walls and the door reach their data by different routes: #20 gets Pset_WallCommon only from
// its type #30, #22 only through the direct relation #37, and #21 through both. The walls have a
// layered material, the door a plain one, and only #20 has quantities and a classification. The
// raw string literal passes the backslashes of the Reference value on as STEP escapes, so text
// decoding runs too.
constexpr std::string_view kModel = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION((''),'2;1');
FILE_NAME('m.ifc','2024-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'P',$,$,$,$,$,#2);
#2=IFCUNITASSIGNMENT((#3,#4,#5));
#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);
#4=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);
#5=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);
#6=IFCSITE('1Hh9fHgCz3dxOgSKaW6Yq4',$,'Site',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);
#7=IFCBUILDING('2FCZDorxHDT8NI01kdXi8P',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);
#8=IFCBUILDINGSTOREY('0h$rsZYaX0WAt6YkS1Gw6f',$,'Level 1',$,$,$,$,$,.ELEMENT.,0.);
#9=IFCRELAGGREGATES('3ME0o5J4z7rQmsmFr2cHbV',$,$,$,#1,(#6));
#10=IFCRELAGGREGATES('3ME0o5J4z7rQmsmFr2cHbW',$,$,$,#6,(#7));
#11=IFCRELAGGREGATES('3ME0o5J4z7rQmsmFr2cHbX',$,$,$,#7,(#8));
#20=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'W-01','outer',$,$,$,'T1',.SOLIDWALL.);
#21=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOI',$,'W-02',$,$,$,$,$,$);
#22=IFCDOOR('2O2Fr$t4X7Zf8NOew3FLOJ',$,'D-01',$,$,$,$,$,2100.,900.,.DOOR.,$,$);
#23=IFCRELCONTAINEDINSPATIALSTRUCTURE('1kTvXnbbzCWw8lcMd1dR4a',$,$,$,(#20,#21,#22),#8);
#30=IFCWALLTYPE('0kTvXnbbzCWw8lcMd1dR4b',$,'WT',$,$,(#34),$,$,$,.STANDARD.);
#31=IFCRELDEFINESBYTYPE('1kTvXnbbzCWw8lcMd1dR4c',$,$,$,(#20,#21),#30);
#32=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);
#33=IFCPROPERTYSINGLEVALUE('ThermalTransmittance',$,IFCTHERMALTRANSMITTANCEMEASURE(0.25),$);
#34=IFCPROPERTYSET('1kTvXnbbzCWw8lcMd1dR4d',$,'Pset_WallCommon',$,(#32,#33,#35,#36));
#35=IFCPROPERTYENUMERATEDVALUE('Status',$,(IFCLABEL('NEW')),$);
#36=IFCPROPERTYSINGLEVALUE('Reference',$,IFCIDENTIFIER('R\X2\00E9\X0\f'),$);
#37=IFCRELDEFINESBYPROPERTIES('1kTvXnbbzCWw8lcMd1dR4e',$,$,$,(#21,#22),#34);
#40=IFCQUANTITYLENGTH('Length',$,$,5000.,$);
#41=IFCQUANTITYAREA('NetSideArea',$,$,12.5,$);
#42=IFCELEMENTQUANTITY('1kTvXnbbzCWw8lcMd1dR4f',$,'Qto_WallBaseQuantities',$,$,(#40,#41));
#43=IFCRELDEFINESBYPROPERTIES('1kTvXnbbzCWw8lcMd1dR4g',$,$,$,(#20),#42);
#50=IFCMATERIAL('Concrete',$,'Structure');
#51=IFCMATERIALLAYER(#50,200.,$,'Core',$,$,$);
#52=IFCMATERIALLAYERSET((#51),'Wall 200',$);
#53=IFCMATERIALLAYERSETUSAGE(#52,.AXIS2.,.POSITIVE.,0.,$);
#54=IFCRELASSOCIATESMATERIAL('1kTvXnbbzCWw8lcMd1dR4h',$,$,$,(#20,#21),#53);
#55=IFCRELASSOCIATESMATERIAL('1kTvXnbbzCWw8lcMd1dR4i',$,$,$,(#22),#50);
#60=IFCCLASSIFICATION($,$,$,'Uniclass',$,$,$);
#61=IFCCLASSIFICATIONREFERENCE($,'EF_25_10','Walls',#60,$,$);
#62=IFCRELASSOCIATESCLASSIFICATION('1kTvXnbbzCWw8lcMd1dR4j',$,$,$,(#20),#61);
ENDSEC;
END-ISO-10303-21;
)";

// Aborts in every build, where assert would vanish under NDEBUG; libFuzzer records the abort as a
// crash and keeps the input.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Only the IDS document varies. A run ends in one of three accepted ways: a report whose tables
// are checked, a returned error, or an InternalFault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  brenlow::ids::ValidateOptions options;
  // The flag comes from the parity of the length, so no byte of the document is spent on it: 10
  // bytes leave it off, 11 turn it on.
  options.mark_unsupported = size % 2 == 1;
  options.ifctester_json = true;
  // The date and path are fixed texts, so neither the clock nor the input's file name enters
  // through the options.
  options.json_date = "2024-01-01T00:00:00";
  options.json_filepath = "m.ifc";
  const std::string_view docs[] = {doc};
  try {
    auto r = brenlow::ids::validate_model(kModel, docs, options);
    // Most mutated bytes end here. The error is formatted as well, so that the message code also
    // runs on text from odd documents.
    if (!r) {
      (void)brenlow::ids::fmt_ids_error(r.error());
      return 0;
    }
    // One document went in, so exactly one JSON text must come out.
    check(r->ifctester_json.size() == 1);
    const auto& rep = r->report;
    const std::size_t specs = rep.specs.size();
    // The report's tables are stored by column. A column shorter than its table would send a
    // reader that walks the rows past its end.
    check(rep.specs.name.size() == specs && rep.specs.passed.size() == specs);
    check(rep.elements.spec_index.size() == rep.elements.size());
    check(rep.failures.spec_index.size() == rep.failures.size());
    // With no specifications, specs is 0 and a single element row already fails; an empty table
    // passes.
    for (int32_t i : rep.elements.spec_index) check(i >= 0 && std::size_t(i) < specs);
    for (int32_t i : rep.failures.spec_index) check(i >= 0 && std::size_t(i) < specs);
  } catch (const brenlow::InternalFault&) {
    // A pattern match abandoned at the regex engine's limits: an answer, not a crash.
  }
  return 0;
}
