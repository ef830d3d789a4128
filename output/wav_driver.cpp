/*
 * Writes a song as a WAV file through the driver table's open, write and close. Opening puts down
 * a header with zero sizes; each block is then converted in place and appended, and closing pads
 * the data and fills in the sizes. The byte count and the failure state in engine.wav link these
 * steps: a failure makes later writes return -1, and closing uses both to decide whether to pad or
 * to cut the file back.
 */
#include "output/wav_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "output/drivers.h"
#include "records/control_interface.h"
#include "records/engine.h"

namespace {

// Rounds up to a multiple of WAV_PAD_MULTIPLE: 0 stays 0, an exact multiple is unchanged, and one
// byte more gives the next multiple.
int64_t padded_size(int64_t bytes) { return (bytes + WAV_PAD_MULTIPLE - 1) / WAV_PAD_MULTIPLE * WAV_PAD_MULTIPLE; }

void put_u16(unsigned char* at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* at, uint32_t v)
{
    // The low half goes first and put_u16 drops the higher bits, so 16000 (0x3E80) is stored as 80
    // 3E 00 00 whatever the host's byte order.
    put_u16(at, v);
    put_u16(at + 2, v >> 16);
}

// Repeats a write interrupted by a signal; any other failure writes nothing.
ssize_t write_retrying(int fd, const void* data, size_t bytes)
{
    ssize_t done;
    do {
        done = ::write(fd, data, bytes);
    } while (done < 0 && errno == EINTR);
    return done;
}

}  // namespace

size_t write_fully(int fd, const unsigned char* data, size_t bytes)
{
    size_t total = 0;
    // A short write moves on by what was taken: of 100 bytes, 60 taken leaves 40 for the next
    // call. For zero bytes nothing is called and 0 returned, which a close without padding relies
    // on.
    while (total < bytes) {
        const ssize_t done = write_retrying(fd, data + total, bytes - total);
        if (done < 0)
            break;
        if (done == 0) {
            errno = ENOSPC;   // a write that takes nothing and names no error
            break;
        }
        total += static_cast<size_t>(done);
    }
    return total;
}

void make_wav_header(unsigned char (&header)[WAV_HEADER_BYTES], int32_t encoding, int32_t rate, uint32_t riff_size,
                     uint32_t data_size)
{
    const uint32_t channels = static_cast<uint32_t>(output_channels(encoding));
    const uint32_t sample_bytes = static_cast<uint32_t>(output_sample_bytes(encoding));
    static constexpr unsigned char TEMPLATE[WAV_HEADER_BYTES] = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 8, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    // The template supplies the fixed bytes; the fields that depend on the format or the length
    // are overwritten below.
    std::memcpy(header, TEMPLATE, sizeof header);
    put_u32(header + 4, riff_size);
    put_u16(header + 22, channels);
    put_u32(header + 24, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame and bits per sample: 16000 Hz with one channel of
    // 2-byte samples gives 32000, 2 and 16.
    put_u32(header + 28, static_cast<uint32_t>(rate) * channels * sample_bytes);
    put_u16(header + 32, channels * sample_bytes);
    put_u16(header + 34, 8 * sample_bytes);
    put_u32(header + 40, data_size);
}

namespace {

// The first failure is told once; the file then takes nothing more.
void fail(Engine& engine, int32_t why, int error)
{
    const char* name = engine.wav_file_driver.file_name;
    if (why == WAV_TOO_LONG)
        engine.control_interface->message("%s: too long for a WAV file", name);
    else
        engine.control_interface->message("%s: %s", name, std::strerror(error));
    // wav_write checks this before anything else is done with a block, so it reports no second
    // error for the file.
    engine.wav.wav_failure = why;
}

int wav_open(Engine& engine)
{
    OutputDriver& d = engine.wav_file_driver;
    const int fd = ::open(d.file_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        engine.control_interface->message("%s: %s", d.file_name, std::strerror(errno));
        return -1;
    }
    d.handle = fd;
    // Kept apart from the driver's encoding so that blocks, padding and truncation follow the
    // format the header was written with, even if the driver's setting changes while the file is
    // open.
    engine.wav.open_encoding = d.encoding;

    unsigned char header[WAV_HEADER_BYTES];
    make_wav_header(header, d.encoding, d.rate, 0, 0);
    engine.wav.wav_bytes_written = 0;
    // Cleared before the header is written, because fail may set it again straight away. A failed
    // header still counts as an open file: the descriptor is held, writes are refused and
    // wav_close must run.
    engine.wav.wav_failure = WAV_OK;
    if (write_fully(fd, header, sizeof header) != sizeof header)
        fail(engine, WAV_WRITE_FAILED, errno);
    return 0;
}

int wav_write(Engine& engine, int32_t* samples, int32_t frames)
{
    OutputDriver& d = engine.wav_file_driver;
    if (d.handle < 0)
        return -1;
    if (engine.wav.wav_failure != WAV_OK)
        return -1;
    const int32_t count = frames * output_channels(engine.wav.open_encoding);
    // Widened before the multiplication, so the byte count is computed in 64 bits.
    const int64_t bytes = static_cast<int64_t>(count) * output_sample_bytes(engine.wav.open_encoding);
    // Tested with the padding included and before conversion: a refused block leaves the file as
    // it was, and the padding added at close still fits the limit.
    if (padded_size(engine.wav.wav_bytes_written + bytes) > engine.wav.wav_data_limit) {
        fail(engine, WAV_TOO_LONG, 0);
        return -1;
    }
    convert_for_encoding(samples, count, engine.wav.open_encoding, engine.wav.wav_level_tally);
    const size_t done = write_fully(d.handle, reinterpret_cast<const unsigned char*>(samples),
                                    static_cast<size_t>(bytes));
    // Counts a partial write too, since wav_close works out from this total how many whole frames
    // reached the file.
    engine.wav.wav_bytes_written += static_cast<int64_t>(done);
    if (done != static_cast<size_t>(bytes)) {
        fail(engine, WAV_WRITE_FAILED, errno);
        return -1;
    }
    return 0;
}

void wav_close(Engine& engine)
{
    OutputDriver& d = engine.wav_file_driver;
    if (d.handle < 0)
        return;
    // A file that grew too long is still padded, as its data is intact; after a refused write no
    // more data is tried.
    if (engine.wav.wav_failure != WAV_WRITE_FAILED) {
        // Padding from a static block: a close that allocated could re-enter the
        // out-of-memory path, which closes the output.
        static const unsigned char zeros[WAV_PAD_MULTIPLE] = {};
        const int64_t pad = padded_size(engine.wav.wav_bytes_written) - engine.wav.wav_bytes_written;
        const size_t done = write_fully(d.handle, zeros, static_cast<size_t>(pad));
        engine.wav.wav_bytes_written += static_cast<int64_t>(done);
        if (done != static_cast<size_t>(pad))
            fail(engine, WAV_WRITE_FAILED, errno);
    }
    // A test of its own rather than an else, so that a failure while padding is handled here as
    // well.
    if (engine.wav.wav_failure == WAV_WRITE_FAILED) {
        // The disk took part of the data: describe the whole frames it holds, no more.
        const int64_t frame_bytes =
            output_channels(engine.wav.open_encoding) * output_sample_bytes(engine.wav.open_encoding);
        // With 4-byte frames, 1002 bytes become 1000 and the half-written frame is cut off.
        engine.wav.wav_bytes_written -= engine.wav.wav_bytes_written % frame_bytes;
        (void)::ftruncate(d.handle, WAV_HEADER_BYTES + engine.wav.wav_bytes_written);
    }
    // Output that cannot seek, such as a pipe, keeps the zero sizes from wav_open. Otherwise
    // offset 4 takes the RIFF size, which leaves out its own first 8 bytes: 44 - 8 = 36 plus the
    // data, so 32000 data bytes give 32036 there and 32000 at offset 40.
    if (::lseek(d.handle, 4, SEEK_SET) == 4) {
        unsigned char size[4];
        put_u32(size, static_cast<uint32_t>(engine.wav.wav_bytes_written) + 36);
        write_retrying(d.handle, size, 4);
        ::lseek(d.handle, 40, SEEK_SET);
        put_u32(size, static_cast<uint32_t>(engine.wav.wav_bytes_written));
        write_retrying(d.handle, size, 4);
    }
    ::close(d.handle);
    // Marks the file closed: another close returns at once and a write gives -1.
    d.handle = -1;
}

// Serves as both drain and discard: wav_write hands each block to the system before returning, so
// the driver holds no queue.
void wav_nothing(Engine&) {}

}  // namespace

void install_wav_file_driver(Engine& engine)
{
    engine.wav_file_driver = {
        .encoding = ENCODING_16BIT, .rate = 16000, .envelope_rate = 1230, .polyphony = 32,
        .handle = -1, .buffer_count = 3,
        .open = wav_open, .close = wav_close, .write = wav_write, .drain = wav_nothing,
        .discard = wav_nothing, .id = "waveout", .file_name = engine.wav.default_file_name,
    };
}

void set_wav_file_name(Engine& engine, const char* midi_path, const char* output_path)
{
    const char* slash = std::strrchr(midi_path, '/');
    std::string base = slash != nullptr ? slash + 1 : midi_path;
    // "songs/tune.mid" with output path "out" becomes "out/tune.wav"; a base name shorter than
    // three characters becomes just "wav".
    base.resize(base.size() >= 3 ? base.size() - 3 : 0);
    base += "wav";

    engine.wav.wav_file_name = output_path;
    if (!engine.wav.wav_file_name.empty() && engine.wav.wav_file_name.back() != '/')
        engine.wav.wav_file_name += '/';
    engine.wav.wav_file_name += base;
    // Set last, since the appends above may move the string's storage.
    engine.wav_file_driver.file_name = engine.wav.wav_file_name.data();
}
