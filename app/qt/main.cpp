// orvastel: the desktop program.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_commands.h"
#include "app/shell_engine.h"
#include "app/qt/main_window.h"
#include "app/qt/single_instance.h"
#include "platform/stop_signals.h"

namespace {

void take_request(void* context, const std::vector<std::string>& files)
{
    static_cast<MainWindow*>(context)->hand_over(files);
}

// The names as given, made absolute: the first instance has its own directory. Bytes
// as the file system has them, whatever their encoding.
std::vector<std::string> absolute_names(int argc, char** argv)
{
    std::string directory;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        directory = cwd;
        std::free(cwd);
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.empty())
            continue;
        files.push_back(name[0] == '/' || directory.empty() ? name : directory + "/" + name);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);   // takes its own options out of argv
    // Wayland compositors and task bars match the window to orvastel.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("orvastel"));
    const std::vector<std::string> files = absolute_names(argc, argv);
    if (hand_to_running_instance(files))
        return 0;

    // Ahead of other programs, so the audio keeps up; refused without the right, and ignored.
    (void)::setpriority(PRIO_PROCESS, 0, -5);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    // The program's one engine, owned here for the whole run: the window thread and the
    // play thread share it through the shell.
    const ShellEngineOwner engine;
    MainWindow window;
    // A logout or kill ends the program as Exit does, so a WAV file being written is closed whole.
    window.watch_stop_signals();
    // Listening before start-up, so that a second start meanwhile finds this one; what it
    // hands over waits until start-up has finished.
    InstanceServer server(take_request, &window);
    window.show();
    hand_over_files(files);
    desktop_startup(window.view());
    window.take_waiting();
    const int status = app.exec();
    desktop_shutdown();
    return stop_signal() != 0 ? 128 + stop_signal() : status;   // as if the signal had ended it
}
