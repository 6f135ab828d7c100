// imgpack: one program, six commands; the command is the name it is started
// under (installed as links named after the commands, e.g. /sbin/decompcfg).
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "flash_image.h"

namespace {

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
};

// Order matters: it is the order of matching and of the ambiguity list.
const Command kCommands[] = {
    {"compcfg", compcfg_main},       {"decompcfg", decompcfg_main}, {"compwebs", compwebs_main},
    {"decompwebs", decompwebs_main}, {"uphw", uphw_main},           {"upboot", upboot_main},
};

// Any leading part of a command word, in any case, names that command.
bool names_command(const char *base, const char *command) {
  size_t n = strlen(base);
  return n <= strlen(command) && strncasecmp(base, command, n) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  static char empty[] = "";
  char *base = argc > 0 && argv[0] ? argv[0] : empty;
  if (char *slash = strrchr(base, '/')) base = slash + 1;
  if (argc > 0) argv[0] = base;

  const Command *match = nullptr;
  int matches = 0;
  for (const Command &c : kCommands)
    if (names_command(base, c.name)) {
      match = &c;
      matches++;
    }
  if (matches == 0) {
    printf("Unknown command '%s'\n", base);
    return -1;
  }
  if (matches > 1) {
    printf("Ambiguous command '%s'; possible commands:", base);
    for (const Command &c : kCommands)
      if (names_command(base, c.name)) printf(" %s", c.name);
    printf("\n");
    return -1;
  }
  return match->run(argc, argv);
}
