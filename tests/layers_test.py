#!/usr/bin/env python3
"""Holds the include rules of the source tree.

Every #include of internal/ and cmd/ is checked against the layers: a
component includes itself and the components below it, nothing under
internal/ includes cmd/, Windows headers appear only in *_windows.cpp,
POSIX-only headers only in *_posix.cpp and *_posix_test.cpp (and the POSIX
test helpers under testdata/), DCMTK only in dcmfile, dicomimg and send, libcurl only
in enroll, and the shared test support only in tests.
"""
import pathlib
import re
import sys

LAYERS = [
    ["base"],
    ["sys"],
    ["state", "manifest", "logfile", "config", "dcmfile"],
    ["watch", "group", "dicomimg", "send", "enroll", "install", "winsvc"],
    ["app"],
    ["cmd"],
]
LEVEL = {name: i for i, names in enumerate(LAYERS) for name in names}

WINDOWS = re.compile(
    r"^(windows|winsock2|ws2tcpip|shellapi|aclapi|sddl|winsvc|iphlpapi|wincrypt|"
    r"bcrypt|shlobj|lm|tlhelp32|psapi|io|direct|process|conio|winternl|accctrl|"
    r"securitybaseapi|processthreadsapi|fileapi)\.h$", re.I)
POSIX = re.compile(
    r"^(unistd|pthread|dirent|fcntl|netdb|poll|termios|pwd|grp|spawn|dlfcn|syslog|"
    r"strings|sys/\w+|netinet/\w+|arpa/\w+)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCES = (".cpp", ".h")


def component(path):
    parts = path.parts
    if parts[0] == "cmd":
        return "cmd"
    return parts[1]


def is_test(path):
    name = path.name
    return "_test." in name or "testdata" in path.parts


def posix_only(path):
    name = path.name
    return (name.endswith("_posix.cpp") or name.endswith("_posix_test.cpp")
            or "testdata" in path.parts)


def check(root):
    faults = []
    for top in ("internal", "cmd"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(root)
            own = component(rel)
            text = path.read_text(encoding="utf-8", errors="replace")
            for kind, target in INCLUDE.findall(text):
                where = f"{rel}: #include {kind}{target}{'>' if kind == '<' else kind}"
                if kind == '"':
                    first = target.split("/")
                    if first[0] == "cmd" and top == "internal":
                        faults.append(f"{where}: internal/ includes cmd/")
                    elif first[0] == "internal" and len(first) > 2:
                        other = first[1]
                        if other not in LEVEL:
                            faults.append(f"{where}: unknown component {other}")
                        elif other != own and LEVEL[other] >= LEVEL[own]:
                            faults.append(f"{where}: {own} may not include {other}")
                    elif first[0] == "tests" and not is_test(rel):
                        faults.append(f"{where}: test support outside a test")
                    continue
                if WINDOWS.match(target) and not rel.name.endswith("_windows.cpp"):
                    faults.append(f"{where}: Windows header outside *_windows.cpp")
                elif POSIX.match(target) and not posix_only(rel):
                    faults.append(f"{where}: POSIX-only header outside *_posix.cpp")
                elif target.startswith("dcmtk/") and own not in ("dcmfile", "dicomimg", "send"):
                    faults.append(f"{where}: DCMTK outside dcmfile, dicomimg and send")
                elif target.startswith("curl/") and own != "enroll":
                    faults.append(f"{where}: libcurl outside enroll")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = check(root)
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) outside the rules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
