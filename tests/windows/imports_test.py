"""Checks that a Windows program is self-contained: every DLL it imports is
one that Windows itself provides (no libstdc++, libgcc, winpthread, zlib or
OpenSSL DLL has to lie beside it).
Usage: python3 imports_test.py OBJDUMP PROGRAM.exe
"""

import re
import subprocess
import sys

SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "netapi32.dll", "ole32.dll", "rpcrt4.dll", "secur32.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "userenv.dll", "wldap32.dll", "ws2_32.dll", "wsock32.dll",
    "ntdll.dll", "normaliz.dll",
}


def main():
    objdump, exe = sys.argv[1], sys.argv[2]
    try:
        out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True,
                             text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print("cannot read the imports of %s: %s" % (exe, e))
        return 1
    dlls = re.findall(r"DLL Name: (\S+)", out)
    print("%s imports: %s" % (exe, ", ".join(dlls)))
    if not dlls:
        print("no import table found")
        return 1
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    if foreign:
        print("not Windows system DLLs: %s" % ", ".join(foreign))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
