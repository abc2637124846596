#pragma once
// One running instance per user: the first start listens on a local socket
// in $XDG_RUNTIME_DIR named after the application identifier; a later start
// sends its argument list and working folder there and ends with exit code 0.
//
// - Who is first is decided by an exclusive lock (flock) on a lock file next
//   to the socket, held for the first instance's whole life. The kernel drops
//   it when a process dies, so a socket file left by a crash is simply
//   replaced by the next first start.
// - The socket file has mode 0600, and both ends check with SO_PEERCRED that
//   the other side runs as the same user before a message is trusted.
// - One message per connection: a 4-byte big-endian length, then the JSON
//   text {"argv": [texts], "cwd": text}; the first instance answers one byte
//   once it has taken the message, then the callback runs.
// - A message is at most 1 MiB, must begin within 2 s and be complete within
//   5 s; at most 16 connections are unfinished at one time, and a further
//   one closes the oldest of them unanswered, so no peer can make the first
//   instance buffer more, nor keep a second start out by holding them all.
// - A second start that gets no answer tries once more before it gives up.
// - Without $XDG_RUNTIME_DIR the socket lives in a folder of this user's
//   cache folder ($XDG_CACHE_HOME or ~/.cache, then <identifier>/).
// - Threads: create, and the callback, on the main thread (the event loop's).

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

class QLocalServer;
class QLocalSocket;

namespace quillane::framework::qt {

using SecondStartCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// The socket's path for the identifier: $XDG_RUNTIME_DIR/<identifier>.sock,
// or <cache folder>/<identifier>/<identifier>.sock when the variable is unset;
// either folder must be this user's and closed to others (mode 0700).
Result<std::string> single_instance_socket_path(const std::string& identifier);

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role { first, forwarded };

    // Becomes the first instance (listening; the callback runs for every later
    // start) or forwards argv and cwd to the running one. `forwarded` means
    // the caller should end the process with code 0. An error: neither worked
    // (an unwritable runtime folder, a running instance that does not answer
    // within the deadline).
    static Result<std::unique_ptr<SingleInstance>> start(const std::string& identifier, std::vector<std::string> argv,
                                                         std::string cwd, SecondStartCallback callback, Role* role);
    ~SingleInstance() override;

    const QString& socket_path() const { return path_; }

private:
    SingleInstance(QString path, int lock_fd, SecondStartCallback callback);
    Status listen();
    void accept_connections();
    void read_message(QLocalSocket* socket);
    void forget(QLocalSocket* socket);

    QString path_;
    int lock_fd_ = -1;
    SecondStartCallback callback_;
    QLocalServer* server_ = nullptr;
    // Connections accepted whose message has not been taken, oldest first.
    std::deque<QPointer<QLocalSocket>> unfinished_;
};

// Sends argv and cwd to the instance listening at path; for tests too.
Status forward_to_running_instance(const QString& path, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace quillane::framework::qt
