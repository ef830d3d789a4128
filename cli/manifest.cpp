#include "cli/manifest.h"
#include "cli/display.h"
#include "cli/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <nlohmann/json.hpp>

#include "app/version.h"
#include "orvastel/orvastel.h"

namespace {

int manifest_fd = -1;
int32_t manifest_format = orvastel::FORMAT_WAV;
std::string manifest_path;
ManifestRun run{};

// JSON has no infinity: silence has no level in dBFS.
nlohmann::json level(double dbfs)
{
    if (!std::isfinite(dbfs))
        return nullptr;
    return std::round(dbfs * 100.0) / 100.0;
}

std::string hex(const uint8_t (&digest)[32])
{
    char text[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

nlohmann::json instrument_entry(bool drum, int32_t table, int32_t slot, bool fallback_loaded, const char* reason)
{
    nlohmann::json entry;
    if (drum) {
        entry["drum_set"] = table;
        entry["key"] = slot;
        entry["played_instead"] = fallback_loaded ? "drum set 0" : "silence";
    } else {
        entry["bank"] = table;
        entry["program"] = slot;
        entry["played_instead"] = fallback_loaded ? "bank 0" : "silence";
    }
    entry["reason"] = reason;
    return entry;
}

nlohmann::json missing_entry(const FailedSlot& s)
{
    return instrument_entry(s.drum, s.table, s.slot, s.fallback_loaded, s.named ? "patch did not load" : "not in the patch set");
}

nlohmann::json fallback_entry(const FallbackSlot& s)
{
    return instrument_entry(s.drum, s.table, s.slot, s.fallback_loaded, s.drum ? "no such drum set" : "no such bank");
}

}  // namespace

bool open_manifest(const std::string& path)
{
    // Its folders are made as an output's are, so a run into a fresh tree needs no mkdir.
    if (const std::string failure = create_output_directories(path); !failure.empty()) {
        std::fprintf(stderr, "orvastel-render: --manifest: %s\n", failure.c_str());
        return false;
    }
    manifest_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (manifest_fd < 0) {
        std::fprintf(stderr, "orvastel-render: --manifest: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    manifest_path = path;
    return true;
}

void set_manifest_run(const ManifestRun& shared) { run = shared; }

std::string manifest_line(const Job& job, const FileReport& report)
{
    const FileResult& r = report.result;
    const bool written = r.status == FILE_RENDERED || r.status == FILE_STOPPED || r.status == FILE_TOO_LONG;
    nlohmann::json line;
    line["input"] = job.input;
    line["output"] = job.output.empty() ? nlohmann::json(nullptr) : nlohmann::json(written_file(job, r.status));
    line["result"] = file_status_text(r.status);
    line["reason"] = file_status_failed(r.status) && r.reason[0] != '\0' ? nlohmann::json(r.reason) : nlohmann::json(nullptr);
    // What a file that was not rendered cannot tell is null, never a made-up zero; a
    // listed file was read, so its song and instruments are known.
    const bool listed = r.status == FILE_LISTED;
    const auto known = [&](nlohmann::json value) { return written ? value : nlohmann::json(nullptr); };
    const auto read = [&](nlohmann::json value) { return written || listed ? value : nlohmann::json(nullptr); };
    // On the output's time line: with --midi-time it begins at the file's time 0.
    const int64_t song = r.song_samples + (r.lead_in_written ? r.lead_in_samples : 0);
    line["song_seconds"] = read(r.rate > 0 ? static_cast<double>(song) / r.rate : 0.0);
    // What the engine skips before the first note, so that any render can be aligned.
    line["lead_in_seconds"] = r.has_lead_in && r.rate > 0 ? nlohmann::json(static_cast<double>(r.lead_in_samples) / r.rate)
                                                          : nlohmann::json(nullptr);
    line["midi_time"] = run.midi_time;
    line["exact_timing"] = run.exact_timing;
    line["frames"] = known(r.frames);
    line["rate"] = run.rate;
    line["channels"] = run.channels;
    line["bits"] = run.bits;
    line["peak_dbfs"] = written ? level(peak_dbfs(r)) : nullptr;
    line["rms_dbfs"] = written ? level(rms_dbfs(r)) : nullptr;
    line["clipped"] = known(r.clipped);
    nlohmann::json missing = nlohmann::json::array();
    for (const FailedSlot& slot : report.missing)
        missing.push_back(missing_entry(slot));
    line["missing_instruments"] = read(missing);
    nlohmann::json fallbacks = nlohmann::json::array();
    for (const FallbackSlot& slot : report.fallbacks)
        fallbacks.push_back(fallback_entry(slot));
    line["fallback_instruments"] = read(fallbacks);
    line["cut"] = known(r.cut);
    const std::optional<orvastel::FormatInfo> format = orvastel::format_info(manifest_format);
    line["format"] = format->name;
    line["sha256"] = written && r.has_hash ? nlohmann::json(hex(r.sha256)) : nlohmann::json(nullptr);
    line["pcm_sha256"] = written && r.has_pcm_hash ? nlohmann::json(hex(r.pcm_sha256)) : nlohmann::json(nullptr);
    // An Ogg stream draws a serial number: its bytes differ on every run, its samples do not.
    line["repeatable"] = format->repeatable;
    line["wall_seconds"] = std::round(r.wall_seconds * 1000.0) / 1000.0;
    // The trial renders behind the clipping advice, apart from the render's own time.
    line["advice_seconds"] = r.advice_seconds > 0 ? nlohmann::json(std::round(r.advice_seconds * 1000.0) / 1000.0)
                                                  : nlohmann::json(nullptr);
    line["renderer"] = std::string("orvastel-render ") + PROGRAM_RELEASE;
    line["seed"] = run.seed;
    line["patch_config"] = run.patch_config.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.patch_config);
    line["patch_config_sha256"] =
        run.patch_config_sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.patch_config_sha256);
    line["settings"] = {
        {"voices", run.voices}, {"envelope_rate", run.envelope_rate}, {"volume", run.volume},
        {"reverb", run.reverb}, {"reverb_time", run.reverb_time}, {"reverb_volume", run.reverb_volume},
        {"fast_attack", run.fast_attack}, {"sustain", run.sustain}, {"normalize", run.normalize},
        {"mode", run.mode},
        {"default_instrument", run.default_instrument.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.default_instrument)},
    };
    // File names need not be UTF-8; JSON strings must be.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool write_manifest_line(const Job& job, const FileReport& report)
{
    if (manifest_fd < 0)
        return true;
    const std::string text = manifest_line(job, report);
    size_t done = 0;
    off_t line_start = -1;   // where this line's first bytes went, once some were written
    while (done < text.size()) {
        const ssize_t n = ::write(manifest_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string reason = n < 0 ? std::strerror(errno) : "nothing was written";
            // A half line (a full disk) would be glued to the next run's first: the file
            // goes back to its last whole line, unless another writer has appended since.
            struct stat status;
            if (line_start >= 0 && ::fstat(manifest_fd, &status) == 0 &&
                status.st_size == line_start + static_cast<off_t>(done))
                (void)::ftruncate(manifest_fd, line_start);
            display_line(("orvastel-render: --manifest " + manifest_path + ": the line for " + job.input +
                          " was not written: " + reason).c_str());
            return false;
        }
        if (line_start < 0)
            line_start = ::lseek(manifest_fd, 0, SEEK_CUR) - n;   // appending: the offset is the end
        done += static_cast<size_t>(n);
    }
    return true;
}

void set_manifest_format(int32_t format) { manifest_format = format; }

void close_manifest()
{
    if (manifest_fd >= 0)
        ::close(manifest_fd);
    manifest_fd = -1;
}
