// hex2env NAME HEXVALUE: prints NAME="decoded value", escaped for the shell.
#include <stdio.h>

#include "setting_codec.h"

int main(int argc, char **argv) { return hex2env_run(argc, argv, stdout); }
