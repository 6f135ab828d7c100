// env2hex NAME VALUE: prints NAME="VALUE hex-coded".
#include <stdio.h>

#include "setting_codec.h"

int main(int argc, char **argv) { return env2hex_run(argc, argv, stdout); }
