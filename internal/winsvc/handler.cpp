#include <thread>

#include "internal/base/notice.h"
#include "internal/winsvc/control.h"

namespace vestrano::winsvc {

std::pair<bool, uint32_t> Handler::Execute(const std::vector<std::string>& /*args*/,
                                           Requests& requests, StatusSink& statuses) {
  statuses.Report(Status{.state = State::kStartPending});

  base::Notice stop;
  base::Notice done;
  std::thread worker([&] {
    run_(stop);
    done.Raise();
    requests.Interrupt();  // wakes the wait below
  });

  // The agent starts up while the service already counts as running.
  const Status running{.state = State::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
  statuses.Report(running);

  for (;;) {
    std::optional<ChangeRequest> r = requests.Receive();
    if (!r) {
      // The run function ended by itself: no stop pending, no stop notice.
      worker.join();
      return {false, 1};
    }
    if (r->cmd == kControlInterrogate) {
      statuses.Report(running);
      continue;
    }
    if (r->cmd == kControlStop || r->cmd == kControlShutdown) break;
  }

  statuses.Report(Status{.state = State::kStopPending});
  stop.Raise();
  done.Wait();
  worker.join();
  return {false, 0};
}

}  // namespace vestrano::winsvc
