// netorchd: applies one feature of the gateway's configuration per run.
#include <mysql.h>
#include <signal.h>

#include "dispatcher.h"

namespace {

void on_sigpipe(int) {}

// A rebuild goes to its end when whoever started it has gone: a message
// that meets an output without reader fails (EPIPE) and is dropped, the
// run and its exit status go on as with a reader. SIGPIPE is caught, not
// ignored: a caught signal is back at its default in every program started
// (directly, by sh -c, system() or popen()), so they meet a broken pipe as
// from a shell. The database client library ignores SIGPIPE once, when it
// is first set up; set up here first, it leaves the handler in place.
void keep_running_without_reader() {
  mysql_library_init(0, nullptr, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = on_sigpipe;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  keep_running_without_reader();
  return run_netorchd(argc, argv, kNetorchdCommands);
}
