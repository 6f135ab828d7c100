// The configuration check of a managed AP: its stored row against its WLAN
// group, or the zero configuration when it has none. Run when the AP is
// announced online and again from its watch loop while one is due.
#pragma once

// Compares the AP's stored row with its WLAN group (or the zero
// configuration when it has none) and, on a difference, applies, stores and
// pushes it. True when that is settled (same, pushed with its commit, no
// such group, no zero configuration); false when it is to be made again:
// something could not be loaded, or the push did not end with its commit.
bool CheckApConfig(const char *mac, const char *ip);
