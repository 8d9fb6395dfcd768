"""brenlow demo: index a model, print its summary, then measure, export, bundle and clash it.

Run through `make demo` (which sets up and builds first), or directly with the built package on
PYTHONPATH: python examples/demo.py [model.ifc | model.ifczip]
"""
import pathlib
import sys
import tempfile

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

    # The jobs that stand on meshes: quantities, a GLB for viewers, the Parquet bundle and clashes.
    qto = brenlow.mesh_qto(str(model), cut_openings=True)
    for guid, entity, volume, area in zip(qto["guid"], qto["entity"], qto["volume_m3"], qto["surface_area_m2"]):
        print(f"  quantities      {entity:<18} {volume:8.3f} m3 {area:8.3f} m2")
    with tempfile.TemporaryDirectory() as tmp:
        glb = brenlow.write_gltf(str(model), str(pathlib.Path(tmp) / "model.glb"), cut_openings=True)
        print(f"  glTF            {(pathlib.Path(tmp) / 'model.glb').stat().st_size} bytes, "
              f"{glb['products_meshed']} products meshed")
        out = pathlib.Path(tmp) / "model.bundle"
        b = brenlow.bundle(str(model), str(out))
        print(f"  bundle          {sorted(f.name for f in out.iterdir())}, {b['instances_written']} instances, "
              f"{b['unique_reps_written']} meshes")
        c = brenlow.clash(str(out))
        for a, b_, kind, category in zip(c["class_a"], c["class_b"], c["kind"], c["category"]):
            print(f"  clash           {a} / {b_}: {kind}, {category}")


if __name__ == "__main__":
    main(sys.argv)
