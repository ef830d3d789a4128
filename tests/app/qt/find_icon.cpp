// find_icon NAME: looks NAME up in the hicolor icon theme as a desktop does, in the
// icons folder of each directory of XDG_DATA_DIRS; prints the sizes found, exit 1 when
// there is none. The install check runs it on the installed prefix.
#include <QGuiApplication>
#include <QIcon>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: find_icon NAME\n");
        return 2;
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    QStringList paths;
    for (const QString& dir : QString::fromLocal8Bit(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share")
                                  .split(':', Qt::SkipEmptyParts))
        paths.push_back(dir + QStringLiteral("/icons"));
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QString name = QString::fromLocal8Bit(argv[1]);
    if (!QIcon::hasThemeIcon(name)) {
        std::fprintf(stderr, "find_icon: no icon named %s in %s\n", argv[1], paths.join(':').toLocal8Bit().constData());
        return 1;
    }
    const QIcon icon = QIcon::fromTheme(name);
    QStringList sizes;
    for (const QSize& size : icon.availableSizes())
        sizes.push_back(QString::number(size.width()));
    if (icon.pixmap(48, 48).isNull()) {
        std::fprintf(stderr, "find_icon: %s found but cannot be drawn\n", argv[1]);
        return 1;
    }
    std::printf("%s: %s\n", argv[1], sizes.join(' ').toLocal8Bit().constData());
    return 0;
}
