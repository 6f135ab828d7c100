// apctld: the controller of the site's access points; runs until the
// gateway stops.
#include "controller.h"

int main() { return RunController(); }
