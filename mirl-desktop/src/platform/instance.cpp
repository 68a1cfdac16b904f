#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/utf8.hpp"
#include "service/core.hpp"

namespace mirl_desktop::platform::instance {

namespace fs = std::filesystem;

namespace {

// In the data folder, beside the users' databases.
constexpr char lock_name[] = "mirl.lock";
constexpr char request[] = "show\n";
constexpr char answer[] = "shown\n";
// How long a caller may take to say what it wants.
constexpr std::chrono::seconds caller_limit{2};

// A folder of this user that nobody else may enter, and no link.
bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The caller's user, from the kernel.
bool same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::optional<fs::path> private_runtime_dir() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        if (is_private_dir(run)) {
            return fs::path(run);
        }
    }
    // Qt names no temporary folder when $TMPDIR is not there; a folder of
    // that name would then be made wherever the program was started.
    const fs::path temp(utf8(QDir::tempPath()));
    if (!temp.is_absolute()) {
        return std::nullopt;
    }
    const fs::path own = temp / ("mirl-" + std::to_string(::geteuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    if (!is_private_dir(own)) {
        return std::nullopt;
    }
    return own;
}

Place place_of(const fs::path& data_dir, const std::optional<fs::path>& runtime_dir) {
    Place place{data_dir, data_dir / lock_name, std::nullopt};
    if (!runtime_dir) {
        return place;
    }
    std::error_code ec;
    fs::path full = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) {
        full = data_dir.lexically_normal();
    }
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(full.string()),
                                                       QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(16);
    place.socket = *runtime_dir / ("mirl-" + digest.toStdString() + ".sock");
    return place;
}

Seat::~Seat() {
    for (const int fd : {folder_fd_, file_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

SeatState seat_state(LockTry folder, LockTry file) {
    if (folder == LockTry::Busy || file == LockTry::Busy) {
        return SeatState::Taken;
    }
    if (folder == LockTry::Held || file == LockTry::Held) {
        return SeatState::Mine;
    }
    return SeatState::Unguarded;
}

namespace {

// Takes the lock on `fd` without waiting; closes it unless taken.
LockTry lock(Fd& fd, const Flock& flock) {
    const int got = flock ? flock(fd.fd, LOCK_EX | LOCK_NB) : ::flock(fd.fd, LOCK_EX | LOCK_NB);
    if (got == 0) {
        return LockTry::Held;
    }
    const int err = errno;
    ::close(std::exchange(fd.fd, -1));
    // Any other failure (ENOLCK, EOPNOTSUPP, EINVAL, or EBADF where a network
    // file system locks only what is open for writing) means that flock does
    // not work there.
    return err == EWOULDBLOCK ? LockTry::Busy : LockTry::Unsupported;
}

// The data folder itself: nothing put in it can take its place.
LockTry lock_folder(const fs::path& folder, const Flock& flock, Fd& fd) {
    fd.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd.fd < 0) {
        return LockTry::Unusable;
    }
    if (auto ok = mirl_core::service::check_data_folder(fd.fd); !ok) {
        std::fprintf(stderr, "mirl: the data folder isn't locked: %s\n", ok.error().c_str());
        ::close(std::exchange(fd.fd, -1));
        return LockTry::Unusable;
    }
    // Whoever may open the folder may hold its lock: it becomes the user's
    // alone, as the store's files are (where it can't be changed, it stays).
    // A folder shared with a group on purpose loses that: the user hears of
    // it, with both modes, rather than finding it out from the group.
    struct stat st {};
    if (::fstat(fd.fd, &st) == 0 && (st.st_mode & 077) != 0) {
        const mode_t was = st.st_mode & 07777;
        const mode_t now = st.st_mode & 07700;
        if (::fchmod(fd.fd, now) == 0) {
            std::fprintf(stderr,
                         "mirl: the data folder %s was mode 0%o and is now 0%o: only its owner "
                         "may use it, so that nobody else can hold its lock\n",
                         folder.c_str(), static_cast<unsigned>(was), static_cast<unsigned>(now));
        }
    }
    return lock(fd, flock);
}

// mirl.lock, made for the user alone. Non-blocking, so that a pipe in its
// place cannot stall the start; close-on-exec, so that a browser this Mirl
// starts does not keep the lock after it quits.
LockTry lock_file(const fs::path& path, const Flock& flock, Fd& fd) {
    constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    fd.fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, S_IRUSR | S_IWUSR);
    if (fd.fd < 0 && (errno == EACCES || errno == EROFS)) {
        // A read-only folder: a lock file already there still locks.
        fd.fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd.fd < 0) {
        return LockTry::Unusable;  // ELOOP for a link, EISDIR for a folder
    }
    if (auto ok = mirl_core::service::check_data_file(fd.fd, "lock file"); !ok) {
        std::fprintf(stderr, "mirl: %s isn't used: %s\n", path.c_str(), ok.error().c_str());
        ::close(std::exchange(fd.fd, -1));
        return LockTry::Unusable;
    }
    return lock(fd, flock);
}

}  // namespace

SeatResult take_seat(const Place& place, const Flock& flock) {
    SeatResult result;
    Fd folder;
    result.folder = lock_folder(place.folder, flock, folder);
    Fd file;
    if (result.folder != LockTry::Busy) {
        result.file = lock_file(place.lock, flock, file);
    }
    result.state = seat_state(result.folder, result.file);
    if (result.state == SeatState::Mine) {
        result.seat =
            std::make_unique<Seat>(std::exchange(folder.fd, -1), std::exchange(file.fd, -1));
    }
    return result;
}

bool ask_to_show(const fs::path& socket, std::chrono::milliseconds limit) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    for (;;) {
        Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (s.fd < 0) {
            return false;
        }
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Not listening yet (the other Mirl is starting): again, shortly.
            if ((errno == ENOENT || errno == ECONNREFUSED) && left().count() > 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return false;
        }
        // Only a Mirl of this user is asked.
        if (!same_user(s.fd)) {
            return false;
        }
        if (::send(s.fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof request - 1)) {
            return false;
        }
        std::string got;
        char buf[16];
        while (got.size() < sizeof answer - 1) {
            pollfd p{s.fd, POLLIN, 0};
            const auto wait = left().count();
            if (wait <= 0 || ::poll(&p, 1, static_cast<int>(wait)) <= 0) {
                return false;
            }
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return false;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.starts_with(answer);
    }
}

Listener::Listener(const fs::path& socket, std::function<void()> show, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), show_(std::move(show)) {
    const QString name = qstr(socket.string());
    // Only the seat's holder gets here: a socket left there is a crashed
    // Mirl's.
    QLocalServer::removeServer(name);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        std::fprintf(stderr, "mirl: a second start can't find this window: %s\n",
                     server_->errorString().toLocal8Bit().constData());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &Listener::on_connection);
}

Listener::~Listener() {
    server_->close();
}

bool Listener::listening() const {
    return server_->isListening();
}

void Listener::on_connection() {
    while (QLocalSocket* caller = server_->nextPendingConnection()) {
        connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
        if (!same_user(static_cast<int>(caller->socketDescriptor()))) {
            caller->abort();
            continue;
        }
        QTimer::singleShot(caller_limit, caller, [caller] { caller->abort(); });
        connect(caller, &QLocalSocket::readyRead, this, [this, caller] {
            if (caller->bytesAvailable() < qint64(sizeof request - 1)) {
                return;
            }
            const QByteArray said = caller->read(sizeof request - 1);
            if (said != QByteArrayView(request, sizeof request - 1)) {
                caller->abort();
                return;
            }
            QPointer<QLocalSocket> alive(caller);
            if (show_) {
                show_();
            }
            if (alive) {
                caller->write(answer, sizeof answer - 1);
                caller->disconnectFromServer();
            }
        });
    }
}

}  // namespace mirl_desktop::platform::instance
