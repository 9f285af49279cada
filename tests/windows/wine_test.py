"""The x86_64 Windows program run under wine64 as an operator runs it: the
entry, "ejecutar" in a station folder, and the service installed, run and
removed through wine's service manager. Run one class at a time:
    python3 wine_test.py EntryTest
with VESTRANO_WIN_EXE naming the program.
"""

import faulthandler
import hashlib
import json
import os
import re
import shutil
import sys
import time
import unittest

import winetest as wt

KEEP = os.environ.get("VESTRANO_KEEP_TMP") == "1"


class WineCase(unittest.TestCase):
    """One wine prefix, receiver and station per test class."""

    receiver = None

    @classmethod
    def setUpClass(cls):
        if not wt.EXE or not os.path.isfile(wt.EXE):
            raise unittest.SkipTest("VESTRANO_WIN_EXE does not name the program")
        cls.box = wt.Sandbox(cls.__name__)
        try:
            cls.prefix = wt.Prefix(cls.box.tmp)
            cls.box.add(cls.prefix.close)
            cls.certs = wt.Certs(os.path.join(cls.box.tmp, "certs"))
            if cls.receiver_needed:
                cls.receiver = wt.Receiver(cls.box.tmp, cls.certs)
                cls.box.add(cls.receiver.close)
            cls.station = wt.Station(cls.prefix, cls.certs, "C:\\Estacion",
                                     cls.receiver.address() if cls.receiver else "127.0.0.1:9")
        except BaseException:
            cls.box.close(KEEP)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close(KEEP)

    def finish(self, prog, timeout):
        try:
            return prog.wait(timeout)
        except Exception:
            prog.kill()
            raise

    def received(self, n, timeout):
        ok = wt.wait_for(lambda: len(self.receiver.files()) >= n, timeout, 0.25)
        self.assertTrue(ok, "the receiver got %d of %d files\n%s" %
                        (len(self.receiver.files()), n, self.receiver.log()[-3000:]))


class EntryTest(WineCase):
    receiver_needed = False

    def test_version_and_unknown_words(self):
        p = self.station.start(["version"])
        self.assertEqual(self.finish(p, 60), 0)
        self.assertRegex(p.out, r"^tavro-vestrano \d+\.\d+\.\d+\n$")
        # A known word in another case is unknown; the word is quoted as given.
        for word in ["Version", "ejecutar ", "versión"]:
            with self.subTest(word=word):
                p = self.station.start([word, "estado"])
                code = self.finish(p, 60)
                # All three at once, so that a failure shows what wine said.
                self.assertEqual((code, p.out, p.err),
                                 (1, 'ERROR: comando desconocido "%s" (usa: instalar, alta, '
                                  'desinstalar, ejecutar, estado, version)\n' % word, ""))

    def test_pause_without_word(self):
        # Not installed (wine runs every program as an administrator), so the
        # installer runs; with a config.ini that does not load it fails, and
        # the window stays open until Enter.
        cfg = os.path.join(self.station.dir, "config.ini")
        with open(cfg, "rb") as f:
            saved = f.read()
        with open(cfg, "wb") as f:
            f.write(b"estacion = EST-WINE\r\n")  # no "carpeta"
        try:
            p = self.station.start([])
            prompt = "\nPresiona Enter para cerrar..."
            self.assertTrue(wt.wait_for(lambda: p.out.endswith(prompt), 60), p.out)
            time.sleep(0.5)
            self.assertIsNone(p.proc.poll(), "the process did not wait for Enter")
            self.assertIn("ERROR: ", p.out)
            self.assertIn("Revisa config.ini junto al ejecutable\n", p.out)
            p.send("\n")
            self.assertEqual(self.finish(p, 30), 1)

            # Ctrl+C during the pause ends the process at once with exit code 2.
            p = self.station.start([""])
            self.assertTrue(wt.wait_for(lambda: p.out.endswith(prompt), 60), p.out)
            p.interrupt()
            self.assertEqual(self.finish(p, 30), 2)
        finally:
            with open(cfg, "wb") as f:
                f.write(saved)


    def test_console(self):
        # On a terminal the program talks to wine's console: the Unicode
        # console output, an accented answer read back, and Ctrl+C while the
        # enrollment dialogue reads a line.
        station = wt.Station(self.prefix, self.certs, "C:\\Consola", None)  # not enrolled
        p = station.start_tty(["instalar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "(S/N):" in p.out, 60), p.out)
            self.assertIn("¿Instalar y arrancar el vestrano? (S/N):", p.out)
            p.type("Sí\r")
            self.assertTrue(wt.wait_for(lambda: "Codigo de alta (XXXX-XXXX):" in p.out, 60), p.out)
            self.assertIn("Alta de la estacion en tavro-view", p.out)
            p.interrupt()
            self.assertEqual(p.wait(30), 2)
        finally:
            p.kill()


class ForegroundTest(WineCase):
    receiver_needed = True

    def test_ejecutar_delivers_and_stops_on_ctrl_c(self):
        src = os.path.join(self.box.tmp, "imagenes")
        dcm, jpg, bmp = wt.make_images(src, 1)
        watch = self.prefix.unix(self.station.watch_win)

        before = len(self.receiver.files())  # the class's other tests share the receiver
        p = self.station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 60), p.out + p.err)
            wt.drop(jpg, os.path.join(watch, "sala 1", "toma.jpg"))
            wt.drop(bmp, os.path.join(watch, "sala 1", "toma.bmp"))
            wt.drop(dcm, os.path.join(watch, "estudio.dcm"))
            self.received(before + 3, 90)

            # One agent per watched folder: a second one on it does not start.
            second = self.station.start(["ejecutar"])
            self.assertEqual(self.finish(second, 60), 0, second.out + second.err)
            self.assertIn(" no arranca: otro vestrano ya está vigilando la carpeta "
                          "C:\\Estacion\\entrada\n", second.out)
            # One agent per data folder: another station whose "datos" names this one's.
            other = wt.Station(self.prefix, self.certs, "C:\\Otra", self.receiver.address(),
                               "datos = C:\\Estacion\\datos\r\n")
            third = other.start(["ejecutar"])
            self.assertEqual(self.finish(third, 60), 0, third.out + third.err)
            self.assertIn(" no arranca: otro vestrano ya está usando la carpeta de datos "
                          "C:\\Estacion\\datos\n", third.out)
            time.sleep(2)  # a few more passes
        finally:
            p.interrupt()
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)
        self.assertTrue(p.out.startswith("Corriendo en primer plano. Ctrl+C para detener.\n"), p.out)
        self.assertRegex(p.out, r"vestrano \S+ vigilando C:\\Estacion\\entrada, envío a %s\n" %
                         re.escape(self.receiver.address()))
        self.assertRegex(p.out, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d detenido\n$")

        data = self.prefix.unix("C:\\Estacion\\datos")
        with open(os.path.join(data, "estado.json"), encoding="utf-8") as f:
            records = json.load(f)["records"]
        self.assertEqual(len(self.receiver.files()) - before, 3, p.out)
        self.assertEqual(sorted(r["file"] for r in records),
                         ["estudio.dcm", "sala 1\\toma.bmp", "sala 1\\toma.jpg"])
        for r in records:
            self.assertEqual(r["state"], "ENVIADO", r)
            self.assertTrue(r["spoolFile"].startswith("C:\\Estacion\\datos\\spool\\"), r)
        manifest = os.path.join(data, "manifiesto", "manifiesto-%s.csv" % wt.today())
        with open(manifest, encoding="utf-8") as f:
            rows = f.read()
        self.assertIn("sala 1\\toma.jpg", rows)
        log = os.path.join(data, "bitacora", "vestrano-%s.log" % wt.today())
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("vigilando C:\\Estacion\\entrada", text)
        self.assertTrue(text.endswith(" detenido\n"), text[-500:])
    def test_a_capture_that_crashed_the_reader_is_refused(self):
        # A capture that crashed DCMTK's reader, and the agent with it, on
        # every start: the reader process, started hidden and limited by a
        # job, refuses it for good, and the good capture beside it is
        # delivered. A station of its own: the class's others count records.
        station = wt.Station(self.prefix, self.certs, "C:\\Rota", self.receiver.address())
        src = os.path.join(self.box.tmp, "rota")
        dcm, _, _ = wt.make_images(src, 5)
        bad = os.path.join(src, "rota.dcm")
        with open(bad, "wb") as f:
            f.write(wt.hidden_nesting_bytes())
        watch = self.prefix.unix(station.watch_win)
        before = len(self.receiver.files())
        p = station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 60), p.out + p.err)
            wt.drop(bad, os.path.join(watch, "a-rota.dcm"))
            wt.drop(dcm, os.path.join(watch, "b-buena.dcm"))
            self.received(before + 1, 90)
            self.assertTrue(wt.wait_for(lambda: "FALLIDO a-rota.dcm" in p.out, 30), p.out + p.err)
        finally:
            p.interrupt()
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)
        self.assertRegex(p.out, r"FALLIDO a-rota\.dcm sop= formato no soportado: DICOM ilegible: ")
        self.assertRegex(p.out, r"ENVIADO b-buena\.dcm sop=")
        self.assertEqual(len(self.receiver.files()) - before, 1, p.out)

    def test_dlls_beside_the_program_are_not_loaded(self):
        # A download folder where someone left DLLs named like the system's
        # (not KnownDLLs): the program starts and delivers with the system's
        # own, loaded late from the system folder only.
        station = wt.Station(self.prefix, self.certs, "C:\\Descargas", self.receiver.address())
        for dll in ["bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "netapi32.dll", "wsock32.dll"]:
            with open(os.path.join(station.dir, dll), "wb") as f:
                f.write(b"MZ" + b"\0" * 1022)
        _, jpg, _ = wt.make_images(os.path.join(self.box.tmp, "dll"), 4)
        before = len(self.receiver.files())
        p = station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 60), p.out + p.err)
            wt.drop(jpg, os.path.join(self.prefix.unix(station.watch_win), "dll.jpg"))
            self.received(before + 1, 60)
        finally:
            p.interrupt()
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)

    def test_shared_openssl_cnf_is_not_read(self):
        # Another product's openssl.cnf in the folder that OpenSSL looks in
        # by default, shared by every program on the station. This one would
        # load a provider module, and stop OpenSSL because the module is not
        # there: the agent reads no OpenSSL configuration, so it delivers.
        ssl_dir = self.prefix.unix("C:\\Program Files\\Common Files\\SSL")
        os.makedirs(ssl_dir, exist_ok=True)
        cnf = os.path.join(ssl_dir, "openssl.cnf")
        with open(cnf, "w") as f:
            f.write("config_diagnostics = 1\nopenssl_conf = init\n"
                    "[init]\nproviders = providers\n"
                    "[providers]\notro = otro\n"
                    "[otro]\nmodule = C:/otro/otro.dll\nactivate = 1\n")
        dcm, _, _ = wt.make_images(os.path.join(self.box.tmp, "cnf"), 3)
        before = len(self.receiver.files())
        p = self.station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 60), p.out + p.err)
            wt.drop(dcm, os.path.join(self.prefix.unix(self.station.watch_win), "cnf.dcm"))
            self.received(before + 1, 60)
        finally:
            p.interrupt()
            os.remove(cnf)
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)


class HeldStateTest(WineCase):
    """estado.json held open by a scanner that shares delete (an antivirus, an
    indexer) while the agent saves: on Windows 7 and 8.1, which wine follows,
    the move over it is refused, and the file, once deleted, keeps its name
    until the scanner lets go and then vanishes."""
    receiver_needed = False
    RECORDS = 200000  # a busy station after years: a save takes a while

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            if shutil.which(wt.HOLDER_CXX) is None:
                raise unittest.SkipTest("needs " + wt.HOLDER_CXX)
            wt.build_holder(cls.prefix, "C:\\herramientas\\holder.exe")
        except BaseException:
            cls.box.close(KEEP)
            raise

    def records(self):
        """The fixture's records: delivered captures, in key order."""
        out = []
        for i in range(self.RECORDS):
            sha = hashlib.sha256(b"%d" % i).hexdigest()
            out.append({
                "sha256": sha, "file": "antes\\%06d.jpg" % i, "size": 40000 + i,
                "state": "ENVIADO", "studyUid": "2.25.%d" % (10**20 + i),
                "sopUid": "2.25.%d" % (2 * 10**20 + i),
                "spoolFile": "C:\\Estacion\\datos\\spool\\%s.dcm" % sha, "attempts": 1,
                "nextAttempt": "0001-01-01T00:00:00Z", "detectedAt": "2024-01-02T03:04:05-03:00",
            })
        out.sort(key=lambda r: r["sha256"])
        return out

    def test_state_survives_a_save_killed_after_a_refused_move(self):
        data = self.prefix.unix("C:\\Estacion\\datos")
        os.makedirs(data, exist_ok=True)
        target = os.path.join(data, "estado.json")
        twin = target + ".tmp"
        fixture = self.records()
        with open(target, "w", encoding="utf-8", newline="\n") as f:
            json.dump({"records": fixture, "groups": {}}, f, indent=1)
        dcm, _, _ = wt.make_images(os.path.join(self.box.tmp, "held"), 5)

        p = self.station.start(["ejecutar"])
        holder = None
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 120), p.out + p.err)
            holder = wt.Holder(self.prefix, "C:\\herramientas\\holder.exe",
                               "C:\\Estacion\\datos\\estado.json")
            wt.drop(dcm, os.path.join(self.prefix.unix(self.station.watch_win), "toma.dcm"))
            # The first save: its move is refused, the file deleted, the move
            # refused once more.
            self.assertTrue(wt.wait_for(lambda: "no se pudo guardar el estado" in p.out, 120),
                            p.out + p.err)
            whole = os.path.getsize(twin)
            # The next save (the failed delivery's), killed while it writes:
            # as soon as a file of the state is there but not whole.
            def writing():
                names = [n for n in os.listdir(data) if n.startswith("estado.json.")]
                if "estado.json.tmp" not in names:
                    return True
                return any(os.path.getsize(os.path.join(data, n)) < whole for n in names)
            self.assertTrue(wt.wait_for(writing, 120, 0.002), p.out + p.err)
            p.kill()
            left = sorted(os.listdir(data))
        finally:
            p.kill()
            if holder is not None:
                self.assertEqual(holder.release(), 0)

        # Restarted: the state is whole, the capture is known (not taken in
        # again), and its delivery, tried again, is saved with every record.
        p = self.station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in p.out, 120), p.out + p.err)
            self.assertTrue(wt.wait_for(lambda: "REINTENTO" in p.out, 120), p.out + p.err)
            self.assertTrue(wt.wait_for(lambda: os.path.exists(target) and not os.path.exists(twin),
                                        120), sorted(os.listdir(data)))
        finally:
            p.interrupt()
        self.assertEqual(self.finish(p, 120), 0, p.out + p.err)
        self.assertNotIn("DETECTADO", p.out, "the capture was taken in again; files left: %s" % left)
        with open(target, encoding="utf-8") as f:
            records = json.load(f)["records"] or []
        self.assertEqual(len(records), self.RECORDS + 1, "files left by the killed save: %s" % left)
        known = {r["sha256"] for r in records}
        self.assertTrue(all(r["sha256"] in known for r in fixture))


class ServiceTest(WineCase):
    receiver_needed = True

    def test_install_status_uninstall(self):
        installed = "C:\\Program Files\\TavroVestrano"
        exe = installed + "\\" + wt.EXE_NAME
        src = os.path.join(self.box.tmp, "imagenes")
        dcm, jpg, _ = wt.make_images(src, 2)
        watch = self.prefix.unix(self.station.watch_win)
        env = {"ProgramFiles": "C:\\Program Files"}
        self.prefix.hold_session()

        # What would stop the service at its start stops the installer, and
        # no service is made (the installation below finds none).
        bad = wt.Station(self.prefix, self.certs, "C:\\Mala", "127.0.0.1:70000")
        p = bad.start(["instalar"], env)
        self.assertTrue(wt.wait_for(lambda: "(S/N): " in p.out, 60), p.out + p.err)
        p.send("s\n")
        self.assertEqual(self.finish(p, 120), 1, p.out + p.err)
        self.assertIn("\nERROR: servidor \"127.0.0.1:70000\": ", p.out)
        self.assertNotIn("Listo", p.out)

        # An agent running from the station's folder stops the installer.
        runner = self.station.start(["ejecutar"])
        try:
            self.assertTrue(wt.wait_for(lambda: "vigilando" in runner.out, 60), runner.out + runner.err)
            p = self.station.start(["instalar"], env)
            self.assertTrue(wt.wait_for(lambda: "(S/N): " in p.out, 60), p.out + p.err)
            p.send("s\n")
            self.assertEqual(self.finish(p, 120), 1, p.out + p.err)
            self.assertIn("(S/N): ERROR: el vestrano está en ejecución en esta carpeta; "
                          "detenlo antes de instalar\n", p.out)
        finally:
            runner.interrupt()
        self.assertEqual(self.finish(runner, 60), 0, runner.out + runner.err)

        p = self.station.start(["instalar"], env)
        self.assertTrue(wt.wait_for(lambda: "(S/N): " in p.out, 60), p.out + p.err)
        p.send("s\n")
        self.assertEqual(self.finish(p, 120), 0, p.out + p.err)
        # The answer's line end is the operator's echo, not the program's.
        self.assertIn("(S/N): Archivos copiados a %s\nConexion con el receptor: OK\n" % installed,
                      p.out)
        self.assertIn("\n\nListo: el servicio TavroVestrano quedo instalado y arranca solo con "
                      "Windows.\nManifiesto diario: %s\\datos\\manifiesto\n" % installed, p.out)
        for f in [wt.EXE_NAME, "config.ini", "certs\\cliente.crt", "certs\\cliente.key",
                  "certs\\receptor-ca.crt"]:
            self.assertTrue(os.path.isfile(self.prefix.unix(installed + "\\" + f)), f)

        # The service's settings as wine's service manager keeps them. Wine
        # accepts the recovery actions but keeps and applies none of them.
        reg = wt.Program(self.prefix.spawn("C:\\windows\\system32\\reg.exe", [
            "query", "HKLM\\System\\CurrentControlSet\\Services\\TavroVestrano"]))
        self.assertEqual(self.finish(reg, 60), 0, reg.out + reg.err)
        values = dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\r?$", reg.out, re.M))
        self.assertEqual(values, {
            "Description": "Envia a tavro-view las tomas que la consola guarda en su carpeta.",
            "DisplayName": "tavro-view - Vestrano de imagenes",
            "ErrorControl": "0x1",  # normal
            "ImagePath": '"%s"' % exe,  # quoted: the path holds a blank
            "ObjectName": "LocalSystem",
            "PreshutdownTimeout": values.get("PreshutdownTimeout"),  # wine's own
            "Start": "0x2",  # automatic
            "Type": "0x10",  # own process
        })

        # The service runs the installed copy and delivers what is dropped.
        wt.drop(jpg, os.path.join(watch, "toma.jpg"))
        wt.drop(dcm, os.path.join(watch, "estudio.dcm"))
        self.received(2, 120)

        # The service (LocalSystem on Windows) holds the watched folder: an
        # agent started on it from the console does not start.
        p = self.station.start(["ejecutar"])
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)
        self.assertIn(" no arranca: otro vestrano ya está vigilando la carpeta "
                      "C:\\Estacion\\entrada\n", p.out)

        p = wt.Program(self.prefix.spawn(exe, ["estado"]))
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)
        manifest = installed + "\\datos\\manifiesto\\manifiesto-%s.csv" % wt.today()
        self.assertRegex(p.out, r"^tavro-vestrano \S+ \u00b7 servicio instalado: true\n"
                         r"Ultimos movimientos de hoy \(%s\):\nts,estacion,archivo," %
                         re.escape(manifest))
        self.assertIn(",toma.jpg,", p.out)

        # Installing again from the download folder: the service is found
        # before anything is copied; run from the install folder, nothing is
        # copied and the service is found.
        p = self.station.start(["instalar"], env)
        self.assertTrue(wt.wait_for(lambda: "(S/N): " in p.out, 60), p.out + p.err)
        p.send("S\n")
        self.assertEqual(self.finish(p, 120), 1, p.out + p.err)
        self.assertIn("(S/N): ERROR: el servicio TavroVestrano ya existe; desinstálalo primero\n",
                      p.out)
        p = wt.Program(self.prefix.spawn(exe, ["instalar"], env))
        self.assertTrue(wt.wait_for(lambda: "(S/N): " in p.out, 60), p.out + p.err)
        p.send("si\n")
        self.assertEqual(self.finish(p, 120), 1, p.out + p.err)
        self.assertIn("(S/N): Archivos copiados a %s\nConexion con el receptor: OK\n"
                      "ERROR: el servicio TavroVestrano ya existe; desinstálalo primero\n" % installed,
                      p.out)

        p = wt.Program(self.prefix.spawn(exe, ["desinstalar"]))
        self.assertEqual(self.finish(p, 60), 0, p.out + p.err)
        self.assertEqual(p.out, "Servicio desinstalado. Los datos y el manifiesto se conservan "
                         "en la carpeta de instalacion.\n")
        # The stop reached the agent: its log ends with "detenido".
        log = self.prefix.unix(installed + "\\datos\\bitacora\\vestrano-%s.log" % wt.today())
        self.assertTrue(wt.wait_for(lambda: wt.read_text(log).endswith(" detenido\n"), 30),
                        wt.read_text(log)[-800:])

        p = wt.Program(self.prefix.spawn(exe, ["desinstalar"]))
        self.assertEqual(self.finish(p, 60), 1)
        self.assertEqual(p.out, "ERROR: el servicio TavroVestrano no está instalado\n")
        p = wt.Program(self.prefix.spawn(exe, ["estado"]))
        self.assertEqual(self.finish(p, 60), 0)
        self.assertIn("servicio instalado: false\n", p.out)


if __name__ == "__main__":
    # A hung step shows where it hangs before CTest's limit ends the test.
    faulthandler.dump_traceback_later(540, exit=True)
    unittest.main(argv=sys.argv, verbosity=2)
