/*
 * Copies the receiver's address, both AE titles, the three TLS file paths and the insecure flag
 * from the configuration into the sender's options.
 */
#include "cmd/tavro-vestrano/options.h"

namespace vestrano::cmd {

send::Options sendOptions(const config::Config& cfg) {
  send::Options o;
  o.Server = cfg.Server;
  o.CalledAE = cfg.CalledAE;
  o.CallingAE = cfg.CallingAE;
  o.CertFile = cfg.CertFile;
  o.KeyFile = cfg.KeyFile;
  o.CAFile = cfg.CAFile;
  o.Insecure = cfg.AllowInsecure;
  return o;
}

}  // namespace vestrano::cmd
