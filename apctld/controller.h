// The controller's life: start-up in a fixed order, then reading
// notifications for ever.
#pragma once

// Returns only on a start-up failure (with 1); otherwise the process runs
// until it is killed.
int RunController();
