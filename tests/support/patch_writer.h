#include "tools/gf1_writer.h"
