// One program per user: a second start hands its file names (possibly none) to the
// first through a local socket and ends.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

// "orvastel-" and the user id.
QString instance_name();

// True when a running instance took the request (the caller then exits 0).
bool hand_to_running_instance(const QStringList& files);

// Listens for later starts; each request raises the window and, with names, plays them.
class InstanceServer : public QObject {
public:
    using Receiver = void (*)(void* context, const QStringList& files);
    InstanceServer(Receiver receiver, void* context);
    bool listening() const;

private:
    QLocalServer* server_;
    Receiver receiver_;
    void* context_;
};
