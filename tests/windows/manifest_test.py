"""Checks the application manifest that a Windows program carries, as
Windows reads it at start: the resource RT_MANIFEST with ID 1, well-formed
XML, run as the caller (asInvoker: no UAC file virtualization, so writes to
Program Files by a program that is not elevated fail instead of landing in
the user's VirtualStore), the Windows versions from 7 to 11 declared, long
paths allowed. A 32-bit program must also be large-address-aware.
Usage: python3 manifest_test.py PROGRAM.exe
"""

import sys
import xml.etree.ElementTree as ET

import pe

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def problems(exe):
    p = pe.PE(exe)
    found = []
    if not p.pe32plus and not p.characteristics & pe.IMAGE_FILE_LARGE_ADDRESS_AWARE:
        found.append("32-bit program without IMAGE_FILE_LARGE_ADDRESS_AWARE")
    manifests = p.resources(pe.RT_MANIFEST)
    if [m[0] for m in manifests] != [1]:
        found.append("RT_MANIFEST resources %s, expected exactly ID 1" % [m[0] for m in manifests])
        return found
    try:
        root = ET.fromstring(manifests[0][2])
    except ET.ParseError as e:
        found.append("the manifest is not well-formed XML: %s" % e)
        return found
    levels = [(e.get("level"), e.get("uiAccess"))
              for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != [("asInvoker", "false")]:
        found.append("requestedExecutionLevel %s, expected asInvoker without uiAccess" % levels)
    ids = {e.get("Id") for e in root.iter(COMPAT + "supportedOS")}
    for guid, name in SUPPORTED_OS.items():
        if guid not in ids:
            found.append("supportedOS of %s missing" % name)
    long_paths = [(e.text or "").strip() for e in root.iter(WS2016 + "longPathAware")]
    if long_paths != ["true"]:
        found.append("longPathAware %s, expected true" % long_paths)
    return found


def main():
    exe = sys.argv[1]
    try:
        found = problems(exe)
    except (OSError, pe.PEError) as e:
        print("cannot read %s: %s" % (exe, e))
        return 1
    for f in found:
        print("%s: %s" % (exe, f))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
