// Test kit for the sender: the shared test support (the scriptable receiver,
// temporary folders, DICOM files, certificates, storescp) under the names the
// sender's tests use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/receiver.h"
#include "tests/support/support.h"

namespace vestrano::send::testkit {

using testsupport::kCT;
using testsupport::kDeflated;
using testsupport::kExplicitBE;
using testsupport::kExplicitLE;
using testsupport::kImplicitLE;
using testsupport::kMR;
using testsupport::kSecondaryCapture;

using testsupport::CanonicalBytes;
using testsupport::CanonicalFile;
using testsupport::Certs;
using testsupport::FreePort;
using testsupport::HasIPv6Loopback;
using testsupport::PortOpen;
using testsupport::Storescp;
using testsupport::StorescpTLS;
using testsupport::TempDir;
using testsupport::TestCerts;
using testsupport::WriteDICOM;

using testsupport::Context;
using testsupport::Observed;
using testsupport::Receiver;
using testsupport::Script;
using testsupport::Store;

}  // namespace vestrano::send::testkit
