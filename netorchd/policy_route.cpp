#include "policy_route.h"

#include "cmd_runner.h"
#include "outside_programs.h"
#include "settings.h"

void restart_mwan3() {
  uplink_check_stop();
  run_cmd("mwan3 stop");
  pause_for_setting("MWAN3_RESTART_PAUSE_MS", 2000);
  run_cmd("mwan3 prepare_config");
  pause_for_setting("MWAN3_RESTART_PAUSE_MS", 2000);
  run_cmd("mwan3 start");
  pause_for_setting("MWAN3_RESTART_PAUSE_MS", 2000);
  uplink_check_start();
}
