// Writes a fresh settings file from the compiled defaults table, mode 0600
// from the start since it carries the database password: settings_defaults <file>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "if_helpers.h"
#include "settings.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: settings_defaults <file>\n");
    return 2;
  }
  size_t count = 0;
  const SettingDefault *defaults = setting_defaults(&count);
  std::string text;
  for (size_t i = 0; i < count; i++)
    text += std::string(defaults[i].key) + "=\"" + defaults[i].value + "\"\n";
  if (!replace_file(argv[1], text.c_str(), 0600)) {
    fprintf(stderr, "settings_defaults: cannot write %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  return 0;
}
