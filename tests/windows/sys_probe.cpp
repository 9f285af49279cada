// A small Windows program around the sys layer, for the wine tests of
// sys_test.py. One operation per run; prints what it found on one line and
// exits 0, or prints the failure and exits 1.
//   hold PATH MS FLAG       opens PATH sharing read and write only (as an
//                           antivirus does), creates FLAG, waits MS ms
//   replace TMP TARGET [FLAG]  waits for FLAG to exist, then sys::ReplaceFile
//   read-then-move PATH TO  opens PATH with sys::Reader, then MoveFileW(PATH, TO)
//   fopen-then-move PATH TO the same through _wfopen
//   private PATH            sys::MakePrivate, then prints the DACL in SDDL
//   deep ROOT               makes, writes, lists and reads a file under ROOT
//                           whose full path is longer than 260 characters
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
// windows.h maps ReplaceFile to ReplaceFileA, as sys_windows.cpp undoes too.
#undef ReplaceFile

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/sys/sys.h"

namespace sys = vestrano::sys;
namespace path = vestrano::base::path;

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

int fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return 1;
}

int ok(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return 0;
}

int moveAfterOpen(const std::string& from, const std::string& to) {
  if (!MoveFileW(wide(from).c_str(), wide(to).c_str())) {
    return fail("move: " + sys::SystemErrorText(GetLastError()));
  }
  return ok("moved");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Args(argc, argv);
  if (args.size() < 3) return fail("usage");
  const std::string& op = args[1];
  if (op == "hold" && args.size() == 5) {
    HANDLE h = CreateFileW(wide(args[2]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("hold: " + sys::SystemErrorText(GetLastError()));
    if (auto err = sys::WriteFileSync(args[4], "", 0644); err.failed()) return fail(err.text());
    Sleep(static_cast<DWORD>(std::stoul(args[3])));
    CloseHandle(h);
    return ok("released");
  }
  if (op == "replace" && (args.size() == 4 || args.size() == 5)) {
    if (args.size() == 5) {
      for (int i = 0; i < 3000 && !sys::Lstat(args[4]); ++i) Sleep(10);
    }
    const DWORD start = GetTickCount();
    if (auto err = sys::ReplaceFile(args[2], args[3]); err.failed()) return fail(err.text());
    return ok("replaced after " + std::to_string(GetTickCount() - start) + " ms");
  }
  if (op == "read-then-move" && args.size() == 4) {
    auto r = sys::Reader::Open(args[2]);
    if (!r) return fail(r.error().text());
    char c;
    if (!r->Read(&c, 1)) return fail("read");
    return moveAfterOpen(args[2], args[3]);
  }
  if (op == "fopen-then-move" && args.size() == 4) {
    FILE* f = _wfopen(wide(args[2]).c_str(), L"rb");
    if (f == nullptr) return fail("fopen");
    int rc = moveAfterOpen(args[2], args[3]);
    std::fclose(f);
    return rc;
  }
  if (op == "private") {
    if (auto err = sys::MakePrivate(args[2]); err.failed()) return fail(err.text());
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wide(args[2]).c_str(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fail("GetNamedSecurityInfo: " + sys::SystemErrorText(rc));
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
      return fail("sddl: " + sys::SystemErrorText(GetLastError()));
    }
    std::wstring w(text);
    LocalFree(text);
    LocalFree(sd);
    std::string out(w.begin(), w.end());  // SDDL is ASCII
    return ok(out);
  }
  if (op == "deep") {
    std::string dir = args[2];
    for (int i = 0; dir.size() < 300; ++i) dir = path::Join(dir, "carpeta_exportada_" + std::to_string(i));
    if (auto err = sys::MkdirAll(dir, 0755); err.failed()) return fail(err.text());
    const std::string file = path::Join(dir, "imagen.dcm");
    if (auto err = sys::WriteFileSync(file, "DICM", 0644); err.failed()) return fail(err.text());
    auto list = sys::ListDir(dir);
    if (!list) return fail(list.error().text());
    if (list->size() != 1 || (*list)[0].name != "imagen.dcm") return fail("listed wrong");
    auto st = sys::Lstat(file);
    if (!st) return fail(st.error().text());
    auto data = sys::ReadFile(file);
    if (!data) return fail(data.error().text());
    if (*data != "DICM" || st->size != 4) return fail("read wrong");
    return ok("deep " + std::to_string(file.size()));
  }
  return fail("usage");
}
