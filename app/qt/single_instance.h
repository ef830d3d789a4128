// One program per user: a second start hands its file names (possibly none) to the
// first through a local socket and ends.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <vector>

class QLocalServer;

// "orvastel-" and the user id.
QString instance_name();

// One request: each name (its bytes as the file system has them) followed by a zero
// byte, then one more zero byte, so that any name survives, newlines included.
QByteArray request_bytes(const std::vector<std::string>& files);
// The names of a whole request; none for one cut short.
std::optional<std::vector<std::string>> request_files(const QByteArray& bytes);

// True when a running instance took the request (the caller then exits 0).
bool hand_to_running_instance(const std::vector<std::string>& files);

// Listens for later starts; each request goes to the receiver, which raises the
// window and hands the names (if any) on.
class InstanceServer : public QObject {
public:
    using Receiver = void (*)(void* context, const std::vector<std::string>& files);
    InstanceServer(Receiver receiver, void* context);
    bool listening() const;

private:
    QLocalServer* server_;
    Receiver receiver_;
    void* context_;
};
