"""brenlow demo: what the engine knows about a model.

Run through `make demo` (which sets up and builds first), or directly with the built package on
PYTHONPATH: python examples/demo.py [model.ifc]
"""
import pathlib
import sys

import brenlow

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "sample_house.ifc"


def main(argv):
    model = pathlib.Path(argv[1]) if len(argv) > 1 else SAMPLE
    print(f"brenlow {brenlow.__version__}")
    print(f"model: {model.name}")
    keywords = sorted({line.split("=", 1)[1].split("(", 1)[0].strip()
                       for line in model.read_text(encoding="latin-1").splitlines()
                       if line.startswith("#") and "=" in line})
    print(f"{len(keywords)} entity types in the file, in schema spelling:")
    for kw in keywords:
        print(f"  {kw:<40} {brenlow.canonical_entity_name(kw)}")
    products = brenlow.product_types()
    print(f"{len(products)} product types are meshed and indexed, {products[0]} .. {products[-1]}")


if __name__ == "__main__":
    main(sys.argv)
