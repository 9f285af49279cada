"""The DLLs that the program loads late (on their first call), under wine64,
where someone left a DLL of the same name beside the program: the one of the
system folder is loaded whatever the DLL search order, also where the order
still holds the program's own folder (Windows 7 without
SetDefaultDllDirectories, KB2533623). dll_probe.cpp is built here with the
x86_64 mingw compiler from the sys and base sources, and with iphlpapi.dll
loaded late the way cmake/mingw-delayload.cmake makes the program's DLLs
load. VESTRANO_WINDEPS names the x86_64 libraries (utf8proc).
"""

import os
import shutil
import unittest

import sys_test
import winetest as wt

ROOT = sys_test.ROOT
DEPS = sys_test.DEPS
CXX = sys_test.CXX
ARCH = "x86_64-w64-mingw32"
SOURCES = ["tests/windows/dll_probe.cpp", "internal/sys/dll_windows.cpp"] + sys_test.SOURCES[1:]

# The planted DLL: the same function, giving a count that the system's never gives.
PLANTED = r"""
#include <windows.h>
__declspec(dllexport) DWORD WINAPI GetNumberOfInterfaces(PDWORD n) { *n = 4242; return 0; }
"""


class DllTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if shutil.which(CXX) is None or not os.path.isfile(os.path.join(DEPS, "lib", "libutf8proc.a")):
            raise unittest.SkipTest("needs %s and the x86_64 libraries in %s" % (CXX, DEPS))
        cls.box = wt.Sandbox(cls.__name__)
        try:
            cls.prefix = wt.Prefix(cls.box.tmp)
            cls.box.add(cls.prefix.close)
            app = cls.prefix.unix("C:\\Descargas")
            os.makedirs(app)
            build = os.path.join(cls.box.tmp, "build")
            os.makedirs(build)
            # The delay-import library, as the program's build makes one.
            with open(os.path.join(build, "iphlpapi.def"), "w") as f:
                f.write('LIBRARY "iphlpapi.dll"\nEXPORTS\nGetNumberOfInterfaces\n')
            wt.run([ARCH + "-dlltool", "--input-def", os.path.join(build, "iphlpapi.def"),
                    "--dllname", "iphlpapi.dll",
                    "--output-delaylib", os.path.join(build, "libiphlpapi.a")])
            wt.run([CXX, "-std=c++23", "-O1", "-static", "-DUTF8PROC_STATIC", "-I" + ROOT,
                    "-I" + os.path.join(DEPS, "include"), "-o", os.path.join(app, "probe.exe")]
                   + [os.path.join(ROOT, s) for s in SOURCES]
                   + ["-L" + build, "-liphlpapi", "-L" + os.path.join(DEPS, "lib"), "-lutf8proc",
                      "-lshell32", "-ladvapi32"],
                   timeout=400)
            with open(os.path.join(build, "planted.c"), "w") as f:
                f.write(PLANTED)
            wt.run([ARCH + "-gcc", "-shared", "-O1", "-o", os.path.join(app, "iphlpapi.dll"),
                    os.path.join(build, "planted.c")])
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def probe(self, mode):
        # Wine would put its own iphlpapi in place of any file of that name;
        # as on Windows, the file found is the one that runs.
        env = {"WINEDLLOVERRIDES": self.prefix.env["WINEDLLOVERRIDES"] + ";iphlpapi=n,b"}
        p = wt.Program(self.prefix.spawn("C:\\Descargas\\probe.exe", [mode], env))
        try:
            code = p.wait(120)
        finally:
            p.kill()
        return code, p.out.strip()

    def test_planted_dll_is_taken_by_a_plain_load(self):
        # The test can see the fault: loaded by its name alone, the DLL
        # beside the program is the one taken.
        code, out = self.probe("direct")
        self.assertEqual((code, out), (0, "C:\\Descargas\\iphlpapi.dll 4242"))

    def test_late_dlls_come_from_the_system_folder(self):
        for mode in ("none", "fallback", "limit"):
            with self.subTest(mode=mode):
                code, out = self.probe(mode)
                self.assertEqual(code, 0, out)
                path, _, count = out.rpartition(" ")
                self.assertEqual(path.lower(), "c:\\windows\\system32\\iphlpapi.dll", out)
                self.assertNotEqual(count, "4242", out)


if __name__ == "__main__":
    unittest.main()
