"""The program's units form floors: each includes only the headers of units
on floors below its own (and the generated config.h and mask.h), so that the include
graph has no circle. The floors, from the bottom, are those of
docs/structure.md.
Usage: layers_test.py SOURCE_DIR
"""

import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else "."
FLOORS = ["timing", "names", "motion", "torn", "stop", "output", "sendmail", "retention", "state", "notices", "camera", "snapshot", "cctv",
          "tool", "measure", "mail_check", "main"]


def includes(path):
    with open(path) as f:
        return re.findall(r'^#include "([^"]+)\.h"', f.read(), re.M)


class Layers(unittest.TestCase):
    def test_each_unit_includes_only_units_below_it(self):
        src = os.path.join(SOURCE, "src")
        units = {os.path.splitext(n)[0] for n in os.listdir(src) if n.endswith((".cpp", ".h"))}
        self.assertEqual(units, set(FLOORS), "a unit without a floor")
        for name in sorted(os.listdir(src)):
            unit, ending = os.path.splitext(name)
            if ending not in (".cpp", ".h"):
                continue
            for header in includes(os.path.join(src, name)):
                if header in ("config", "mask") or (header == unit and ending == ".cpp"):
                    continue
                with self.subTest(name=name, includes=header):
                    self.assertIn(header, FLOORS)
                    self.assertLess(FLOORS.index(header), FLOORS.index(unit),
                                    "%s includes %s.h, on its floor or above" % (name, header))

    def test_the_map_names_every_floor(self):
        with open(os.path.join(SOURCE, "docs", "structure.md")) as f:
            text = f.read()
        rows = re.findall(r"^\| `(\w+)` \|", text, re.M)
        self.assertEqual(rows, FLOORS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
