#include "app/version.h"

// ORVASTEL_VERSION is the project's version, given to this one file by the build.
const char PROGRAM_RELEASE[] = "R" ORVASTEL_VERSION;
