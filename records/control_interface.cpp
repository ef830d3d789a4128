/*
 * Builds a control record from the operations of another.
 */
#include "records/control_interface.h"

// The new value is complete before it is assigned, so `record` and `operations` may be the same
// object; `opened` becomes 0 either way.
void control_interface_init(ControlInterface* record, const ControlInterface& operations)
{
    *record = ControlInterface{
        .open = operations.open,
        .reserved_word = 0,
        .close = operations.close,
        .read_command = operations.read_command,
        .reserved_op_a = operations.reserved_op_a,
        .show_file_name = operations.show_file_name,
        .show_total_time = operations.show_total_time,
        .show_current_time = operations.show_current_time,
        .reserved_op_b = operations.reserved_op_b,
        .message = operations.message,
        .opened = 0,
    };
}
