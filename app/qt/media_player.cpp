/*
 * Offers the player to the desktop's media controls over D-Bus, by the MPRIS interfaces. The
 * service owns the bus connection and computes the property values from the shared player state
 * and the window's volume slider; its two adaptors, created as its children, turn bus calls into
 * window calls. The constructor registers the object, then the name, then sends the first state;
 * after that refresh() announces only what differs from the last announcement. Transport commands
 * act at once or are dropped, while raising, quitting and opening a file are left to the window to
 * carry out when it can.
 */
#include "app/qt/media_player.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QSlider>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/main_commands.h"
#include "app/play_list.h"
#include "app/qt/main_window.h"
#include "app/status_display.h"
#include "platform/messages.h"

namespace {

// A connection of our own, not the process's shared one: it is made with the bus
// address of the moment, and ends with the window.
const QString CONNECTION_NAME = QStringLiteral("orvastel-media-player");
const QString PLAYER_INTERFACE = QStringLiteral("org.mpris.MediaPlayer2.Player");
// The path MPRIS reserves for "no current track"; clients compare against it.
const QString NO_TRACK = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");
constexpr qlonglong MICROSECONDS = 1000000;

}  // namespace

namespace {

// The bus named by DBUS_SESSION_BUS_ADDRESS as it is now (the bus library reads the
// variable once per process); without it, the desktop's own way to find one.
QDBusConnection session_bus()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return QDBusConnection::connectToBus(address, CONNECTION_NAME);
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION_NAME);
}

}  // namespace

MediaPlayerService::MediaPlayerService(MainWindow* window) : QObject(window), window_(window), bus_(session_bus())
{
    if (!bus_.isConnected())
        return;   // no session bus: the program runs without the desktop's controls
    // The adaptors are children of this object, which deletes them. They must exist before
    // registerObject, whose default options export the object's adaptors.
    new MediaRootAdaptor(this);
    new MediaPlayerAdaptor(this);
    if (!bus_.registerObject(QString::fromLatin1(MPRIS_PATH), this))
        return;
    // The name comes after the object, so a client that sees the name appear finds the object
    // already there. If the name is refused, the object is withdrawn again and registered_ stays
    // false.
    if (!bus_.registerService(QString::fromLatin1(MPRIS_SERVICE))) {
        message_line("Media controls: the name %s is taken on the session bus", MPRIS_SERVICE);
        bus_.unregisterObject(QString::fromLatin1(MPRIS_PATH));
        return;
    }
    registered_ = true;
    // registered_ must be set first, or refresh() would return at once. With last_sent_ still
    // empty, this first call announces all three properties.
    refresh();
}

MediaPlayerService::~MediaPlayerService()
{
    // A failed registration has left neither name nor object behind, but the named connection was
    // opened in any case and is closed either way.
    if (registered_) {
        bus_.unregisterService(QString::fromLatin1(MPRIS_SERVICE));
        bus_.unregisterObject(QString::fromLatin1(MPRIS_PATH));
    }
    QDBusConnection::disconnectFromBus(CONNECTION_NAME);
}

QString MediaPlayerService::playback_status() const
{
    // Pause counts only within a song being played, so a stopped player reports Stopped whatever
    // the pause state says.
    if (!song_playing())
        return QStringLiteral("Stopped");
    return song_paused() ? QStringLiteral("Paused") : QStringLiteral("Playing");
}

QVariantMap MediaPlayerService::metadata() const
{
    QVariantMap map;
    const int32_t count = player.play_count, index = player.play_index;
    // The index is checked against the count and against the list's real size before the list is
    // read. Outside either one, the map holds just the NoTrack id.
    if (count == 0 || index < 0 || index >= count || static_cast<size_t>(index) >= player.play_list.size()) {
        map.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(NO_TRACK)));
        return map;
    }
    const std::string& entry = player.play_list[index];
    // "/music/a.mid" gives the title "a.mid"; an entry without a slash is its own title.
    const size_t slash = entry.rfind('/');
    const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    map.insert(QStringLiteral("mpris:trackid"),
               QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/orvastel/track/%1").arg(index))));
    map.insert(QStringLiteral("xesam:title"), QFile::decodeName(QByteArray::fromStdString(name)));
    map.insert(QStringLiteral("xesam:url"), QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(entry))).toString());
    // The length is known once the song has been read.
    const qlonglong seconds = 60 * player.total_minutes + player.total_seconds;
    if (song_playing() && seconds > 0)
        map.insert(QStringLiteral("mpris:length"), seconds * MICROSECONDS);
    return map;
}

// The slider's 0 to 100 becomes the bus's 0.0 to 1.0: 70 gives 0.7.
double MediaPlayerService::volume() const { return window_->volume_slider()->value() / 100.0; }

qlonglong MediaPlayerService::position() const
{
    if (!song_playing())
        return 0;
    // 2 minutes 5 seconds is 125 seconds, sent as 125000000 microseconds.
    return (60 * player.elapsed_minutes + player.elapsed_seconds) * MICROSECONDS;
}

bool MediaPlayerService::can_act() const { return can_take_drop(); }

void MediaPlayerService::refresh()
{
    if (!registered_)
        return;
    // Position changes are not announced: listeners ask for it.
    const QVariantMap now = {
        {QStringLiteral("PlaybackStatus"), playback_status()},
        {QStringLiteral("Metadata"), metadata()},
        {QStringLiteral("Volume"), volume()},
    };
    QVariantMap changed;
    // A key not sent before yields an invalid QVariant, which differs from the new value and so
    // counts as changed.
    for (auto it = now.begin(); it != now.end(); ++it)
        if (last_sent_.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    last_sent_ = now;
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(MPRIS_PATH),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The signal's three arguments are the interface, the changed values and the names of
    // properties invalidated without a value. The last is empty, since each change carries its
    // value.
    signal << PLAYER_INTERFACE << changed << QStringList();
    bus_.send(signal);
}

MediaRootAdaptor::MediaRootAdaptor(MediaPlayerService* service) : QDBusAbstractAdaptor(service), service_(service) {}

void MediaRootAdaptor::Raise() { service_->window()->hand_over({}); }

// As a stop signal ends the program: once the window can take it, boxes and dialogs
// in the way closed as if cancelled.
void MediaRootAdaptor::Quit() { service_->window()->exit_on_signal(); }

MediaPlayerAdaptor::MediaPlayerAdaptor(MediaPlayerService* service) : QDBusAbstractAdaptor(service), service_(service)
{
}

void MediaPlayerAdaptor::set_volume(double volume)
{
    // NaN has to be refused here, as clamp would pass it through and lround has no defined result
    // for it.
    if (!service_->can_act() || !std::isfinite(volume))
        return;
    // Rounding keeps the slider step exact: 0.29 * 100 is slightly below 29 in binary and a plain
    // cast would give 28. Out-of-range requests are clamped, so 1.5 sets 100. The slider moves
    // before change_volume(), which is given no value of its own.
    service_->window()->volume_slider()->setValue(static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * 100)));
    change_volume();
    service_->refresh();
}

void MediaPlayerAdaptor::Next()
{
    // A command that arrives while the window cannot act is dropped, not kept for later; the other
    // transport methods do the same.
    if (service_->can_act())
        service_->window()->media(MEDIA_NEXT);
}

void MediaPlayerAdaptor::Previous()
{
    if (service_->can_act())
        service_->window()->media(MEDIA_PREVIOUS);
}

void MediaPlayerAdaptor::Pause()
{
    if (service_->can_act())
        service_->window()->media(MEDIA_PAUSE);
}

void MediaPlayerAdaptor::PlayPause()
{
    if (service_->can_act())
        service_->window()->media(MEDIA_PLAY_PAUSE);
}

void MediaPlayerAdaptor::Stop()
{
    if (service_->can_act())
        service_->window()->media(MEDIA_STOP);
}

void MediaPlayerAdaptor::Play()
{
    if (service_->can_act())
        service_->window()->media(MEDIA_PLAY);
}

// MPRIS defines both seek methods, so they are present, but they do nothing, in line with CanSeek
// answering false.
void MediaPlayerAdaptor::Seek(qlonglong) {}

void MediaPlayerAdaptor::SetPosition(const QDBusObjectPath&, qlonglong) {}

// A file is taken as a drop, at the first moment one would be.
void MediaPlayerAdaptor::OpenUri(const QString& uri)
{
    const QUrl url(uri);
    if (!url.isLocalFile()) {
        message_line("Media controls: only local files can be played (%s)", uri.toUtf8().constData());
        return;
    }
    service_->window()->hand_over({QFile::encodeName(url.toLocalFile()).toStdString()});
}
