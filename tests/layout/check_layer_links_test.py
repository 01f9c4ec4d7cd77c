#!/usr/bin/env python3
"""tools/check-layer-links: its decision on hand-written nm lines, and whole
runs over archives compiled here, where one that holds nothing must fail."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("CHECK_LAYER_LINKS", os.path.join(HERE, "..", "..", "tools", "check-layer-links"))
CC = os.environ.get("CC", "cc")
TIMEOUT = 60

LAYERS = """# lowest first
base |          |
mid  | base     |
top  | mid base | Named
"""


def load_tool():
    loader = importlib.machinery.SourceFileLoader("check_layer_links", TOOL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


tool = load_tool()


class Decision(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hvx-layer-links-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def decide(self, layers_text, listing):
        """Output lines, error lines and status for nm -A lines over libhvx_<folder>.a."""
        path = os.path.join(self.work, "layers.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(layers_text)
        layers = tool.parse_layers(path)
        folder_of = {f"libhvx_{folder}.a": folder for folder, _ in layers}
        undefined, strong, unread = tool.parse_symbols(listing.strip().splitlines(), folder_of)
        self.assertEqual(unread, [])
        out, err, status = tool.decide(layers, "L", undefined, strong)
        return out, err, status

    # Symbols every case shares: each folder defines a function and data, and
    # the C library stays undefined everywhere.
    DEFINED = """
libhvx_base.a:
libhvx_base.a:b.o:0000000000000000 T base_f
libhvx_base.a:b.o:0000000000000010 R base_table
libhvx_base.a:b.o:                 U malloc
libhvx_mid.a:
libhvx_mid.a:m.o:0000000000000000 T mid_f
libhvx_mid.a:m.o:0000000000000000 B mid_count
libhvx_top.a:
libhvx_top.a:t.o:0000000000000000 T top_f
"""

    # Uses of every link LAYERS declares, one symbol each.
    USES = "libhvx_mid.a:m.o: U base_f\nlibhvx_top.a:t.o: U mid_f\nlibhvx_top.a:t.o: U base_f\n"

    def test_decisions(self):
        passed = "check-layer-links: 3 folders, {} symbols checked, 3 edges, all downward"
        cases = [
            # Data counts as a use as well as calls; the C library is nobody's.
            ("downward uses of every declared link", LAYERS,
             "libhvx_mid.a:m.o: U base_table\nlibhvx_top.a:t.o: U mid_count\nlibhvx_top.a:t.o: U base_f\n"
             "libhvx_top.a:t.o: U malloc\nlibhvx_top.a:t.o: U top_f\n",
             [passed.format(4)], 0),
            # A template instance that a later folder also holds is no upward call.
            ("a weak definition in a later folder", LAYERS,
             self.USES + "libhvx_base.a:b.o: U _Z3maxIiET_S0_S0_\n"
                    "libhvx_top.a:t.o:0000000000000000 W _Z3maxIiET_S0_S0_\n",
             [passed.format(3)], 0),
            ("an upward call", LAYERS,
             self.USES + "libhvx_mid.a:m.o:0000000000000000 T _ZN3Mid3runEv\nlibhvx_base.a:b.o: U _ZN3Mid3runEv\n",
             ["base: b.o uses Mid::run(), defined only in mid, a later folder than base"], 1),
            ("a use the links column leaves out", "base | |\nmid | base |\ntop | mid |\n",
             "libhvx_mid.a:m.o: U base_f\nlibhvx_top.a:t.o: U mid_f\nlibhvx_top.a:t2.o: U base_table\n",
             ["top uses base (t2.o -> base_table) but L does not link it"], 1),
            ("a declared link no symbol uses", LAYERS,
             "libhvx_mid.a:m.o: U base_f\nlibhvx_top.a:t.o: U mid_f\n",
             ["top links base in L, but uses no symbol of base"], 1),
            # An inline copy (weak) in a lower folder is no use of it.
            ("a link that only a weak definition would justify", LAYERS,
             "libhvx_mid.a:m.o: U base_f\nlibhvx_top.a:t.o: U mid_f\n"
             "libhvx_base.a:b.o:0000000000000000 W inline_f\nlibhvx_top.a:t.o: U inline_f\n",
             ["top links base in L, but uses no symbol of base"], 1),
        ]
        for name, layers, uses, expected, status in cases:
            with self.subTest(name):
                out, err, got = self.decide(layers, self.DEFINED + uses)
                self.assertEqual((out, got), (expected, status), err)
                self.assertEqual(len(err), status)

    def test_an_archive_without_symbol_lines_is_unread(self):
        _, _, unread = tool.parse_symbols(["libhvx_base.a:", "libhvx_base.a:b.o:0000000000000000 T base_f",
                                           "libhvx_mid.a:"], {"libhvx_base.a": "base", "libhvx_mid.a": "mid"})
        self.assertEqual(unread, ["mid"])


class WholeRun(unittest.TestCase):
    """The tool as the build runs it: nm over real archives."""

    SOURCES = {
        "base": "int base_table[4];\nint base_f(void) { return base_table[0]; }\n",
        "mid": "int base_f(void);\nint mid_f(void) { return base_f() + 1; }\n",
        "top": "int mid_f(void);\nextern int base_table[4];\nint top_f(void) { return mid_f() + base_table[1]; }\n",
        "nothing": "typedef int nothing;\n",
    }

    @classmethod
    def setUpClass(cls):
        cls.objects = tempfile.mkdtemp(prefix="hvx-layer-objects-")
        for name, source in cls.SOURCES.items():
            c = os.path.join(cls.objects, name + ".c")
            with open(c, "w", encoding="utf-8") as f:
                f.write(source)
            subprocess.run([CC, "-c", c, "-o", os.path.join(cls.objects, name + ".o")], check=True, timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.objects, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hvx-layer-links-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.layers = os.path.join(self.work, "layers.txt")
        with open(self.layers, "w", encoding="utf-8") as f:
            f.write(LAYERS)
        for folder in ("base", "mid", "top"):
            self.archive(folder, folder)

    def archive(self, folder, source):
        """libhvx_<folder>.a holding the object compiled from SOURCES[source] (no member for None)."""
        path = os.path.join(self.work, f"libhvx_{folder}.a")
        if os.path.exists(path):
            os.remove(path)
        members = [] if source is None else [os.path.join(self.objects, source + ".o")]
        subprocess.run(["ar", "rc", path] + members, check=True, timeout=TIMEOUT)

    def run_tool(self):
        return subprocess.run([TOOL, self.layers, self.work], capture_output=True, text=True, timeout=TIMEOUT)

    def test_compiled_archives_pass(self):
        run = self.run_tool()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, "check-layer-links: 3 folders, 3 symbols checked, 3 edges, all downward\n")

    def test_archives_it_reads_nothing_from_fail(self):
        for name, source in (("no member", None), ("an object without symbols", "nothing")):
            with self.subTest(name):
                self.archive("top", source)
                run = self.run_tool()
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "check-layer-links: no symbols read from "
                                 f"{os.path.join(self.work, 'libhvx_top.a')}\n")


if __name__ == "__main__":
    unittest.main()
