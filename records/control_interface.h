// The one record through which the engine reports to the user and takes commands.
#pragma once
#include <cstdint>

enum ControlCommand : int32_t {
    CC_ERROR = -1,
    CC_NONE = 0,
    CC_STOP = 1,
    CC_NEXT = 2,
    CC_BACK = 3,
    CC_FORWARD = 4,
    CC_REWIND = 5,
    CC_SEEK = 6,
    CC_RESTART = 8,
    CC_PREVIOUS = 11,
    CC_VOLUME = 12,
    CC_RELOAD = 13,
    CC_END_OF_SONG = 14,
};

struct ControlInterface {
    int (*open)(int, int);
    int32_t reserved_word;
    int (*close)();
    int (*read_command)(int32_t* argument);   // never blocks; consumes the pending command
    void (*reserved_op_a)();
    int (*show_file_name)(const char* path);
    void (*show_total_time)(int32_t samples);
    void (*show_current_time)(int32_t samples);
    void (*reserved_op_b)(int);
    int (*message)(const char* format, ...);
    int32_t opened;
};

// Zeroes all eleven words of `record`, then stores the nine operations of `operations`.
void control_interface_init(ControlInterface* record, const ControlInterface& operations);
