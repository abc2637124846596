#include "framework/qt/single_instance.hpp"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"

namespace quillane::framework::qt {
namespace {

constexpr int connect_deadline_ms = 3000;  // a first instance still starting gets this long to listen
constexpr int reply_deadline_ms = 3000;
constexpr int read_deadline_ms = 5000;
// A second start writes its message as soon as it is connected: a connection
// that has sent nothing this long is not one.
constexpr int first_byte_deadline_ms = 2000;
constexpr quint32 max_message_bytes = 1024 * 1024;
// Unfinished connections at one time, so a peer that opens many and never
// finishes holds at most this many buffers. A further one closes the oldest
// unfinished one: a peer that keeps the table full cannot keep a second start
// out, as that start's message comes at once and is taken before it is the
// oldest.
constexpr int max_pending_connections = 16;
// A second start that was turned away tries once more after this pause.
constexpr int forward_retry_pause_ms = 200;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool peer_is_this_user(qintptr fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

// A folder of this user only, so nobody else can put a socket in our place.
Status check_private_folder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("cannot use " + folder));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return fail(folder + " is not a private folder of this user");
    return {};
}

// The folder for the socket when there is no runtime folder: one of this
// user's own under the cache folder, made private if it is new. A fixed name
// in a shared folder such as /tmp could be taken first by another user.
Result<std::string> fallback_folder(const std::string& identifier) {
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        cache = std::string(home) + "/.cache";
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        cache = std::string(pw->pw_dir) + "/.cache";
    } else {
        return fail("no runtime folder and no home folder for the single-instance socket");
    }
    // Each missing level is made for this user alone.
    for (std::size_t slash = cache.find('/', 1);; slash = cache.find('/', slash + 1)) {
        const std::string level = cache.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + level));
        if (slash == std::string::npos) break;
    }
    const std::string folder = cache + "/" + identifier;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + folder));
    return folder;
}

QByteArray frame(const std::vector<std::string>& argv, const std::string& cwd) {
    json::Value message = json::Value::object();
    message["argv"] = argv;
    message["cwd"] = cwd;
    // Arguments are bytes; the program's writer replaces invalid UTF-8.
    const std::string text = json::dump(message);
    QByteArray out(4, '\0');
    const auto n = static_cast<quint32>(text.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

Result<std::string> single_instance_socket_path(const std::string& identifier) {
    std::string folder;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        folder = runtime;
    } else {
        auto fallback = fallback_folder(identifier);
        if (!fallback) return fail(fallback.error());
        folder = *std::move(fallback);
    }
    if (auto ok = check_private_folder(folder); !ok) return fail(ok.error());
    return folder + "/" + identifier + ".sock";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(const std::string& identifier,
                                                              std::vector<std::string> argv, std::string cwd,
                                                              SecondStartCallback callback, Role* role) {
    auto path = single_instance_socket_path(identifier);
    if (!path) return fail(path.error());
    const std::string lock_path = *path + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno_text("cannot open " + lock_path));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::unique_ptr<SingleInstance> instance(
            new SingleInstance(QString::fromStdString(*path), fd, std::move(callback)));
        if (auto ok = instance->listen(); !ok) return fail(ok.error());
        if (role) *role = Role::first;
        return instance;
    }
    const int lock_error = errno;
    ::close(fd);
    if (lock_error != EWOULDBLOCK) return fail("cannot lock " + lock_path + ": " + std::strerror(lock_error));
    if (auto sent = forward_to_running_instance(QString::fromStdString(*path), argv, cwd); !sent)
        return fail(sent.error());
    if (role) *role = Role::forwarded;
    return std::unique_ptr<SingleInstance>();
}

SingleInstance::SingleInstance(QString path, int lock_fd, SecondStartCallback callback)
    : path_(std::move(path)), lock_fd_(lock_fd), callback_(std::move(callback)) {}

SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();  // removes the socket file
        delete server_;    // and its connections, while the count they keep still exists
        server_ = nullptr;
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status SingleInstance::listen() {
    // We hold the lock, so a socket file here is one a crashed instance left.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_))
        return fail("cannot listen on " + path_.toStdString() + ": " + server_->errorString().toStdString());
    const QByteArray native = path_.toLocal8Bit();
    if (::chmod(native.constData(), 0600) != 0) return fail(errno_text("cannot restrict " + path_.toStdString()));
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
    return {};
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peer_is_this_user(socket->socketDescriptor())) {
            log::lib().warn("single instance: refused a connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (static_cast<int>(unfinished_.size()) >= max_pending_connections) {
            log::lib().debug("single instance: {} connections are unfinished; closing the oldest", unfinished_.size());
            QPointer<QLocalSocket> oldest = unfinished_.front();
            unfinished_.pop_front();
            if (oldest) oldest->abort();
        }
        unfinished_.push_back(socket);
        // Counted until it is taken, ends or goes, whichever comes first.
        const auto release = [this, socket] { forget(socket); };
        connect(socket, &QLocalSocket::disconnected, this, release);
        connect(socket, &QObject::destroyed, this, release);
        // A whole message and no more is kept for a connection.
        socket->setReadBufferSize(4 + max_message_bytes);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_message(socket); });
        // A peer that never finishes its message is dropped, and one that
        // does not even begin it sooner.
        QTimer::singleShot(read_deadline_ms, socket, [socket] { socket->abort(); });
        QTimer::singleShot(first_byte_deadline_ms, socket, [socket] {
            // Bytes that came while the loop was busy count: look before closing.
            if (socket->property("begun").toBool() || socket->bytesAvailable() > 0 || socket->waitForReadyRead(0))
                return;
            socket->abort();
        });
        read_message(socket);
    }
}

void SingleInstance::forget(QLocalSocket* socket) {
    std::erase_if(unfinished_, [socket](const QPointer<QLocalSocket>& s) { return !s || s.data() == socket; });
}

void SingleInstance::read_message(QLocalSocket* socket) {
    if (socket->bytesAvailable() > 0) socket->setProperty("begun", true);
    if (socket->property("done").toBool() || socket->bytesAvailable() < 4) return;
    const QByteArray head = socket->peek(4);
    const quint32 size = (quint32(quint8(head[0])) << 24) | (quint32(quint8(head[1])) << 16) |
                         (quint32(quint8(head[2])) << 8) | quint32(quint8(head[3]));
    if (size > max_message_bytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(4 + size)) return;
    socket->read(4);
    const QByteArray body = socket->read(size);
    socket->setProperty("done", true);
    forget(socket);

    auto message = json::parse_text(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    std::vector<std::string> argv;
    std::string cwd;
    bool valid = message.ok() && message->is_object();
    if (valid) {
        const auto a = message->find("argv");
        const auto c = message->find("cwd");
        valid = a != message->end() && a->is_array() && c != message->end() && c->is_string();
        if (valid) {
            for (const auto& arg : *a) {
                if (!arg.is_string()) {
                    valid = false;
                    break;
                }
                argv.push_back(arg.get<std::string>());
            }
            cwd = c->get<std::string>();
        }
    }
    if (!valid) {
        log::lib().warn("single instance: ignored a malformed message");
        socket->abort();
        return;
    }
    socket->write("\x01", 1);
    socket->flush();
    socket->disconnectFromServer();
    if (callback_) {
        try {
            callback_(std::move(argv), std::move(cwd));
        } catch (const std::exception& e) {
            log::lib().error("second-start callback failed: {}", e.what());
        }
    }
}

namespace {

Status forward_once(const QString& path, const std::vector<std::string>& argv, const std::string& cwd) {
    QLocalSocket socket;
    QDeadlineTimer deadline(connect_deadline_ms);
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) break;
        // The first instance holds the lock but may not listen yet.
        if (deadline.hasExpired())
            return fail("the running instance does not answer: " + socket.errorString().toStdString());
        QThread::msleep(20);
    }
    if (!peer_is_this_user(socket.socketDescriptor())) return fail("the running instance belongs to another user");
    socket.write(frame(argv, cwd));
    QDeadlineTimer reply(reply_deadline_ms);
    while (socket.bytesToWrite() > 0 && !reply.hasExpired())
        socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(reply.remainingTime(), 1)));
    while (socket.bytesAvailable() < 1 && !reply.hasExpired() && socket.state() == QLocalSocket::ConnectedState)
        socket.waitForReadyRead(static_cast<int>(std::max<qint64>(reply.remainingTime(), 1)));
    if (socket.bytesAvailable() < 1) return fail("the running instance did not take the arguments");
    return {};
}

}  // namespace

Status forward_to_running_instance(const QString& path, const std::vector<std::string>& argv, const std::string& cwd) {
    Status sent = forward_once(path, argv, cwd);
    if (sent) return sent;
    // Turned away (the instance was busy with other connections, or is
    // going): once more before the start gives up.
    log::lib().debug("single instance: {}; trying once more", sent.error());
    QThread::msleep(forward_retry_pause_ms);
    return forward_once(path, argv, cwd);
}

}  // namespace quillane::framework::qt
