// Puts the bank tables back to their start-up state between tests.
#pragma once

// Frees every bank the configuration created and every slot name, and empties
// melodic bank 0 and drum set 0. Loaded instruments must have been released.
void reset_bank_tables();
