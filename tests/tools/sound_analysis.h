// Measurements of sound for the bundled set's checks: the samples of a patch file as
// stored, band energies from a short-time spectrum, and second differences.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One sample of a GF1 file, its data converted to signed 16-bit values in play order
// as stored (reversal is not applied); loop points and lengths in frames.
struct StoredWave {
    uint8_t modes = 0;
    uint8_t fractions = 0;
    int64_t loop_start = 0, loop_end = 0;
    int32_t rate = 0;
    int32_t low_freq = 0, high_freq = 0, root_freq = 0;   // mHz
    std::vector<double> data;
};

// Every sample of the patch file at `path`; empty when the file is damaged or cut.
std::vector<StoredWave> read_stored_waves(const std::string& path);

// Energy of `x` below and above `split_hz`, summed over Hann-windowed frames.
struct BandEnergy {
    double below = 0, above = 0;
};
BandEnergy band_energy(const std::vector<double>& x, double rate, double split_hz);
// Energy within [from_hz, to_hz) of `x`, from the same frames.
double energy_between(const std::vector<double>& x, double rate, double from_hz, double to_hz);

// Energy of each harmonic of `f0_hz`, 1 to `count` (index 0 is harmonic 1): the band
// from half a harmonic below to half a harmonic above, so that chorus lines count in.
std::vector<double> harmonic_energies(const std::vector<double>& x, double rate, double f0_hz, int32_t count);

// Power of `x`'s DFT over [from, from + length) at `bin` cycles per length: over a
// whole loop, each voice's partials fall exactly on their own bins.
double bin_power(const std::vector<double>& x, size_t from, size_t length, int64_t bin);

// What white noise of `variance` and `length` samples is expected to give above
// `split_hz` in band_energy.
double white_noise_above(size_t length, double variance, double rate, double split_hz);

// 10 log10(part / whole), -300 for a silent part.
double decibels(double part, double whole);

// One channel of interleaved 16-bit samples over [from, to) seconds, as -1..1.
std::vector<double> channel_slice(const std::vector<int16_t>& samples, int32_t channels, int32_t channel,
                                  int32_t rate, double from, double to);
