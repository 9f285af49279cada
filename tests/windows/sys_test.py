"""The sys layer's Windows file calls under wine64, through sys_probe.cpp
built here with the x86_64 mingw compiler from the sys and base sources:
a replace while another process holds the target open, a capture renamed
while it is read, the private permission call, and a path longer than 260
characters. VESTRANO_WINDEPS names the x86_64 libraries (utf8proc).
"""

import os
import shutil
import subprocess
import unittest

import winetest as wt

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEPS = os.environ.get("VESTRANO_WINDEPS") or os.path.join(ROOT, ".windeps", "x86_64")
CXX = "x86_64-w64-mingw32-g++-posix"
SOURCES = ["tests/windows/sys_probe.cpp", "internal/sys/sys_windows.cpp",
           "internal/sys/thread_windows.cpp", "internal/sys/longpath.cpp",
           "internal/base/error.cpp", "internal/base/path.cpp", "internal/base/text.cpp",
           "internal/base/time.cpp", "internal/base/time_windows.cpp",
           "internal/base/notice.cpp"]


class SysTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if shutil.which(CXX) is None or not os.path.isfile(os.path.join(DEPS, "lib", "libutf8proc.a")):
            raise unittest.SkipTest("needs %s and the x86_64 libraries in %s" % (CXX, DEPS))
        cls.box = wt.Sandbox(cls.__name__)
        try:
            cls.prefix = wt.Prefix(cls.box.tmp)
            cls.box.add(cls.prefix.close)
            os.makedirs(cls.prefix.unix("C:\\t\\x"))
            wt.run([CXX, "-std=c++23", "-O1", "-static", "-DUTF8PROC_STATIC", "-I" + ROOT,
                    "-I" + os.path.join(DEPS, "include"), "-o", cls.prefix.unix("C:\\t\\probe.exe")]
                   + [os.path.join(ROOT, s) for s in SOURCES]
                   + ["-L" + os.path.join(DEPS, "lib"), "-lutf8proc", "-lshell32", "-ladvapi32"],
                   timeout=400)
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def probe(self, *args):
        return wt.Program(self.prefix.spawn("C:\\t\\probe.exe", list(args)))

    def run_probe(self, *args):
        p = self.probe(*args)
        try:
            code = p.wait(120)
        finally:
            p.kill()
        return code, p.out.strip()

    def write(self, win, data):
        with open(self.prefix.unix(win), "wb") as f:
            f.write(data)

    def read(self, win):
        with open(self.prefix.unix(win), "rb") as f:
            return f.read()

    def test_replace_waits_for_a_passing_lock(self):
        # Another process holds estado.json open without sharing delete for a
        # second, as an antivirus does; the save still replaces it, and
        # neither the old file is lost nor the temporary one left behind.
        self.write("C:\\t\\estado.json", b"viejo")
        self.write("C:\\t\\estado.json.tmp", b"nuevo")
        holder = self.probe("hold", "C:\\t\\estado.json", "1000", "C:\\t\\held")
        try:
            code, out = self.run_probe("replace", "C:\\t\\estado.json.tmp", "C:\\t\\estado.json",
                                       "C:\\t\\held")
            self.assertEqual(holder.wait(60), 0, holder.out)
        finally:
            holder.kill()
        self.assertEqual(code, 0, out)
        self.assertEqual(self.read("C:\\t\\estado.json"), b"nuevo")
        self.assertFalse(os.path.exists(self.prefix.unix("C:\\t\\estado.json.tmp")))

    def test_a_capture_being_read_can_be_renamed(self):
        self.write("C:\\t\\x\\a.jpg", b"\xff\xd8captura")
        code, out = self.run_probe("read-then-move", "C:\\t\\x\\a.jpg", "C:\\t\\x\\b.jpg")
        self.assertEqual((code, out), (0, "moved"))
        # The C runtime's way of opening refuses it: the test can see the fault.
        code, out = self.run_probe("fopen-then-move", "C:\\t\\x\\b.jpg", "C:\\t\\x\\c.jpg")
        self.assertEqual(code, 1, out)

    def test_private_folder_and_file(self):
        # Wine keeps no ACLs of its own; the call must still succeed.
        os.makedirs(self.prefix.unix("C:\\t\\certs"))
        self.write("C:\\t\\certs\\cliente.key", b"clave")
        for win in ("C:\\t\\certs", "C:\\t\\certs\\cliente.key"):
            code, out = self.run_probe("private", win)
            self.assertEqual(code, 0, out)
            self.assertTrue(out.startswith("D:"), out)
        code, out = self.run_probe("private", "C:\\t\\no-existe")
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("permisos C:\\t\\no-existe: "), out)

    def test_paths_longer_than_260_characters(self):
        code, out = self.run_probe("deep", "C:\\t\\exportes")
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
