// netorchd: applies one feature of the gateway's configuration per run.
#include "dispatcher.h"

int main(int argc, char **argv) { return run_netorchd(argc, argv, kNetorchdCommands); }
