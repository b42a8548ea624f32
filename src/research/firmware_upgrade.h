// Firmware checks and upgrades through the separately loaded upgrade library.
#pragma once

extern "C" {

// Orders two firmware versions "major.minor.patch": 0 when a is older than b,
// 1 when newer, 2 when equal (or the texts are identical), 3 when either is not
// three numbers that fit an int.
int compare_versions(const char* a, const char* b);

}
