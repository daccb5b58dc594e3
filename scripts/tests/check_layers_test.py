#!/usr/bin/env python3
"""scripts/check-layers on a scratch copy of the layered places: clean as the
tree is, then each kind of include that points up (or a file outside every
layer) planted in the copy, listed and failed on."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, "scripts", "check-layers")
PLACES = ["apps/controlador/src", "libs/tablemux/include", "libs/tablemux/src", "apps/CiCamTask/src"]


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.copy = tempfile.mkdtemp(prefix="check-layers.")
        self.addCleanup(shutil.rmtree, self.copy)
        for place in PLACES:
            shutil.copytree(os.path.join(TOP, place), os.path.join(self.copy, place))

    def run_check(self):
        r = subprocess.run([SCRIPT], env=dict(os.environ, CHECK_LAYERS_TOP=self.copy), capture_output=True,
                           text=True, timeout=60)
        return r.returncode, r.stdout.splitlines()

    def plant(self, rel, line):
        path = os.path.join(self.copy, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a") as f:
            f.write(line + "\n")
        with open(path) as f:
            return sum(1 for _ in f)

    def test_the_tree_as_it_is(self):
        code, lines = self.run_check()
        self.assertEqual(0, code, lines)
        self.assertEqual(["check-layers: every include points down (apps/CiCamTask, apps/controlador, libs/tablemux)"], lines)

    def test_each_include_that_points_up_is_listed(self):
        cases = [
            # file, include written, what the line says after "file:line: "
            ("apps/controlador/src/model/vCAMs.cpp", '#include "registry/modulo.h"',
             "model includes registry: registry/modulo.h"),
            ("apps/controlador/src/registry/network.h", '#include "../headend/cabecera.h"',
             "registry includes headend: ../headend/cabecera.h"),
            ("apps/controlador/src/headend/cabecera_web.cpp", '#include "controlador_proceso.h"',
             "headend includes process: controlador_proceso.h"),
            ("apps/controlador/src/wizard/wizard_aplicar.cpp", '#include "customer/cabecera_quorvia.h"',
             "wizard includes customer: customer/cabecera_quorvia.h"),
            ("libs/tablemux/src/table_carrousel.cpp", '#include "tablemux/psip_streams.h"',
             "carousel includes streams: tablemux/psip_streams.h"),
            ("libs/tablemux/include/tablemux/table_streams.h", "#include <tablemux/service_mux.h>",
             "streams includes output: tablemux/service_mux.h"),
            # The CI task's stack never includes the task, nor a layer above.
            ("apps/CiCamTask/src/libci/resources/mmi.cpp", '#include "../../slots/cam_slot.h"',
             "libci resources includes slots: ../../slots/cam_slot.h"),
            ("apps/CiCamTask/src/libci/link/transport.cpp", '#include "../../task/libci_config.h"',
             "libci link includes values: ../../task/libci_config.h"),
            ("apps/CiCamTask/src/libci/driver/frame.cpp", '#include "../resources/mmi.h"',
             "libci driver includes libci resources: ../resources/mmi.h"),
            ("apps/CiCamTask/src/profiles/cam_profiles.cpp", '#include "slots/cam_slot.h"',
             "profiles includes slots: slots/cam_slot.h"),
        ]
        expected = []
        for rel, include, says in cases:
            expected.append(f"{rel}:{self.plant(rel, include)}: {says}")
        # Includes that point down, sideways within a layer or out of the
        # place are no fault.
        self.plant("apps/controlador/src/sync/sync_paso.cpp", '#include "registry/modulo.h"')
        self.plant("apps/controlador/src/sync/sync_paso.cpp", '#include "sync_filas.h"')
        self.plant("apps/controlador/src/headend/cabecera.cpp", "#include <zvkdb/Tables.h>")
        code, lines = self.run_check()
        self.assertEqual(1, code, lines)
        self.assertEqual(sorted(expected), sorted(lines))

    def test_a_file_outside_every_layer(self):
        self.plant("apps/controlador/src/nueva/algo.cpp", "// a folder of no layer")
        code, lines = self.run_check()
        self.assertEqual(2, code, lines)
        self.assertEqual(["apps/controlador/src/nueva/algo.cpp: in no layer of apps/controlador"], lines)


if __name__ == "__main__":
    sys.exit(unittest.main())
