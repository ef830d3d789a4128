/*
 * Copies a driver's rates and polyphony into the engine.
 */
#include "records/output_driver.h"

#include "records/engine.h"

void copy_engine_settings(Engine& engine, const OutputDriver& driver)
{
    engine.control_rate = driver.envelope_rate;
    // Integer division drops the remainder: 44100 Hz with 1000 updates gives 44.
    engine.samples_per_control = driver.rate / driver.envelope_rate;
    engine.voice_count = driver.polyphony;
}

void set_current_output(Engine& engine, OutputDriver* driver)
{
    engine.current_output = driver;
    copy_engine_settings(engine, *driver);
}
