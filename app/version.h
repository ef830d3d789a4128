// The program's release, from the project's one version: the window title, the About
// box and orvastel-render --version show it.
#pragma once

extern const char PROGRAM_RELEASE[];   // "R" and the version: "R1.0.13"
