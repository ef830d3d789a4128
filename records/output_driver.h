// Output destinations: a format, two engine settings and five operations each.
#pragma once
#include <cstdint>

struct Engine;

inline constexpr int32_t ENCODING_MONO = 1 << 0;
inline constexpr int32_t ENCODING_16BIT = 1 << 2;

struct OutputDriver {
    int32_t encoding;
    int32_t rate;            // Hz
    int32_t envelope_rate;   // control updates per second, > 0
    int32_t polyphony;
    int32_t handle;          // the WAV driver's file descriptor; -1 while closed
    int32_t buffer_count;    // device buffers of the wave-out driver
    int (*open)(Engine& engine);   // 0, or -1 once the user was told
    void (*close)(Engine& engine);
    int (*write)(Engine& engine, int32_t* samples, int32_t frames);   // may convert the block in place
    void (*drain)(Engine& engine);
    void (*discard)(Engine& engine);
    const char* id;          // also the INI section
    char* file_name;
};

// Makes `driver` current and takes the engine's copies (control rate, samples per
// control period, voice count) from it.
void set_current_output(Engine& engine, OutputDriver* driver);
// Takes the engine's copies from `driver` without making it current.
void copy_engine_settings(Engine& engine, const OutputDriver& driver);

inline int32_t output_channels(int32_t encoding) { return (encoding & ENCODING_MONO) ? 1 : 2; }
inline int32_t output_sample_bytes(int32_t encoding) { return (encoding & ENCODING_16BIT) ? 2 : 1; }
