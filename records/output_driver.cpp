#include "records/output_driver.h"

#include "records/engine_state.h"

OutputDriver* current_output = nullptr;

void copy_engine_settings(const OutputDriver& driver)
{
    control_rate = driver.envelope_rate;
    samples_per_control = driver.rate / driver.envelope_rate;
    voice_count = driver.polyphony;
}

void set_current_output(OutputDriver* driver)
{
    current_output = driver;
    copy_engine_settings(*driver);
}
