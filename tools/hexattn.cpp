// hexattn NAME HEXVALUE LEVEL: prints NAME=hex bytes, each non-zero byte lowered by LEVEL.
#include <stdio.h>

#include "setting_codec.h"

int main(int argc, char **argv) { return hexattn_run(argc, argv, stdout); }
