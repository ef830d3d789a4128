// The desktop's media controls (the panel's player, headset buttons, media keys the
// desktop takes for itself) reach the program through MPRIS on the session bus: the
// bus name org.mpris.MediaPlayer2.orvastel, the object /org/mpris/MediaPlayer2 with
// the interfaces org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player. Without a
// session bus nothing is registered and the program runs as before.
#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class MainWindow;

inline constexpr const char* MPRIS_SERVICE = "org.mpris.MediaPlayer2.orvastel";
inline constexpr const char* MPRIS_PATH = "/org/mpris/MediaPlayer2";

class MediaPlayerService : public QObject {
    Q_OBJECT

public:
    // Registers on the session bus when there is one (named by DBUS_SESSION_BUS_ADDRESS,
    // or the desktop's own).
    explicit MediaPlayerService(MainWindow* window);
    ~MediaPlayerService() override;
    bool registered() const { return registered_; }
    // Tells the bus's listeners which of the player's properties changed since the last
    // call; the window calls it whenever what it shows changes.
    void refresh();

    MainWindow* window() const { return window_; }
    QString playback_status() const;
    QVariantMap metadata() const;
    double volume() const;
    qlonglong position() const;
    // The methods act only when the window could take a drop (no modal box or dialog is
    // up, no operation of the window waits): a stop from inside a box the play thread
    // waits for would never end.
    bool can_act() const;

private:
    MainWindow* window_;
    QDBusConnection bus_;
    bool registered_ = false;
    QVariantMap last_sent_;
};

// org.mpris.MediaPlayer2: the program itself.
class MediaRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ can_quit)
    Q_PROPERTY(bool CanRaise READ can_raise)
    Q_PROPERTY(bool HasTrackList READ has_track_list)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktop_entry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supported_uri_schemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supported_mime_types)

public:
    explicit MediaRootAdaptor(MediaPlayerService* service);
    bool can_quit() const { return true; }
    bool can_raise() const { return true; }
    bool has_track_list() const { return false; }
    QString identity() const { return QStringLiteral("Orvastel"); }
    QString desktop_entry() const { return QStringLiteral("orvastel"); }
    QStringList supported_uri_schemes() const { return {QStringLiteral("file")}; }
    QStringList supported_mime_types() const { return {QStringLiteral("audio/midi"), QStringLiteral("audio/x-midi")}; }

public Q_SLOTS:
    void Raise();
    void Quit();

private:
    MediaPlayerService* service_;
};

// org.mpris.MediaPlayer2.Player: the play list's current entry and the toolbar's commands.
class MediaPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playback_status)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Rate READ rate WRITE set_rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(double Volume READ volume WRITE set_volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ can_control)
    Q_PROPERTY(bool CanGoPrevious READ can_control)
    Q_PROPERTY(bool CanPlay READ can_control)
    Q_PROPERTY(bool CanPause READ can_control)
    Q_PROPERTY(bool CanSeek READ can_seek)
    Q_PROPERTY(bool CanControl READ can_control)

public:
    explicit MediaPlayerAdaptor(MediaPlayerService* service);
    QString playback_status() const { return service_->playback_status(); }
    QVariantMap metadata() const { return service_->metadata(); }
    double rate() const { return 1.0; }
    void set_rate(double) {}   // one rate only
    double volume() const { return service_->volume(); }
    void set_volume(double volume);
    qlonglong position() const { return service_->position(); }
    bool can_control() const { return true; }
    bool can_seek() const { return false; }   // the song moves only in held three-second skips

public Q_SLOTS:
    void Next();
    void Previous();
    void Pause();
    void PlayPause();
    void Stop();
    void Play();
    void Seek(qlonglong offset);
    void SetPosition(const QDBusObjectPath& track, qlonglong position);
    void OpenUri(const QString& uri);

Q_SIGNALS:
    void Seeked(qlonglong position);

private:
    MediaPlayerService* service_;
};
