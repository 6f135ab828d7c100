// Application signatures: the feature names of an application class, read
// from the signature file /usr/dpilib.db (SQLite, only read), and the classes
// that the smart-shaping levels of wan.conf group together.
#ifndef NETORCHD_APP_SIGNATURES_H
#define NETORCHD_APP_SIGNATURES_H

#include <stdint.h>

enum { APP_FEATURES_MAX = 500, APP_FEATURE_NAME_SIZE = 225, LEVEL_CLASSES_MAX = 500 };

struct AppFeatureList {
  int32_t count;
  char names[APP_FEATURES_MAX][APP_FEATURE_NAME_SIZE];
};

struct LevelClassList {
  int32_t count;
  int32_t classes[LEVEL_CLASSES_MAX];  // at most the five classes occur
};

// Fills `list` with the App_Features names of App_Info rows of the class, in
// query order (the first 500, each cut to 224 characters). The file is read
// under the write lock of /var/databaselock; a busy or locked file is tried
// again after a short pause.
void load_app_features(AppFeatureList *list, int class_id);

// Fills `list` with the classes k = 1 to 5 whose APP_CLASS<k>_WEIGHT in
// wan.conf equals the level (a missing key counts as level 0).
void load_level_classes(LevelClassList *list, int level);

#endif
