// The module's native half: one engine (orvastel::Renderer) per object, songs rendered
// with the interpreter's lock released, samples handed over as NumPy arrays without a
// copy. The Python half (__init__.py) checks the settings and raises the exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvastel/orvastel.h"

namespace py = pybind11;

namespace {

// The thread Python runs its signal handlers on: only there can a render see Ctrl-C.
unsigned long main_thread_ident = 0;

// The samples of a render, and whether memory ran out for them (a damaged file can
// claim hours of song): the render then stops, and MemoryError rises.
struct Samples {
    std::string bytes;
    bool out_of_memory = false;
};

// Block callback of both render calls; `context` is the Samples of the call in progress. It runs
// without the interpreter's lock, so it touches no Python object, and it turns bad_alloc into a
// flag and a false return instead of letting it unwind through the renderer. render() throws it
// anew later.
bool append_block(void* context, const unsigned char* data, size_t count)
{
    auto& samples = *static_cast<Samples*>(context);
    try {
        samples.bytes.append(reinterpret_cast<const char*>(data), count);
    } catch (const std::bad_alloc&) {
        samples.out_of_memory = true;
        return false;
    }
    return true;
}

// JSON has no infinity: silence has no level in dBFS. Rounded as the manifest rounds.
py::object level(double dbfs)
{
    if (!std::isfinite(dbfs))
        return py::none();
    // -3.14159 becomes -314.159, rounds to -314 and comes out as -3.14.
    return py::float_(std::round(dbfs * 100.0) / 100.0);
}

// Creates Python objects throughout, so the interpreter's lock must be held. The callers also
// still hold their turn here: `messages` is the engine's own list, which the next run() clears.
py::dict report_dict(const orvastel::RenderReport& r, const std::vector<std::string>& messages)
{
    // Only these three outcomes report levels; for any other status both are None, whatever the
    // report's level functions would give.
    const bool written = r.status == orvastel::STATUS_RENDERED || r.status == orvastel::STATUS_STOPPED ||
                         r.status == orvastel::STATUS_TOO_LONG;
    py::dict d;
    d["result"] = orvastel::status_text(r.status);
    d["reason"] = r.reason;
    d["rate"] = r.rate;
    d["channels"] = r.channels;
    d["bits"] = r.bits;
    d["frames"] = r.frames;
    d["song_seconds"] = r.song_seconds();
    // Both arms are wrapped in py::object because the conditional operator needs one common type.
    d["lead_in_seconds"] = r.has_lead_in ? py::object(py::float_(r.lead_in_seconds())) : py::object(py::none());
    d["midi_time"] = r.lead_in_written;
    d["peak_dbfs"] = written ? level(r.peak_dbfs()) : py::object(py::none());
    d["rms_dbfs"] = written ? level(r.rms_dbfs()) : py::object(py::none());
    d["clipped"] = r.clipped;
    // Serves both lists; `fallbacks` only selects which function words the reason. A reader tells
    // the entries apart by their keys: drum_set and key for a drum, bank and program otherwise.
    const auto instruments = [](const std::vector<orvastel::MissingInstrument>& list, bool fallbacks) {
        py::list entries;
        for (const orvastel::MissingInstrument& m : list) {
            py::dict entry;
            if (m.drum) {
                entry["drum_set"] = m.table;
                entry["key"] = m.slot;
            } else {
                entry["bank"] = m.table;
                entry["program"] = m.slot;
            }
            entry["reason"] = fallbacks ? orvastel::fallback_reason(m) : orvastel::missing_reason(m);
            entry["played_instead"] = orvastel::played_instead(m);
            entries.append(entry);
        }
        return entries;
    };
    d["missing_instruments"] = instruments(r.missing, false);
    d["fallback_instruments"] = instruments(r.fallbacks, true);
    d["written_file"] = r.written_file.empty() ? py::object(py::none()) : py::object(py::str(r.written_file));
    d["messages"] = messages;
    return d;
}

// Lets Python hand the same patch store to several Engine constructors, each of which passes the
// shared_ptr on to its renderer.
class SharedPatches {
public:
    SharedPatches(int64_t byte_limit, int32_t settle_ms) : patches(orvastel::make_shared_patches(byte_limit, settle_ms)) {}
    std::shared_ptr<orvastel::SharedPatches> patches;
};

// turn_ covers a whole render or write_file call, from run()'s reset of the message list and
// interrupt state to the finished report. The renderer holds raw pointers to this object and to
// messages_, so an Engine must stay at its address; the mutex member already rules out copying and
// moving.
class Engine {
public:
    // Settings that the renderer refuses raise ValueError. A configuration that fails to load does
    // not: the engine is still made, and its config_error is the text of the failure.
    Engine(const orvastel::Settings& settings, const std::vector<std::string>& patch_dirs, const std::string& config,
           const SharedPatches* shared)
    {
        std::string error;
        renderer_ = orvastel::Renderer::create(settings, error, shared != nullptr ? shared->patches : nullptr);
        if (renderer_ == nullptr)
            throw py::value_error(error);
        // Added before the configuration is loaded, so that the directories are in place while it
        // is read.
        for (const std::string& directory : patch_dirs)
            renderer_->add_patch_path(directory);
        renderer_->set_message_sink(
            [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
            &messages_);
        // on_main_thread_ is false until the first run(), so a check made during the load below
        // returns false without asking for the interpreter's lock.
        renderer_->set_stop_check(check_signals, this);
        bool loaded;
        {
            // The inner block ends the release before the constructor goes on. Only C++ strings
            // are used inside it, which need no lock.
            py::gil_scoped_release unlocked;
            loaded = renderer_->load_patch_config(config, error);
        }
        if (!loaded)
            config_error_ = error;
    }

    ~Engine()
    {
        // Null unless a fetched exception was never handed back by run(); Py_XDECREF accepts null.
        Py_XDECREF(pending_type_);
        Py_XDECREF(pending_value_);
        Py_XDECREF(pending_trace_);
    }

    const std::string& config_error() const { return config_error_; }

    // (samples as bytes, report); the samples in the settings' format.
    py::tuple render(const py::object& source, bool is_path)
    {
        // Kept until the return, not just through run(), because the report is built from
        // messages_.
        const std::unique_lock<std::mutex> busy = take_turn();
        auto samples = std::make_unique<Samples>();
        orvastel::RenderReport report;
        run(source, is_path, [&](const std::string* path, std::span<const uint8_t> bytes) {
            return path != nullptr ? renderer_->render_file(*path, append_block, samples.get(), report)
                                   : renderer_->render_bytes(bytes, append_block, samples.get(), report);
        });
        // Tested before the report is used: append_block cut the render short, and the samples
        // gathered so far must not pass for a song.
        if (samples->out_of_memory)
            throw std::bad_alloc();   // MemoryError
        py::dict info = report_dict(report, messages_);
        // A failed render raises nothing here: the caller gets None for the samples and finds the
        // reason in the report.
        if (report.result == orvastel::RENDER_FAILED)
            return py::make_tuple(py::none(), info);
        // The array owns the render's buffer: no copy of the samples.
        std::string* buffer = new std::string(std::move(samples->bytes));
        // The capsule becomes the array's base object, so the string is deleted when the last
        // array or view that refers to it goes.
        py::capsule owner(buffer, [](void* p) { delete static_cast<std::string*>(p); });
        const py::ssize_t channels = report.channels;
        const py::ssize_t frames = report.frames;
        // One row per frame, one column per channel, with strides in bytes. For 16-bit stereo they
        // are {4, 2}, so the second channel of frame 3 lies at 3 * 4 + 1 * 2 = 14. Eight-bit
        // samples are unsigned, with strides {2, 1} in stereo.
        py::array array = report.bits == 16
            ? py::array(py::dtype::of<int16_t>(), {frames, channels}, {2 * channels, py::ssize_t{2}},
                        reinterpret_cast<const int16_t*>(buffer->data()), owner)
            : py::array(py::dtype::of<uint8_t>(), {frames, channels}, {channels, py::ssize_t{1}},
                        reinterpret_cast<const uint8_t*>(buffer->data()), owner);
        return py::make_tuple(array, info);
    }

    // Into `output` in `format` (an OutputFormat) as orvastel-render writes it; a
    // negative quality is the format's default.
    py::dict write_file(const py::object& source, bool is_path, const std::string& output, int32_t format,
                        double quality, const std::string& title)
    {
        const std::unique_lock<std::mutex> busy = take_turn();
        orvastel::RenderReport report;
        orvastel::OutputOptions options;
        options.format = format;
        options.quality = quality;
        options.title = title;
        run(source, is_path, [&](const std::string* path, std::span<const uint8_t> bytes) {
            return path != nullptr ? renderer_->write_output_file(*path, output, options, report)
                                   : renderer_->write_output_bytes(bytes, output, options, report);
        });
        return report_dict(report, messages_);
    }

    // Takes no turn: it would otherwise wait for the very render it is meant to end.
    void stop() { renderer_->request_stop(); }

private:
    // An engine renders one song at a time: a call from another thread waits for the
    // one in progress, its wait with the interpreter's lock released.
    std::unique_lock<std::mutex> take_turn()
    {
        // Built unlocked so that the wait starts only after the interpreter's lock is released.
        // Waiting with that lock held would deadlock, since the render that has the turn needs it
        // back to finish.
        std::unique_lock<std::mutex> busy(turn_, std::defer_lock);
        py::gil_scoped_release unlocked;
        busy.lock();
        return busy;
    }

    // Renders with the interpreter's lock released; a Ctrl-C seen between blocks stops
    // the render, and its exception is raised once the lock is back.
    template <typename Render>
    void run(const py::object& source, bool is_path, Render render)
    {
        // The state of the previous call is dropped here, so the caller must already have the
        // turn.
        messages_.clear();
        interrupted_ = false;
        // Found once per run, so that check_signals can answer on other threads without the
        // interpreter's lock.
        on_main_thread_ = PyThread_get_thread_ident() == main_thread_ident;
        if (is_path) {
            // Converted while the lock is held, and declared before the release so that it
            // outlives the render.
            const std::string path = source.cast<std::string>();
            py::gil_scoped_release unlocked;
            render(&path, {});
        } else {
            // Held while the lock is released: the bytes object cannot change or go away.
            const py::bytes song = source;
            char* data = nullptr;
            py::ssize_t size = 0;
            // Yields a pointer into the bytes object, not a copy. Asking for the size as well
            // allows zero bytes inside the song.
            PyBytes_AsStringAndSize(song.ptr(), &data, &size);
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
            py::gil_scoped_release unlocked;
            render(nullptr, bytes);
        }
        // Both branches have ended their release by now, so the Python error calls below run with
        // the lock held.
        if (interrupted_) {
            // PyErr_Restore takes over the three references; the fields are then cleared, or the
            // destructor would release them a second time.
            PyErr_Restore(pending_type_, pending_value_, pending_trace_);
            pending_type_ = pending_value_ = pending_trace_ = nullptr;
            throw py::error_already_set();
        }
    }

    // The renderer's stop check: true ends the render.
    static bool check_signals(void* context)
    {
        auto& self = *static_cast<Engine*>(context);
        // Python runs signal handlers on the main thread only, so elsewhere the lock is not worth
        // taking. After an interrupt the answer stays true, and no second fetch can overwrite the
        // references already held.
        if (!self.on_main_thread_ || self.interrupted_)
            return self.interrupted_;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            // Moves the exception out of the interpreter until run() restores it, so that the
            // render winds down with no Python error set.
            PyErr_Fetch(&self.pending_type_, &self.pending_value_, &self.pending_trace_);
            self.interrupted_ = true;
        }
        return self.interrupted_;
    }

    std::mutex turn_;
    std::unique_ptr<orvastel::Renderer> renderer_;
    std::vector<std::string> messages_;
    std::string config_error_;
    bool on_main_thread_ = false;
    bool interrupted_ = false;
    // Owned references, held from the fetch in check_signals to the restore in run().
    PyObject* pending_type_ = nullptr;
    PyObject* pending_value_ = nullptr;
    PyObject* pending_trace_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(_orvastel, m)
{
    m.doc() = "The native renderer behind the orvastel module.";
    // Asked of threading rather than taken from the current thread, as the module may first be
    // imported on another one.
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // Before any engine renders: each engine's lines reach its own list.
    orvastel::route_messages_to_renderers();

    py::class_<orvastel::Settings>(m, "Settings")
        .def(py::init<>())
        .def_readwrite("play_rate", &orvastel::Settings::play_rate)
        .def_readwrite("stereo", &orvastel::Settings::stereo)
        .def_readwrite("sixteen_bit", &orvastel::Settings::sixteen_bit)
        .def_readwrite("envelope_rate", &orvastel::Settings::envelope_rate)
        .def_readwrite("polyphony", &orvastel::Settings::polyphony)
        .def_readwrite("volume", &orvastel::Settings::volume)
        .def_readwrite("effects", &orvastel::Settings::effects)
        .def_readwrite("reverb_time", &orvastel::Settings::reverb_time)
        .def_readwrite("reverb_vol", &orvastel::Settings::reverb_vol)
        .def_readwrite("fast_attack", &orvastel::Settings::fast_attack)
        .def_readwrite("sustain", &orvastel::Settings::sustain)
        .def_readwrite("normalize", &orvastel::Settings::normalize)
        .def_readwrite("seed", &orvastel::Settings::seed)
        .def_readwrite("midi_mode", &orvastel::Settings::midi_mode)
        .def_readwrite("default_instrument", &orvastel::Settings::default_instrument)
        .def_readwrite("midi_time", &orvastel::Settings::midi_time)
        .def_readwrite("exact_timing", &orvastel::Settings::exact_timing);

    // The default limit is 1 << 30 = 1,073,741,824 bytes.
    py::class_<SharedPatches>(m, "SharedPatches")
        .def(py::init<int64_t, int32_t>(), py::arg("byte_limit") = int64_t{1} << 30, py::arg("settle_ms") = 2000);

    // None for `shared` arrives as a null pointer, and the engine then gets no shared store.
    py::class_<Engine>(m, "Engine")
        .def(py::init<const orvastel::Settings&, const std::vector<std::string>&, const std::string&,
                      const SharedPatches*>(),
             py::arg("settings"), py::arg("patch_dirs"), py::arg("config"), py::arg("shared").none(true))
        .def_property_readonly("config_error", &Engine::config_error)
        .def("render", &Engine::render, py::arg("source"), py::arg("is_path"))
        .def("write_file", &Engine::write_file, py::arg("source"), py::arg("is_path"), py::arg("output"),
             py::arg("format"), py::arg("quality"), py::arg("title"))
        .def("stop", &Engine::stop, py::call_guard<py::gil_scoped_release>());

    m.attr("version") = ORVASTEL_VERSION;
    m.def("envelope_rate_for_entry", &orvastel::envelope_rate_for_entry, py::arg("rate"), py::arg("entered"));
    // The formats' trial opens load libsndfile and encode a little silence: without the lock.
    m.def("format_writable", &orvastel::format_writable, py::arg("format"), py::arg("rate"), py::arg("channels"),
          py::arg("quality"), py::call_guard<py::gil_scoped_release>());
    // The guard covers only the C++ call; pybind11 converts the arguments before it and the result
    // after it, with the lock held.
    m.def("writable_rates", &orvastel::writable_rates, py::arg("format"), py::arg("channels"), py::arg("quality"),
          py::call_guard<py::gil_scoped_release>());
    m.def("default_quality", [](int32_t format) { return orvastel::format_info(format).value().default_quality; },
          py::arg("format"));
    // Builds a Python object itself, so unlike its neighbours above it keeps the lock.
    m.def("encoder_library_missing", [] {
        const char* why = orvastel::encoder_library_missing();
        return why != nullptr ? py::object(py::str(why)) : py::object(py::none());
    });
}
