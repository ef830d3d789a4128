// orvastel: the desktop program.
#include <sys/resource.h>

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QStyleFactory>

#include "app/main_commands.h"
#include "app/qt/main_window.h"
#include "app/qt/single_instance.h"

namespace {

void take_request(void* context, const QStringList& files)
{
    auto* window = static_cast<MainWindow*>(context);
    window->showNormal();
    window->raise();
    window->activateWindow();
    if (!files.isEmpty())
        window->take_files(files);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStringList files;
    for (const QString& argument : app.arguments().mid(1))
        files.push_back(QFileInfo(argument).absoluteFilePath());   // the first instance has its own directory
    if (hand_to_running_instance(files))
        return 0;

    // Ahead of other programs, so the audio keeps up; refused without the right, and ignored.
    (void)::setpriority(PRIO_PROCESS, 0, -5);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    MainWindow window;
    InstanceServer server(take_request, &window);
    window.show();
    desktop_startup(window.view());
    if (!files.isEmpty())
        window.take_files(files);
    const int status = app.exec();
    desktop_shutdown();
    return status;
}
