// The .part file rules moved to output/partial_file.h, where the public interface shares
// them; this name stays while the player still includes it.
#pragma once
#include "output/partial_file.h"
