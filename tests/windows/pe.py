"""A small reader of Windows programs (PE files): the file header's flags,
the DLLs of the import table and the resources, as the Windows loader finds
them. Python standard library only.
"""

import struct

IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
RT_MANIFEST = 24


class PEError(Exception):
    pass


class PE:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise PEError("%s: no MZ header" % path)
        pe = self._u32(0x3C)
        if d[pe:pe + 4] != b"PE\0\0":
            raise PEError("%s: no PE signature" % path)
        coff = pe + 4
        self.machine, nsections = struct.unpack_from("<HH", d, coff)
        opt_size, self.characteristics = struct.unpack_from("<HH", d, coff + 16)
        opt = coff + 20
        magic = self._u16(opt)
        if magic == 0x10B:  # PE32
            self.pe32plus, dirs = False, opt + 96
        elif magic == 0x20B:  # PE32+
            self.pe32plus, dirs = True, opt + 112
        else:
            raise PEError("%s: unknown optional header 0x%x" % (path, magic))
        ndirs = self._u32(dirs - 4)
        self.directories = [struct.unpack_from("<II", d, dirs + 8 * i) for i in range(ndirs)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", d, sec + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), raw))

    def _u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def _u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def offset(self, rva):
        """The file offset of a relative virtual address."""
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise PEError("address 0x%x lies in no section" % rva)

    def _cstr(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def imports(self):
        """The DLLs of the import table: those the loader maps before the
        program's first instruction runs."""
        rva, size = self.directories[1] if len(self.directories) > 1 else (0, 0)
        if rva == 0:
            return []
        names = []
        off = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, off)
            if lookup == 0 and name == 0 and first == 0:
                return names
            names.append(self._cstr(name))
            off += 20

    def resources(self, type_id):
        """The resources of one type as (id, language, bytes), in file order."""
        rva, size = self.directories[2] if len(self.directories) > 2 else (0, 0)
        if rva == 0:
            return []
        base = self.offset(rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                yield key, target

        found = []
        for key, target in entries(0):
            if key != type_id or not target & 0x80000000:
                continue
            for rid, rtarget in entries(target & 0x7FFFFFFF):
                if not rtarget & 0x80000000:
                    continue
                for lang, leaf in entries(rtarget & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + leaf)
                    off = self.offset(data_rva)
                    found.append((rid, lang, self.data[off:off + data_size]))
        return found
