// Lexical path rules, never touching the file system. Two flavours: POSIX
// ("/" only) and Windows (drive letters, UNC \\server\share, "\" and "/" both
// separators, "\" written). kNative is the flavour of the platform we run on.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vestrano::base::path {

enum class Flavor { kPosix, kWindows };
#ifdef _WIN32
constexpr Flavor kNative = Flavor::kWindows;
#else
constexpr Flavor kNative = Flavor::kPosix;
#endif

char Separator(Flavor f = kNative);
bool IsSeparator(char c, Flavor f = kNative);

// "C:" or "\\server\share" on Windows; empty otherwise.
std::string_view VolumeName(std::string_view p, Flavor f = kNative);
bool IsAbs(std::string_view p, Flavor f = kNative);

// Shortest equivalent path: repeated separators collapse, "." elements go,
// ".." removes the element before it; "" becomes "."; on Windows "/" becomes "\".
std::string Clean(std::string_view p, Flavor f = kNative);
// Elements joined with the separator, empty ones skipped, then cleaned.
std::string Join(std::string_view a, std::string_view b, Flavor f = kNative);
std::string Join(std::string_view a, std::string_view b, std::string_view c, Flavor f = kNative);
// Everything before the last separator, cleaned ("." when there is none).
std::string Dir(std::string_view p, Flavor f = kNative);
// The last element, trailing separators dropped ("." for "", separator for a root).
std::string Base(std::string_view p, Flavor f = kNative);
// The part of the last element from its last dot ("" when it has none).
std::string Ext(std::string_view p, Flavor f = kNative);
// target relative to base, both cleaned; fails when one cannot be made
// (different volumes, one absolute and the other not, base climbing above target's root).
// On Windows volumes and elements are compared without regard to letter case
// (simple Unicode case folding).
Expected<std::string> Rel(std::string_view base, std::string_view target, Flavor f = kNative);
// Cleaned paths compared; on Windows without regard to letter case (simple Unicode case folding).
bool Same(std::string_view a, std::string_view b, Flavor f = kNative);
// p with every "\" (Windows) turned into "/"; unchanged on POSIX.
std::string ToSlash(std::string_view p, Flavor f = kNative);

}  // namespace vestrano::base::path
