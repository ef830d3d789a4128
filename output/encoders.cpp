#include "output/encoders.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "output/drivers.h"
#include "output/sndfile_library.h"
#include "output/wav_driver.h"
#include "records/control_interface.h"
#include "records/engine.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVASTEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ORVASTEL_ASAN)
// libsndfile 1.2.0 does not free the MP3 encoder when it refuses a rate at open, which
// the trial opens meet; the leak is the library's and once per run.
extern "C" const char* __lsan_default_suppressions() { return "leak:lame_init\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

constexpr FormatInfo FORMATS[FORMAT_COUNT] = {
    {.name = "wav", .extension = ".wav", .sf_format = 0, .default_quality = 0.0, .repeatable = true},
    {.name = "flac", .extension = ".flac", .sf_format = SF_FORMAT_FLAC, .default_quality = 0.5, .repeatable = true},
    {.name = "ogg", .extension = ".ogg", .sf_format = SF_FORMAT_OGG | SF_FORMAT_VORBIS, .default_quality = 0.6,
     .repeatable = false},
    {.name = "opus", .extension = ".opus", .sf_format = SF_FORMAT_OGG | SF_FORMAT_OPUS, .default_quality = 0.8,
     .repeatable = false},
    {.name = "mp3", .extension = ".mp3", .sf_format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
     .default_quality = 0.4, .repeatable = true},
};

constexpr int32_t COMMON_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// libsndfile's container and codec for the output's sample width.
int32_t sf_format_for(int32_t format, int32_t encoding)
{
    const int32_t base = FORMATS[format].sf_format;
    if (format == FORMAT_FLAC)
        return base | ((encoding & ENCODING_16BIT) ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_S8);
    return base;
}

// ---- libsndfile's I/O on our own descriptor, so a failed write keeps its errno ----

struct FileSink {
    int fd;
    int error;   // the first failed write's errno
};

// FLAC on a pipe: written strictly in order. At its end the encoder seeks back to fill in
// the length and checksum; a pipe cannot, so those fields stay "unknown" and the bytes
// meant for them are dropped rather than appended.
struct PipeSink {
    Engine* engine;
    sf_count_t position;
    bool rewinding;   // a seek back was refused: what follows belongs earlier
};

}  // namespace

struct EncoderFiles {
    sha256_ctx pcm_context;
    sha256_ctx file_context;
    SNDFILE* encoder_file = nullptr;
    FileSink encoder_sink{-1, 0};
    PipeSink pipe_sink{nullptr, 0, false};
    SNDFILE* stream_encoder = nullptr;
};

namespace {

// Converts a block as the WAV driver does (tallying it when asked) and hashes the
// bytes it gives; the bytes are then where the block's first half or quarter was.
void convert_block(Engine& engine, int32_t* samples, int32_t count, int32_t encoding)
{
    convert_for_encoding(samples, count, encoding, engine.encoder.level_tally);
    if (engine.encoder.hashing)
        sha256_update(&engine.encoder.files->pcm_context, static_cast<size_t>(count) * output_sample_bytes(encoding),
                      reinterpret_cast<const uint8_t*>(samples));
}

// The converted bytes as libsndfile's full-scale 32-bit integers, back to front so
// that no value is overwritten before it is read. (Its 16-bit path gives noise for
// stereo MP3; integers and floats do not.)
void widen_block(int32_t* samples, int32_t count, bool wide)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    if (wide) {
        for (int32_t i = count; i-- > 0;) {
            const auto v = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            samples[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
        }
    } else {
        for (int32_t i = count; i-- > 0;)
            samples[i] = static_cast<int32_t>(static_cast<uint32_t>(bytes[i] - 128) << 24);
    }
}

// Writes all `bytes`; false with errno set.
bool write_all(int fd, const void* data, size_t bytes)
{
    return write_fully(fd, static_cast<const unsigned char*>(data), bytes) == bytes;
}

sf_count_t sink_length(void* user)
{
    struct stat status;
    return ::fstat(static_cast<FileSink*>(user)->fd, &status) == 0 ? status.st_size : -1;
}
sf_count_t sink_seek(sf_count_t offset, int whence, void* user)
{
    return ::lseek(static_cast<FileSink*>(user)->fd, offset, whence);
}
sf_count_t sink_read(void* data, sf_count_t count, void* user)
{
    ssize_t got;
    do {
        got = ::read(static_cast<FileSink*>(user)->fd, data, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? 0 : got;
}
sf_count_t sink_write(const void* data, sf_count_t count, void* user)
{
    auto* sink = static_cast<FileSink*>(user);
    if (sink->error != 0)
        return 0;
    if (!write_all(sink->fd, data, static_cast<size_t>(count))) {
        sink->error = errno;
        return 0;
    }
    return count;
}
sf_count_t sink_tell(void* user) { return ::lseek(static_cast<FileSink*>(user)->fd, 0, SEEK_CUR); }

// libsndfile copies the record at open and never writes it.
const SF_VIRTUAL_IO file_io = {.get_filelen = sink_length, .seek = sink_seek, .read = sink_read, .write = sink_write,
                         .tell = sink_tell};

// A file that keeps nothing, for the trial opens: only its length and position.
struct NullSink {
    sf_count_t position, length;
};
sf_count_t null_length(void* user) { return static_cast<NullSink*>(user)->length; }
sf_count_t null_seek(sf_count_t offset, int whence, void* user)
{
    auto* sink = static_cast<NullSink*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? sink->position : sink->length;
    if (base + offset < 0)
        return -1;
    sink->position = base + offset;
    return sink->position;
}
sf_count_t null_read(void*, sf_count_t, void*) { return 0; }
sf_count_t null_write(const void*, sf_count_t count, void* user)
{
    auto* sink = static_cast<NullSink*>(user);
    sink->position += count;
    sink->length = std::max(sink->length, sink->position);
    return count;
}
sf_count_t null_tell(void* user) { return static_cast<NullSink*>(user)->position; }

const SF_VIRTUAL_IO null_io = {.get_filelen = null_length, .seek = null_seek, .read = null_read, .write = null_write,
                         .tell = null_tell};

// libsndfile's table, once open_encoder has loaded it.
const SndfileLibrary& sf() { return *sndfile_library(); }

// The level libsndfile is given: its MP3 encoder takes a variable bit rate quality of
// level × 10 and LAME refuses 10, so the top of the scale stops just short of it.
double encoder_level(int32_t format, double quality)
{
    return format == FORMAT_MP3 ? std::min(quality, 0.9999) : quality;
}

// Opens an encoder for writing, sets its compression level and, when `tags` is given,
// the song's title and the program's name; null when any fails (or libsndfile cannot be
// loaded).
SNDFILE* open_encoder(int32_t format, int32_t rate, int32_t channels, int32_t encoding, double quality,
                      const SF_VIRTUAL_IO& io, void* user, const EncoderState* tags)
{
    if (sndfile_library() == nullptr)
        return nullptr;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = sf_format_for(format, encoding);
    SNDFILE* file = sf().sf_open_virtual(const_cast<SF_VIRTUAL_IO*>(&io), SFM_WRITE, &info, user);
    if (file == nullptr)
        return nullptr;
    double level = encoder_level(format, quality);
    bool ready = sf().sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) == SF_TRUE;
    if (ready && tags != nullptr) {
        // MP3's ID3 tag has no field for the program: its comment takes the name.
        const int32_t program_field = format == FORMAT_MP3 ? SF_STR_COMMENT : SF_STR_SOFTWARE;
        ready = (tags->title.empty() || sf().sf_set_string(file, SF_STR_TITLE, tags->title.c_str()) == 0) &&
                sf().sf_set_string(file, program_field, tags->software.c_str()) == 0;
    }
    if (!ready) {
        sf().sf_close(file);
        return nullptr;
    }
    return file;
}

// ---- the encoder driver ----

void encoder_fail(Engine& engine, const char* reason)
{
    if (engine.encoder.stream_failure == STREAM_OK)
        engine.control_interface->message("%s: %s", engine.encoder_driver.file_name, reason);
    engine.encoder.stream_failure = STREAM_WRITE_FAILED;
}

// A write refused by the system, or the encoder's own complaint.
void encoder_check(Engine& engine)
{
    const EncoderFiles& f = *engine.encoder.files;
    if (f.encoder_sink.error != 0)
        encoder_fail(engine, std::strerror(f.encoder_sink.error));
    else if (f.encoder_file != nullptr && sf().sf_error(f.encoder_file) != SF_ERR_NO_ERROR)
        encoder_fail(engine, sf().sf_strerror(f.encoder_file));
}

int encoder_open(Engine& engine)
{
    OutputDriver& d = engine.encoder_driver;
    EncoderState& e = engine.encoder;
    EncoderFiles& f = *e.files;
    const int fd = ::open(d.file_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        engine.control_interface->message("%s: %s", d.file_name, std::strerror(errno));
        return -1;
    }
    e.stream_failure = STREAM_OK;
    f.encoder_sink = FileSink{fd, 0};
    e.open_encoding = d.encoding;
    if (e.hashing)
        sha256_init(&f.pcm_context);
    f.encoder_file = open_encoder(e.format, d.rate, output_channels(d.encoding), d.encoding, e.quality, file_io,
                                  &f.encoder_sink, &e);
    if (f.encoder_file == nullptr) {
        encoder_fail(engine, f.encoder_sink.error != 0 ? std::strerror(f.encoder_sink.error) : sndfile_open_error());
        ::close(fd);
        ::unlink(d.file_name);   // as when the file could not be created: nothing is left
        f.encoder_sink.fd = -1;
        return -1;
    }
    d.handle = fd;
    return 0;
}

int encoder_write(Engine& engine, int32_t* samples, int32_t frames)
{
    EncoderState& e = engine.encoder;
    EncoderFiles& f = *e.files;
    if (f.encoder_file == nullptr || e.stream_failure != STREAM_OK)
        return -1;
    const bool wide = (e.open_encoding & ENCODING_16BIT) != 0;
    const int32_t count = frames * output_channels(e.open_encoding);
    convert_block(engine, samples, count, e.open_encoding);
    widen_block(samples, count, wide);
    const sf_count_t written = sf().sf_writef_int(f.encoder_file, samples, frames);
    encoder_check(engine);
    if (written != frames && e.stream_failure == STREAM_OK)
        encoder_fail(engine, sf().sf_strerror(f.encoder_file));
    return e.stream_failure == STREAM_OK ? 0 : -1;
}

void encoder_close(Engine& engine)
{
    EncoderState& e = engine.encoder;
    EncoderFiles& f = *e.files;
    if (f.encoder_file == nullptr)
        return;
    const int result = sf().sf_close(f.encoder_file);   // flushes the encoder and writes the trailer
    f.encoder_file = nullptr;
    if (f.encoder_sink.error != 0)
        encoder_fail(engine, std::strerror(f.encoder_sink.error));
    else if (result != 0)
        encoder_fail(engine, sf().sf_error_number(result));
    if (::close(f.encoder_sink.fd) != 0 && e.stream_failure == STREAM_OK)
        encoder_fail(engine, std::strerror(errno));
    f.encoder_sink.fd = -1;
    engine.encoder_driver.handle = -1;
    if (e.hashing)
        sha256_digest(&f.pcm_context, SHA256_DIGEST_SIZE, e.pcm_digest);
}

// ---- WAV or FLAC to a descriptor ----

void stream_fail(Engine& engine, int error)
{
    if (engine.encoder.stream_failure != STREAM_OK)
        return;
    if (error == EPIPE) {
        engine.encoder.stream_failure = STREAM_CLOSED;   // as for any filter whose reader has had enough
        return;
    }
    engine.control_interface->message("standard output: %s", std::strerror(error));
    engine.encoder.stream_failure = STREAM_WRITE_FAILED;
}

bool stream_put(Engine& engine, const void* data, size_t bytes)
{
    EncoderState& e = engine.encoder;
    if (e.stream_failure != STREAM_OK)
        return false;
    if (!write_all(e.stream_fd, data, bytes)) {
        stream_fail(engine, errno);
        return false;
    }
    if (e.hashing)
        sha256_update(&e.files->file_context, bytes, static_cast<const uint8_t*>(data));
    return true;
}

// The WAV driver's header, with both sizes unknown.
bool stream_start(Engine& engine)
{
    EncoderState& e = engine.encoder;
    if (e.stream_started)
        return e.stream_failure == STREAM_OK;
    e.stream_started = true;
    unsigned char header[WAV_HEADER_BYTES];
    make_wav_header(header, engine.wav_stream_driver.encoding, engine.wav_stream_driver.rate, 0xFFFFFFFF, 0xFFFFFFFF);
    return stream_put(engine, header, sizeof header);
}

sf_count_t pipe_length(void*) { return -1; }
sf_count_t pipe_seek(sf_count_t offset, int whence, void* user)
{
    auto* sink = static_cast<PipeSink*>(user);
    if ((whence == SEEK_SET && offset == sink->position) || (whence != SEEK_SET && offset == 0))
        return sink->position;
    sink->rewinding = true;
    return -1;
}
sf_count_t pipe_read(void*, sf_count_t, void*) { return 0; }
sf_count_t pipe_write(const void* data, sf_count_t count, void* user)
{
    auto* sink = static_cast<PipeSink*>(user);
    if (sink->rewinding)
        return count;
    if (!stream_put(*sink->engine, data, static_cast<size_t>(count)))
        return 0;
    sink->position += count;
    return count;
}
sf_count_t pipe_tell(void* user) { return static_cast<PipeSink*>(user)->position; }

const SF_VIRTUAL_IO pipe_io = {.get_filelen = pipe_length, .seek = pipe_seek, .read = pipe_read, .write = pipe_write,
                               .tell = pipe_tell};

bool stream_encoder_start(Engine& engine)
{
    EncoderState& e = engine.encoder;
    EncoderFiles& f = *e.files;
    if (e.stream_started)
        return f.stream_encoder != nullptr && e.stream_failure == STREAM_OK;
    e.stream_started = true;
    f.pipe_sink = PipeSink{&engine, 0, false};
    f.stream_encoder = open_encoder(e.format, engine.wav_stream_driver.rate, output_channels(e.open_encoding),
                                    e.open_encoding, e.quality, pipe_io, &f.pipe_sink, &e);
    if (f.stream_encoder == nullptr && e.stream_failure == STREAM_OK) {
        engine.control_interface->message("standard output: %s", sndfile_open_error());
        e.stream_failure = STREAM_WRITE_FAILED;
    }
    return f.stream_encoder != nullptr && e.stream_failure == STREAM_OK;
}

int stream_open(Engine& engine)
{
    EncoderState& e = engine.encoder;
    e.stream_failure = STREAM_OK;
    e.stream_started = false;
    e.stream_abandoned = false;
    e.stream_bytes = 0;
    e.open_encoding = engine.wav_stream_driver.encoding;
    if (e.hashing) {
        sha256_init(&e.files->pcm_context);
        sha256_init(&e.files->file_context);
    }
    return 0;
}

int stream_write(Engine& engine, int32_t* samples, int32_t frames)
{
    EncoderState& e = engine.encoder;
    const int32_t count = frames * output_channels(e.open_encoding);
    if (e.format != FORMAT_WAV) {
        if (!stream_encoder_start(engine))
            return -1;
        convert_block(engine, samples, count, e.open_encoding);
        widen_block(samples, count, (e.open_encoding & ENCODING_16BIT) != 0);
        sf().sf_writef_int(e.files->stream_encoder, samples, frames);
        return e.stream_failure == STREAM_OK ? 0 : -1;
    }
    if (!stream_start(engine))
        return -1;
    convert_block(engine, samples, count, e.open_encoding);
    const size_t bytes = static_cast<size_t>(count) * output_sample_bytes(e.open_encoding);
    if (!stream_put(engine, samples, bytes))
        return -1;
    e.stream_bytes += static_cast<int64_t>(bytes);
    return 0;
}

void stream_close(Engine& engine)
{
    EncoderState& e = engine.encoder;
    EncoderFiles& f = *e.files;
    if (e.hashing)
        sha256_digest(&f.pcm_context, SHA256_DIGEST_SIZE, e.pcm_digest);
    if (e.format != FORMAT_WAV) {
        if (!e.stream_abandoned)
            (void)stream_encoder_start(engine);   // a song of no frames is still a whole file
        if (f.stream_encoder != nullptr)
            sf().sf_close(f.stream_encoder);  // a failed write was told as it happened
        f.stream_encoder = nullptr;
    } else if (!e.stream_abandoned && stream_start(engine)) {
        // The WAV writer's padding, so the data are its bytes to the last one.
        static const unsigned char zeros[WAV_PAD_MULTIPLE] = {};
        const int64_t pad = (WAV_PAD_MULTIPLE - e.stream_bytes % WAV_PAD_MULTIPLE) % WAV_PAD_MULTIPLE;
        stream_put(engine, zeros, static_cast<size_t>(pad));
    }
    if (e.hashing)
        sha256_digest(&f.file_context, SHA256_DIGEST_SIZE, e.file_digest);
}

void nothing(Engine&) {}

}  // namespace

const FormatInfo& format_info(int32_t format) { return FORMATS[format]; }

int32_t format_by_name(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (int32_t f = 0; f < FORMAT_COUNT; ++f)
        if (lower == FORMATS[f].name)
            return f;
    return -1;
}

int32_t rate_without_choice(int32_t format, int32_t rate, int32_t channels, double quality)
{
    // Opus codes at 8000, 12000, 16000, 24000 and 48000 Hz only; the INI's usual 44100
    // or 22050 would make every first try a usage error.
    if (format == FORMAT_OPUS && !format_writable(format, rate, channels, quality))
        return 48000;
    return rate;
}

bool format_writable(int32_t format, int32_t rate, int32_t channels, double quality)
{
    if (format == FORMAT_WAV)
        return true;
    if (sndfile_library() == nullptr)
        return false;
    NullSink sink{0, 0};
    SNDFILE* file = open_encoder(format, rate, channels, ENCODING_16BIT, quality, null_io, &sink, nullptr);
    if (file == nullptr)
        return false;
    // Some encoders take their settings only at the first block.
    static const int32_t silence[2 * 4096] = {};
    const bool wrote = sf().sf_writef_int(file, silence, 4096) == 4096 && sf().sf_error(file) == SF_ERR_NO_ERROR;
    return sf().sf_close(file) == 0 && wrote;
}

std::vector<int32_t> writable_rates(int32_t format, int32_t channels, double quality)
{
    std::vector<int32_t> rates;
    for (const int32_t rate : COMMON_RATES)
        if (format_writable(format, rate, channels, quality))
            rates.push_back(rate);
    return rates;
}

const char* encoder_library_missing()
{
    const char* why = "";
    return sndfile_library(&why) == nullptr ? why : nullptr;
}

void set_output_title(Engine& engine, const std::string& title) { engine.encoder.title = title; }
void set_stream_hashing(Engine& engine, bool on) { engine.encoder.hashing = on; }
void stream_pcm_digest(const Engine& engine, uint8_t (&digest)[32])
{
    std::memcpy(digest, engine.encoder.pcm_digest, sizeof digest);
}
void stream_file_digest(const Engine& engine, uint8_t (&digest)[32])
{
    std::memcpy(digest, engine.encoder.file_digest, sizeof digest);
}

void set_encoder_format(Engine& engine, int32_t format, double quality)
{
    engine.encoder.format = format;
    engine.encoder.quality = quality;
}

void wav_stream_abandon(Engine& engine) { engine.encoder.stream_abandoned = true; }

void install_encoder_drivers(Engine& engine)
{
    if (engine.encoder.files == nullptr)
        engine.encoder.files = new EncoderFiles();
    engine.encoder_driver = {
        .encoding = ENCODING_16BIT, .rate = 44100, .envelope_rate = 1225, .polyphony = 32,
        .handle = -1, .buffer_count = 3,
        .open = encoder_open, .close = encoder_close, .write = encoder_write, .drain = nothing,
        .discard = nothing, .id = "encoder", .file_name = engine.wav.default_file_name,
    };
    engine.wav_stream_driver = {
        .encoding = ENCODING_16BIT, .rate = 44100, .envelope_rate = 1225, .polyphony = 32,
        .handle = -1, .buffer_count = 3,
        .open = stream_open, .close = stream_close, .write = stream_write, .drain = nothing,
        .discard = nothing, .id = "stdout", .file_name = engine.wav.default_file_name,
    };
}

void release_encoder_drivers(Engine& engine)
{
    EncoderFiles* f = engine.encoder.files;
    if (f == nullptr)
        return;
    // An output left open (an engine dropped mid-song) is closed.
    if (f->encoder_file != nullptr)
        sf().sf_close(f->encoder_file);
    if (f->encoder_sink.fd >= 0)
        ::close(f->encoder_sink.fd);
    if (f->stream_encoder != nullptr)
        sf().sf_close(f->stream_encoder);
    delete f;
    engine.encoder.files = nullptr;
}

bool hash_file(const std::string& path, uint8_t (&digest)[32], uint8_t (*pcm)[32], int64_t pcm_begin, int64_t pcm_end)
{
    // Read under the name while the partial file's lock is held: no other run writes it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    sha256_ctx context, pcm_context;
    sha256_init(&context);
    sha256_init(&pcm_context);
    std::vector<unsigned char> buffer(size_t{1} << 16);
    int64_t at = 0;
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return false;
        }
        sha256_update(&context, static_cast<size_t>(got), buffer.data());
        const int64_t from = std::max(pcm_begin, at), to = std::min(pcm_end, at + got);
        if (pcm != nullptr && from < to)
            sha256_update(&pcm_context, static_cast<size_t>(to - from), buffer.data() + (from - at));
        at += got;
    }
    ::close(fd);
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    if (pcm != nullptr)
        sha256_digest(&pcm_context, SHA256_DIGEST_SIZE, *pcm);
    return true;
}
