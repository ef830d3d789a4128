#include "app/qt/single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr int CONNECT_MS = 500;

// One request: the file names, one per line, then the end of the stream.
QByteArray request_bytes(const QStringList& files)
{
    QByteArray bytes;
    for (const QString& file : files)
        bytes += file.toUtf8() + '\n';
    return bytes;
}

}  // namespace

QString instance_name() { return QStringLiteral("orvastel-%1").arg(::getuid()); }

bool hand_to_running_instance(const QStringList& files)
{
    QLocalSocket socket;
    socket.connectToServer(instance_name());
    if (!socket.waitForConnected(CONNECT_MS))
        return false;
    socket.write(request_bytes(files));
    socket.waitForBytesWritten(CONNECT_MS);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(CONNECT_MS);
    return true;
}

InstanceServer::InstanceServer(Receiver receiver, void* context)
    : server_(new QLocalServer(this)), receiver_(receiver), context_(context)
{
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a crashed instance would refuse the name.
    QLocalServer::removeServer(instance_name());
    server_->listen(instance_name());
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto* buffer = new QByteArray;
            connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] { *buffer += socket->readAll(); });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                QStringList files;
                for (const QByteArray& line : buffer->split('\n'))
                    if (!line.isEmpty())
                        files.push_back(QString::fromUtf8(line));
                delete buffer;
                socket->deleteLater();
                receiver_(context_, files);
            });
        }
    });
}

bool InstanceServer::listening() const { return server_->isListening(); }
