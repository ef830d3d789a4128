#include "app/qt/single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr int CONNECT_MS = 500;
// Far more than any list of names a start is given: a request past it is not kept.
constexpr qsizetype REQUEST_MAX = qsizetype{1} << 24;

struct Request {
    QByteArray bytes;
    bool too_long = false;
};

void take_bytes(QLocalSocket& socket, Request& request)
{
    const QByteArray more = socket.readAll();
    if (request.too_long)
        return;
    if (request.bytes.size() + more.size() > REQUEST_MAX) {
        request.too_long = true;
        request.bytes.clear();
        return;
    }
    request.bytes += more;
}

}  // namespace

QString instance_name() { return QStringLiteral("orvastel-%1").arg(::getuid()); }

QByteArray request_bytes(const std::vector<std::string>& files)
{
    QByteArray bytes;
    for (const std::string& file : files) {
        bytes.append(file.data(), static_cast<qsizetype>(file.size()));
        bytes.append('\0');
    }
    bytes.append('\0');
    return bytes;
}

std::optional<std::vector<std::string>> request_files(const QByteArray& bytes)
{
    // A file name holds no zero byte: each zero ends a name, an empty one the request.
    std::vector<std::string> files;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\0', start);
        if (end < 0)
            return std::nullopt;
        if (end == start)
            return end + 1 == bytes.size() ? std::optional(files) : std::nullopt;
        files.emplace_back(bytes.constData() + start, static_cast<size_t>(end - start));
        start = end + 1;
    }
    return std::nullopt;
}

bool hand_to_running_instance(const std::vector<std::string>& files)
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
            auto* request = new Request;
            connect(socket, &QLocalSocket::readyRead, socket, [socket, request] { take_bytes(*socket, *request); });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, request] {
                take_bytes(*socket, *request);
                // A start that died half-way still asked to be seen; its names are not played.
                const std::vector<std::string> files =
                    request->too_long ? std::vector<std::string>{}
                                      : request_files(request->bytes).value_or(std::vector<std::string>{});
                delete request;
                socket->deleteLater();
                receiver_(context_, files);
            });
        }
    });
}

bool InstanceServer::listening() const { return server_->isListening(); }
