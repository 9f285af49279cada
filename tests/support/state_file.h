// Made-up state files ("estado.json") of any number of records, in the exact
// layout the agent writes: records in ascending order of their keys, every
// member on its own line. For the tests and benchmarks of the store at the
// size a busy station reaches after years.
#pragma once

#include <string>

namespace vestrano::testsupport {

struct StateFileShape {
  int records = 0;  // delivered captures ("ENVIADO"), with UIDs and a spool path
  // Of them, this many, spread evenly, are "PENDIENTE" and due at once.
  int pending = 0;
};

// The key (a 64-digit lower-case hex text) of record i; ascending in i.
std::string StateFileKey(int i);
// The whole file (a few hundred bytes a record; about 530 with these fields).
std::string StateFile(const StateFileShape& shape);
// Writes StateFile(shape) to path; false on any failure.
bool WriteStateFile(const std::string& path, const StateFileShape& shape);

}  // namespace vestrano::testsupport
