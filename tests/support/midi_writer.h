#include "tools/midi_writer.h"
