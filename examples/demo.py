"""brenlow demo: index a model and print its summary.

Run through `make demo` (which sets up and builds first), or directly with the built package on
PYTHONPATH: python examples/demo.py [model.ifc | model.ifczip]
"""
import pathlib
import sys

import brenlow

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "sample_house.ifc"


def main(argv):
    model = pathlib.Path(argv[1]) if len(argv) > 1 else SAMPLE
    idx = brenlow.index_ifc(str(model))
    print(f"brenlow {brenlow.__version__}: {model.name}")
    print(f"  schema          {idx['schema']}")
    print(f"  project         {idx['project_name']}")
    print(f"  authoring app   {idx['authoring_app']}")
    print(f"  length unit     {idx['unit_scale']} m")
    print(f"  size            {idx['size_bytes']} bytes, indexed in {idx['index_ms']:.2f} ms")
    products = idx["products"]
    print(f"  products        {len(products['step_id'])}")
    for counts in sorted(idx["type_counts"].items()):
        print(f"    {counts[0]:<28} {counts[1]}")
    storeys = idx["storeys"]
    for name, elevation in zip(storeys["name"], storeys["elevation"]):
        print(f"  storey          {name} at {elevation}")
    print(f"  openings        {len(idx['voids']['opening'])} voiding, {len(idx['fills']['opening'])} filled")
    for guid, entity, name, body in zip(products["guid"], products["entity"], products["name"],
                                        products["body_rep_type"]):
        print(f"    {guid}  {entity:<18} {name or '':<16} body: {body}")
    for warning in idx["warnings"]:
        print(f"  warning: {warning}")
    print(f"  {len(brenlow.product_types())} product types are indexed; "
          f"IFCWALLSTANDARDCASE reads as {brenlow.canonical_entity_name('IFCWALLSTANDARDCASE')}")


if __name__ == "__main__":
    main(sys.argv)
