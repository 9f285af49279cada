"""Checks which DLLs a Windows program has loaded before its first
instruction runs: only those of its import table, and each must be a KnownDLL
(on Windows 7 and later), which the loader maps from the system folder
whatever lies beside the program. Any other system DLL (crypt32, bcrypt, ...)
must be loaded late, on its first call, after the program has limited where
DLLs come from: at start the program's own folder would be searched first,
and an installer run from a download folder would load a DLL planted there.
Nothing else is imported either: no libstdc++, libgcc, winpthread, zlib or
OpenSSL DLL has to lie beside the program.
Usage: python3 imports_test.py PROGRAM.exe
"""

import sys

import pe

# In the KnownDLLs list of Windows 7, 8, 10 and 11 alike; ntdll is mapped
# into every process by the kernel itself.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}


def main():
    exe = sys.argv[1]
    try:
        dlls = pe.PE(exe).imports()
    except (OSError, pe.PEError) as e:
        print("cannot read the imports of %s: %s" % (exe, e))
        return 1
    print("%s loads at start: %s" % (exe, ", ".join(dlls)))
    if not dlls:
        print("no import table found")
        return 1
    other = [d for d in dlls if d.lower() not in KNOWN_DLLS]
    if other:
        print("loaded at start but not KnownDLLs: %s" % ", ".join(other))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
