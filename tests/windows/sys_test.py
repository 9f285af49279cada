"""The sys layer's Windows file calls under wine64, through sys_probe.cpp
built here with the x86_64 mingw compiler from the sys and base sources:
a replace while another process holds the target open, a capture renamed
while it is read, the private permission call, a path longer than 260
characters, and the probe's run of itself as a limited child (RunSelf). VESTRANO_WINDEPS names the x86_64 libraries (utf8proc).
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
           "internal/sys/thread_windows.cpp", "internal/sys/child_windows.cpp", "internal/sys/longpath.cpp",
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

    def probe(self, *args, exe="C:\\t\\probe.exe"):
        return wt.Program(self.prefix.spawn(exe, list(args)))

    def run_probe(self, *args, exe="C:\\t\\probe.exe"):
        p = self.probe(*args, exe=exe)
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

    def run_child(self, mode, ms, mb, max_output, *args, exe="C:\\t\\probe.exe"):
        """The probe's RunSelf in mode: the end's fields, and the child's output."""
        code, out = self.run_probe("child", mode, str(ms), str(mb), str(max_output), *args, exe=exe)
        self.assertEqual(code, 0, out)
        line, _, child_out = out.partition("\n")
        fields, _, how = line.partition(" how=")
        end = dict(f.split("=", 1) for f in fields.split())
        end["how"] = how
        end["ms"] = int(end["ms"])
        return end, child_out

    ECO_ARGS = ["dos palabras", 'com"illas', "", "ñandú € 日本", "barra\\", 'a\\\\"b', "x\\ y"]
    ECO_OUT = ("[dos palabras]\n[com\"illas]\n[]\n[ñandú € 日本]\n[barra\\]\n[a\\\\\"b]\n[x\\ y]\n"
               "entradas=1\nentrada=0\nheredado=no")

    def test_child_output_exit_code_and_arguments(self):
        # Blanks, quotes, backslashes before a quote and at the end, an empty
        # and a non-ASCII argument arrive unchanged; the variable replaces
        # one of the same name in another case; standard input is empty; an
        # inheritable handle of the parent stays out of the child.
        end, out = self.run_child("eco", 20000, 512, 1 << 20, "5", *self.ECO_ARGS)
        self.assertEqual(out, self.ECO_OUT)
        self.assertEqual((end["exited"], end["code"], end["timed_out"], end["how"]),
                         ("1", "5", "0", "terminó con el código 5"))

    def test_child_of_a_program_in_a_folder_with_blanks(self):
        os.makedirs(self.prefix.unix("C:\\t\\con espacios ñ"), exist_ok=True)
        shutil.copy(self.prefix.unix("C:\\t\\probe.exe"), self.prefix.unix("C:\\t\\con espacios ñ\\probe.exe"))
        end, out = self.run_child("eco", 20000, 512, 1 << 20, "0", *self.ECO_ARGS,
                                  exe="C:\\t\\con espacios ñ\\probe.exe")
        self.assertEqual(out, self.ECO_OUT)
        self.assertEqual(end["how"], "terminó con el código 0")

    def test_child_killed_at_the_time_limit_with_what_it_started(self):
        # The grandchild holds the pipe; it is not waited for, and ends too.
        end, out = self.run_child("dormir", 3000, 512, 1 << 20)
        self.assertEqual((end["timed_out"], end["exited"], end["how"]),
                         ("1", "0", "superó el límite de tiempo de 3 s"), out)
        self.assertEqual(end.get("nieto"), "terminado", out)
        self.assertGreaterEqual(end["ms"], 3000)
        self.assertLess(end["ms"], 10000)

    def test_child_crash_ends_it_without_waiting(self):
        # Nothing waits on the crash (wine runs its debugger, which prints a
        # report into the child's output, then lets the process end).
        end, out = self.run_child("violar", 30000, 512, 1 << 20)
        self.assertEqual((end["timed_out"], end["exited"], end["how"]),
                         ("0", "0", "terminó con el código 0xC0000005"), out)
        self.assertLess(end["ms"], 30000)
        # A stack overflow: Windows ends it with 0xC00000FD; wine 8 shows
        # exit code 0 after its debugger. Either way it ends by itself.
        end, out = self.run_child("desbordar", 30000, 512, 1 << 20)
        self.assertEqual(end["timed_out"], "0", out)
        self.assertIn(end["how"], ("terminó con el código 0xC00000FD", "terminó con el código 0"))

    def test_child_output_beyond_the_limit_is_dropped(self):
        end, out = self.run_child("mucho", 30000, 512, 1000)
        line = "0123456789abcdefghijklmnopqrstuvwxyz\n"
        self.assertEqual(out, (line * 30)[:1000])
        self.assertEqual((end["exited"], end["code"]), ("1", "7"))

    def test_child_runs_in_a_job(self):
        # Windows shows the limits and refuses the 1 GB; wine 8 puts the
        # child into the job (its end at the time limit takes the grandchild
        # too) but reports no limits and does not apply the memory limit.
        end, out = self.run_child("memoria", 30000, 512, 1 << 20)
        job, _, alloc = out.partition("\n")
        self.assertIn(job, ("trabajo=512 MB memoria cierre excepciones", "trabajo=0 MB"), out)
        if job == "trabajo=512 MB memoria cierre excepciones":
            self.assertEqual((alloc, end["code"]), ("sin memoria", "3"))


if __name__ == "__main__":
    unittest.main()
