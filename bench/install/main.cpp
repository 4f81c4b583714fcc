// Install throughput over the network: a first install of a generated build from nginx on
// 127.0.0.1 (MB/s of installed content) next to the practical limit measured in the same run
// (parallel plain HTTP/1.1 clients fetching the same chunks, decompressing, hashing and writing
// them); an update that changes 10 % of the files, whose fetched bytes must be exactly the
// compressed size of the chunks not found locally; and the peak resident memory of the install
// at two build sizes; beside it the same-durability references (plain clients building the files
// with one sync per file, one sync for the batch, none), casync over HTTP when it is installed,
// and the longest stall of the thread that owns the job. Each install runs in a child process of
// its own so that its memory is its own. nginx is started and stopped here.

#include "bench/common/benchkit.h"
#include "delivery/decompress.h"
#include "delivery/digest.h"
#include "delivery/installjob.h"
#include "delivery/libraryfolder.h"
#include "delivery/manifest.h"
#include "devservice/contentbuilder.h"
#include "platform/heap.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaEnum>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::seconds;

// "VmHWM" (peak) or "VmRSS" (now) of this process, in KiB.
qint64 residentKiB(const QByteArray &key = "VmHWM:")
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A line reads like "VmHWM:   123456 kB": without the key and the blanks its first field is
    // the number, 123456. A key that is not found gives -1, as an unreadable file does.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A mixed tree: a few large packs, media, many small files; scale 1 is about 2.2 GiB.
void addTree(ql::dev::ContentBuilder &builder, double scale, quint64 changeSeed)
{
    struct Group
    {
        int count;
        qint64 size;
        const char *folder;
    };
    const Group groups[] = { { 4, 256 << 20, "paks" },
                             { 64, 8 << 20, "media" },
                             { 512, 1 << 20, "textures" },
                             { 2048, 64 << 10, "scripts" },
                             { 2048, 4 << 10, "config" } };
    // Seed and index both run on across the groups, with index equal to seed - 1, so the tenth
    // files are counted over the whole tree and not afresh in each folder.
    quint64 seed = 1;
    int index = 0;
    for (const Group &g : groups) {
        const int count = std::max(1, int(g.count * scale));
        for (int i = 0; i < count; ++i, ++index) {
            // The size follows from `seed` and not from `content`, so a changed file keeps its
            // path and size in the update and differs only in what it is generated from. For seed
            // 1 it is 268435456 - 2654435761 % 33554433 = 264799902 bytes.
            const qint64 size = g.size - qint64((seed * 2654435761u) % quint64(g.size / 8 + 1));
            // Every tenth file changes in the second build.
            const quint64 content = changeSeed && index % 10 == 0 ? seed + changeSeed : seed;
            // With a changeSeed of 1000000, index 10 is generated from 1000011 instead of 11, well
            // clear of the seeds 1 to 4676 that a tree at scale 1 uses.
            builder.addGeneratedFile(
                QStringLiteral("%1/%2/file%3.bin").arg(QLatin1String(g.folder)).arg(i % 16).arg(i),
                size, 0.5, content);
            ++seed;
        }
    }
}

// ---- child: one install with the real job ------------------------------------------------------

int runChild(const QString &manifestPath, const QString &oldPath, const QString &base,
             const QString &library, int connections)
{
    // The exit code tells the parent how it went: 2 for a manifest that cannot be read, 1 for a
    // failed job, 0 once the job has finished. Messages go to the standard error, because the
    // parent searches the standard output for the result line.
    auto load = [](const QString &path, ql::Manifest &out) {
        QFile f(path);
        QString error;
        if (!f.open(QIODevice::ReadOnly) || !ql::parseManifest(f.readAll(), out, &error)) {
            std::fprintf(stderr, "cannot read manifest %s: %s\n", qPrintable(path),
                         qPrintable(error));
            return false;
        }
        return true;
    };
    ql::InstallJob::Request request;
    if (!load(manifestPath, request.manifest))
        return 2;
    // Without an old manifest the job is a first install; with one it is an update of what the
    // library folder already holds.
    if (!oldPath.isEmpty()) {
        ql::Manifest old;
        if (!load(oldPath, old))
            return 2;
        request.oldManifest = old;
    }
    ql::InstallRecord record;
    record.appId = request.manifest.appId;
    // The parent relies on this folder name too: it gives "Game" inside the library to casync as
    // the tree to pack.
    record.installDir = QDir(library).filePath(QStringLiteral("Game"));
    request.paths = ql::LibraryFolder(library).installPaths(record);
    request.baseUrls = { base };
    request.downloaderSettings.maxConnections = connections;
    request.checkDiskSpace = true;
    // The request is moved into the job, so nothing below may read it again; totals and state are
    // asked of the job.
    ql::InstallJob job(std::move(request));
    QElapsedTimer clock;
    // Failure until the finished signal says otherwise, so the failed handler only has to print
    // its reason and leave the event loop.
    int code = 1;
    QObject::connect(&job, &ql::InstallJob::finished, &job, [&] {
        code = 0;
        QCoreApplication::quit();
    });
    QObject::connect(&job, &ql::InstallJob::failed, &job, [&](const QString &reason) {
        std::fprintf(stderr, "install failed: %s\n", qPrintable(reason));
        QCoreApplication::quit();
    });
    double downloadEnd = 0;
    // When each state began, for the phases printed on the standard error.
    QList<QPair<int, double>> phases;
    QObject::connect(&job, &ql::InstallJob::stateChanged, &job, [&](ql::InstallJob::State s) {
        // Called while the job runs, so `clock` has to be started before the job is. Only the
        // first entry into Assembling sets the end of the download pass; it stays 0 when that
        // state is never reached.
        phases.append({ int(s), seconds(clock) });
        if (s == ql::InstallJob::Assembling && downloadEnd == 0)
            downloadEnd = seconds(clock);
    });
    // How late a 10 ms timer on the job's thread fires: the longest time the thread that owns
    // the job (the GUI thread in the program) went without an event-loop turn, and in which state.
    QTimer ticker;
    // A coarse timer may shift its timeouts, and that shift would be counted as a stall.
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QElapsedTimer sinceTick;
    double longestStall = 0;
    int stallState = -1;
    int lastState = ql::InstallJob::Idle;
    QObject::connect(&ticker, &QTimer::timeout, &job, [&] {
        // The time since the last tick less the 10 ms that were due: 26 ms between two ticks is a
        // stall of 16 ms.
        const double late = double(sinceTick.nsecsElapsed()) / 1e6 - 10.0;
        if (late > longestStall) {
            // The stall is put down to the state seen at the previous tick, the one the job was in
            // when the silence began. Reading job.state() here would name the state the job has
            // moved on to.
            longestStall = late;
            stallState = lastState;
        }
        lastState = job.state();
        // Restarted as the last step, so that the next interval does not include this handler's
        // own work.
        sinceTick.start();
    });
    // What the manifest and the process itself take before any content moves.
    const qint64 beforeStart = residentKiB("VmRSS:");
    // Both clocks run before the job starts, because the state handler and the ticker read them
    // and start() may already change the state.
    clock.start();
    sinceTick.start();
    ticker.start();
    job.start();
    QCoreApplication::exec();
    const double elapsed = seconds(clock);
    QByteArray phaseLine = "  phases of the job:";
    double committing = 0;
    // A phase lasts until the next one begins, and the last one until the end of the run: starts
    // at 0, 12 and 15 s with 16 s elapsed give 12, 3 and 1 s. Time in Committing is added up over
    // each entry into that state.
    for (qsizetype i = 0; i < phases.size(); ++i) {
        const double end = i + 1 < phases.size() ? phases.at(i + 1).second : elapsed;
        if (phases.at(i).first == ql::InstallJob::Committing)
            committing += end - phases.at(i).second;
        phaseLine += ' ';
        phaseLine += QMetaEnum::fromType<ql::InstallJob::State>().valueToKey(phases.at(i).first);
        phaseLine += ' ' + QByteArray::number(end - phases.at(i).second, 'f', 2) + " s";
    }
    std::fprintf(stderr, "%s\n", phaseLine.constData());
    // runInstall reads these nine values by position, so a change of their order or number has to
    // be made there as well. The state goes out as a number; the parent turns it into a name.
    std::printf("result %.3f %.3f %lld %lld %lld %lld %.2f %d %.3f\n", elapsed, downloadEnd,
                qlonglong(job.writeTotal()), qlonglong(job.downloadTotal()),
                qlonglong(residentKiB()), qlonglong(beforeStart), longestStall, stallState,
                committing);
    return code;
}

// ---- the practical limit: plain clients on raw sockets -----------------------------------------

struct Chunk
{
    // The SHA-256 of the decompressed content in hex; it is both the name under which the chunk is
    // fetched and the value its content is checked against.
    QString hash;
    // Bytes after decompression.
    qint64 size;
    // Bytes as stored and sent; a response of another length is refused.
    qint64 csize;
};

// One keep-alive connection with a receive buffer: heads are read in whole segments, as a plain
// client does, and what follows a head in the same segment is the start of its body.
struct Connection
{
    // Not closed by this struct: the thread that connected it closes it.
    int fd = -1;
    QByteArray buffer;
    qsizetype start = 0; // first unread byte of the buffer

    qsizetype buffered() const { return buffer.size() - start; }

    // Appends one recv() of at most 64 KiB to the buffer. False when the peer has closed or the
    // call failed; the buffer then keeps just its unread bytes.
    bool fill()
    {
        // Consumed bytes are dropped first, so the buffer does not grow with each response on a
        // long-lived connection.
        if (start > 0) {
            buffer.remove(0, start);
            start = 0;
        }
        const qsizetype had = buffer.size();
        buffer.resize(had + 64 * 1024);
        const ssize_t got = ::recv(fd, buffer.data() + had, 64 * 1024, 0);
        // Cut back to what arrived. recv() gives -1 on an error, which must not shorten the part
        // that was there before.
        buffer.resize(had + std::max<ssize_t>(got, 0));
        return got > 0;
    }

    // The head up to and with its blank line; false when the peer closed first.
    bool readHead(QByteArray &head)
    {
        for (;;) {
            // The search starts again at the first unread byte after each fill, because the blank
            // line may be split between two segments.
            const qsizetype end = buffer.indexOf("\r\n\r\n", start);
            if (end >= 0) {
                head = buffer.mid(start, end + 4 - start);
                start = end + 4;
                return true;
            }
            if (!fill())
                return false;
        }
    }

    // Takes what is already buffered and receives the rest straight into `out`, without a copy
    // through the buffer. With 300 bytes buffered and n = 1000, 300 are copied and 700 received.
    // Bytes beyond n stay buffered for the next head. False when the connection ends early, with
    // `out` partly filled.
    bool readExact(char *out, qint64 n)
    {
        const qint64 first = std::min<qint64>(n, buffered());
        std::memcpy(out, buffer.constData() + start, size_t(first));
        start += first;
        out += first;
        n -= first;
        while (n > 0) {
            const ssize_t got = ::recv(fd, out, size_t(n), 0);
            if (got <= 0)
                return false;
            out += got;
            n -= got;
        }
        return true;
    }
};

// Connects one keep-alive socket to 127.0.0.1:port; -1 on failure.
int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Each request is one small send that waits for its answer; without TCP_NODELAY the kernel may
    // hold small segments back, and the delay would count against the clients.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Fetches one chunk's compressed body over a keep-alive connection.
bool fetchChunk(Connection &conn, const QString &hash, qint64 csize, QByteArray &body)
{
    // Chunks lie in folders named by the first two digits of their hash: "ab12..." is fetched as
    // /chunks/ab/ab12... "identity" asks for the stored bytes without a further content encoding.
    const QByteArray request = "GET /chunks/" + hash.left(2).toLatin1() + '/' + hash.toLatin1()
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n";
    // A partly sent request counts as a failure, since the server would go on waiting for its end.
    if (::send(conn.fd, request.constData(), size_t(request.size()), 0) != request.size())
        return false;
    // nginx sends Content-Length for static files.
    QByteArray head;
    if (!conn.readHead(head))
        return false;
    const qsizetype at = head.indexOf("Content-Length: ");
    // "Content-Length: " is 16 characters long, so the number starts at `at` + 16 and ends before
    // the next carriage return. A missing header gives -1, which matches no chunk.
    const qint64 length
        = at < 0 ? -1 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
    // Compared before the body is read, so `body` is only ever sized to the length the caller
    // expects. The content itself is checked by the callers, which compare the hash after
    // decompressing.
    if (length != csize)
        return false;
    body.resize(length);
    return conn.readExact(body.data(), length);
}

// One keep-alive connection per thread; every chunk is fetched, decompressed, hashed and written.
double plainClients(const QList<Chunk> &chunks, quint16 port, int threads, const QString &outDir,
                    qint64 *plainBytes)
{
    // The shared work counter: next++ gives each thread an index no other thread gets, so faster
    // connections simply take more chunks.
    std::atomic<int> next { 0 };
    std::atomic<qint64> produced { 0 };
    std::atomic<bool> ok { true };
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            Connection conn;
            conn.fd = connectLoopback(port);
            if (conn.fd < 0) {
                ok = false;
                return;
            }
            // One file per thread takes its chunks one after another, so this limit leaves out the
            // cost of creating the tree's many files.
            const QString path = QDir(outDir).filePath(QStringLiteral("sink%1").arg(t));
            const int out
                = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QByteArray body;
            QByteArray plain;
            for (int i = next++; i < chunks.size(); i = next++) {
                const Chunk &c = chunks.at(i);
                // A failure stops this thread only. The others go on through the list, and the
                // function still returns -1 at the end.
                if (!fetchChunk(conn, c.hash, c.csize, body)) {
                    ok = false;
                    break;
                }
                // The content has to unpack to exactly the listed size and then match its hash, so
                // the clients do the same checking work per chunk as fileClients does.
                if (!ql::zstdDecompressExact(QByteArrayView(body), c.size, plain)
                    || ql::sha256Hex(QByteArrayView(plain)) != c.hash) {
                    ok = false;
                    break;
                }
                if (::write(out, plain.constData(), size_t(plain.size())) != plain.size()) {
                    ok = false;
                    break;
                }
                produced += plain.size();
            }
            ::fsync(out);
            ::close(out);
            ::close(conn.fd);
        });
    }
    // The clock is read after the join, so the fsync() each thread makes at its end is part of the
    // time.
    for (std::thread &t : pool)
        t.join();
    const double elapsed = seconds(clock);
    *plainBytes = produced;
    return ok ? elapsed : -1;
}

// ---- the same-durability references: plain clients that build the files ------------------------

enum class Sync { PerFile, Batch, None };

// One plain client per connection, each taking whole files (largest first): every chunk of a file
// is fetched, decompressed, checked (SHA-256) and written once into a fresh folder, with one
// fdatasync per file, one syncfs for the whole tree at the end, or none. Seconds, -1 on failure.
double fileClients(const ql::Manifest &manifest, quint16 port, int threads, const QString &outDir,
                   Sync sync)
{
    // Holds indexes into the manifest's files, so that sorting moves no file entries.
    QList<int> order(manifest.files.size());
    std::iota(order.begin(), order.end(), 0);
    // Largest first, so that no thread is left alone with a big file at the end while the others
    // have nothing to do. Files of equal size keep the manifest's order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return manifest.files.at(a).size > manifest.files.at(b).size;
    });
    // Folders are made first, as the job's planner makes none while it fetches.
    QSet<QString> folders;
    // The set makes each parent folder appear once however many files it holds. This happens
    // before the clock starts, so making folders is not timed.
    for (const ql::ManifestFile &f : manifest.files)
        folders.insert(QFileInfo(QDir(outDir).filePath(f.path)).path());
    for (const QString &folder : folders)
        QDir().mkpath(folder);
    std::atomic<int> next { 0 };
    std::atomic<bool> ok { true };
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Connection conn;
            conn.fd = connectLoopback(port);
            if (conn.fd < 0) {
                ok = false;
                return;
            }
            QByteArray body;
            QByteArray plain;
            // `ok` is read here as well, so a failure in one thread makes the others stop after
            // the file they are on.
            for (int i = next++; i < order.size() && ok; i = next++) {
                const ql::ManifestFile &file = manifest.files.at(order.at(i));
                const QByteArray path = QDir(outDir).filePath(file.path).toLocal8Bit();
                const int out = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out < 0) {
                    ok = false;
                    break;
                }
                // A file belongs to one thread from open to close, so its chunks are written in
                // order with plain write() calls and need no offsets.
                for (const ql::ManifestChunk &c : file.chunks) {
                    if (!fetchChunk(conn, c.hash, c.csize, body)
                        || !ql::zstdDecompressExact(QByteArrayView(body), c.size, plain)
                        || ql::sha256Hex(QByteArrayView(plain)) != c.hash
                        || ::write(out, plain.constData(), size_t(plain.size())) != plain.size()) {
                        ok = false;
                        // Leaves the chunk loop only; the file is still closed below, and the
                        // outer loop then ends on `ok`.
                        break;
                    }
                }
                // Done by the thread that wrote the file and before it takes another, so the wait
                // for the disk overlaps with the work of the other threads.
                if (sync == Sync::PerFile && ::fdatasync(out) != 0)
                    ok = false;
                ::close(out);
            }
            ::close(conn.fd);
        });
    }
    for (std::thread &t : pool)
        t.join();
    // Only after the join, when every file has been written and closed. syncfs() takes any open
    // descriptor on the file system, here that of the tree's top folder.
    if (sync == Sync::Batch) {
        const int dir = ::open(outDir.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || ::syncfs(dir) != 0)
            ok = false;
        if (dir >= 0)
            ::close(dir);
    }
    // Read after the batch sync, so that its wait counts as the per-file syncs do.
    const double elapsed = seconds(clock);
    return ok ? elapsed : -1;
}

// ---- casync over HTTP --------------------------------------------------------------------------

// Runs casync with the arguments; true when it exits with 0.
bool runCasync(const QStringList &args)
{
    // casync's messages show on this program's standard error. The wait has no time limit; a
    // program that cannot be started makes waitForFinished() return false.
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("casync"), args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// ---- nginx -------------------------------------------------------------------------------------

quint16 freePort()
{
    QTcpServer s;
    // Port 0 lets the system choose. The listener is closed again before the number is returned,
    // since nginx has to bind the same port.
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// Writes a configuration under `prefix`, starts nginx with it and returns once the port accepts a
// connection. False when the file cannot be written, nginx does not start or ends early, or the
// port stays silent.
bool startNginx(QProcess &nginx, const QString &prefix, const QString &root, quint16 port)
{
    // Also makes `prefix` itself, which has to exist before the configuration file is opened in
    // it.
    QDir().mkpath(prefix + QStringLiteral("/logs"));
    QFile conf(prefix + QStringLiteral("/nginx.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return false;
    // "daemon off" keeps nginx a child of this process, so that its state can be watched and it
    // can be terminated. The log format puts the body bytes first, where takeServedBytes looks for
    // them. The high keepalive_requests matters because the plain clients never reconnect. The
    // temporary stream writes its text out at the end of the statement.
    QTextStream(&conf) << "daemon off;\nworker_processes 4;\npid " << prefix << "/nginx.pid;\n"
                       << "error_log " << prefix << "/logs/error.log warn;\n"
                       << "events { worker_connections 1024; }\n"
                       << "http {\n  log_format bytes '$body_bytes_sent $status';\n"
                       << "  access_log " << prefix << "/logs/access.log bytes;\n"
                       << "  sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
                       << "  client_body_temp_path " << prefix << "/tmp;\n"
                       << "  server { listen 127.0.0.1:" << port << "; root " << root << ";\n"
                       << "    location /chunks/ { default_type application/octet-stream; } }\n}\n";
    conf.close();
    QDir().mkpath(prefix + QStringLiteral("/tmp"));
    nginx.setProgram(QStringLiteral("nginx"));
    nginx.setArguments({ QStringLiteral("-p"), prefix, QStringLiteral("-c"), conf.fileName() });
    nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    nginx.start();
    if (!nginx.waitForStarted(5000))
        return false;
    // Ready once the port answers.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 attempts, each with at most 100 ms to connect and a pause of 50 ms after it.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100))
            return true;
        // nginx has ended, for example over its configuration, so further attempts could not
        // succeed.
        if (nginx.state() != QProcess::Running)
            return false;
        QThread::msleep(50);
    }
    nginx.kill();
    nginx.waitForFinished(2000);
    return false;
}

// Body bytes nginx sent since the log was last emptied; the log is emptied.
qint64 takeServedBytes(const QString &prefix)
{
    // Each log line is "bytes status", such as "4096 200"; the first field is summed whatever the
    // status. Callers also use this just to drop the bytes of a reference run before the next
    // measured install.
    QFile log(prefix + QStringLiteral("/logs/access.log"));
    qint64 total = 0;
    if (log.open(QIODevice::ReadWrite)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (!line.isEmpty())
                total += line.split(' ').first().toLongLong();
        }
        // nginx appends to its log, so it goes on at the new end of the emptied file.
        log.resize(0);
    }
    return total;
}

struct ChildResult
{
    // Turns true only when a result line was read, so a child that failed leaves the zeros below
    // marked as unusable.
    bool ok = false;
    double elapsed = 0;
    // Time until the job first entered Assembling.
    double downloadSeconds = 0;
    qint64 written = 0;
    // The job's own download total, printed as "planned" beside the bytes nginx served.
    qint64 downloaded = 0;
    qint64 peakKiB = 0;
    // Resident memory before the job's start: the share of the process and its parsed manifests.
    qint64 startKiB = 0;
    double stallMs = 0;
    // An InstallJob::State as a number; -1 when no tick came late.
    int stallState = -1;
    double commitSeconds = 0;
};

ChildResult runInstall(const QString &manifest, const QString &old, const QString &base,
                       const QString &library, int connections)
{
    // Runs this same program again with --child and waits for it without a time limit. Peak memory
    // is a figure of a whole process and never goes down, so two installs in one process could not
    // be told apart.
    QProcess child;
    QStringList args { QStringLiteral("--child"),       manifest,
                       QStringLiteral("--base"),        base,
                       QStringLiteral("--library"),     library,
                       QStringLiteral("--connections"), QString::number(connections) };
    if (!old.isEmpty())
        args << QStringLiteral("--old") << old;
    // Only the standard output is kept for reading; the child's phases and errors pass straight
    // through.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    ChildResult r;
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        return r;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("result "))
            continue;
        // Field 0 is the word "result", so the values start at 1, in the order in which runChild
        // prints them. value() gives an empty field, and so 0, where one is absent.
        const QList<QByteArray> f = line.split(' ');
        r.elapsed = f.value(1).toDouble();
        r.downloadSeconds = f.value(2).toDouble();
        r.written = f.value(3).toLongLong();
        r.downloaded = f.value(4).toLongLong();
        r.peakKiB = f.value(5).toLongLong();
        r.startKiB = f.value(6).toLongLong();
        r.stallMs = f.value(7).toDouble();
        r.stallState = f.value(8).toInt();
        r.commitSeconds = f.value(9).toDouble();
        r.ok = true;
    }
    return r;
}

// A background writer of the benchmark's own: buffered writes at a steady rate into one file on
// the same file system, as another program installing or copying beside the job would do. The
// file is rewritten from its start every 1 GiB, so that the disk never fills; the kernel's
// write-back of those dirty pages is what competes with the job's and the reference's syncs.
class BusyWriter
{
public:
    BusyWriter(const QString &path, int megabytesPerSecond)
        : m_path(path.toLocal8Bit())
        , m_rate(megabytesPerSecond)
    {
    }
    // The thread has to be joined before the members go: destroying a joinable std::thread ends
    // the program.
    ~BusyWriter() { stop(); }

    void start()
    {
        // Does nothing when no rate is set or the writer already runs.
        if (m_rate <= 0 || m_thread.joinable())
            return;
        // Cleared before the thread exists, so that the writer can be started again for a further
        // run.
        m_stop = false;
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        // May be called without a start or twice: the join is guarded, and unlink() of an absent
        // file merely fails. The file goes only after the join, when nothing writes to it any
        // more.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::unlink(m_path.constData());
    }
    // Whether a rate was asked for, not whether the thread is running now.
    bool active() const { return m_rate > 0; }

private:
    void run()
    {
        const int fd = ::open(m_path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return;
        // 256 pieces of 4 MiB fill the 1 GiB exactly, so a piece never crosses the wrap: after the
        // one at 1020 MiB the offset is 0 again.
        constexpr qint64 Piece = 4 << 20;
        constexpr qint64 Wrap = qint64(1) << 30;
        const QByteArray piece(Piece, 'b');
        QElapsedTimer clock;
        clock.start();
        qint64 written = 0;
        qint64 offset = 0;
        while (!m_stop) {
            // Ahead of the rate: wait for the clock to catch up.
            const double due = double(written) / (double(m_rate) * 1e6);
            const double now = seconds(clock);
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(qint64((due - now) * 1e6)));
                // Back to the loop's head, so that a stop requested during the sleep is seen
                // before another piece is written.
                continue;
            }
            // A failed or short write, such as on a full disk, ends the load early; stop() still
            // joins the thread and removes the file.
            if (::pwrite(fd, piece.constData(), size_t(Piece), offset) != Piece)
                break;
            written += Piece;
            offset = (offset + Piece) % Wrap;
        }
        ::close(fd);
    }

    QByteArray m_path;
    int m_rate;
    // Set by the owner and read by the writing thread, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // Truncates what was there and treats a short write as a failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char *argv[])
{
    // As the program does, so that the child's memory is the program's.
    ql::platform::limitThreadHeaps();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("child"), QStringLiteral("Run one install (internal)."),
                       QStringLiteral("manifest") });
    parser.addOption({ QStringLiteral("old"), QStringLiteral("Previous manifest (internal)."),
                       QStringLiteral("file") });
    parser.addOption({ QStringLiteral("base"), QStringLiteral("Mirror base URL (internal)."),
                       QStringLiteral("url") });
    parser.addOption({ QStringLiteral("library"), QStringLiteral("Library folder (internal)."),
                       QStringLiteral("dir") });
    parser.addOption({ QStringLiteral("connections"), QStringLiteral("Parallel connections."),
                       QStringLiteral("n"), QStringLiteral("8") });
    parser.addOption({ QStringLiteral("data"),
                       QStringLiteral("Folder for the generated data (deleted afterwards)."),
                       QStringLiteral("dir"), QDir::tempPath() });
    parser.addOption({ QStringLiteral("scale"), QStringLiteral("Build size; 1 is about 2.2 GiB."),
                       QStringLiteral("x"), QStringLiteral("1") });
    parser.addOption({ QStringLiteral("keep"), QStringLiteral("Keep the generated data.") });
    parser.addOption({ QStringLiteral("quick"),
                       QStringLiteral("Only the first install and the same-durability reference "
                                      "(and the busy disk when asked), for trying a change.") });
    parser.addOption({ QStringLiteral("runs"),
                       QStringLiteral("Timed runs; with more than one, the medians are printed."),
                       QStringLiteral("n"), QStringLiteral("1") });
    parser.addOption({ QStringLiteral("busy-writer"),
                       QStringLiteral("Also run the reference and the first install beside a "
                                      "background writer of this many MB/s (0: none)."),
                       QStringLiteral("mb/s"), QStringLiteral("0") });
    parser.process(app);
    // Text that is not a number converts to 0 and so becomes one connection. The parent passes the
    // clamped value on, so the job and the plain clients use the same number.
    const int connections = std::clamp(parser.value(QStringLiteral("connections")).toInt(), 1, 32);
    // The child returns before any folder, build or server is made; those belong to the parent.
    if (parser.isSet(QStringLiteral("child"))) {
        return runChild(parser.value(QStringLiteral("child")), parser.value(QStringLiteral("old")),
                        parser.value(QStringLiteral("base")),
                        parser.value(QStringLiteral("library")), connections);
    }

    // The X characters are replaced to give a folder of its own for this start, so nothing else in
    // the data folder is touched.
    QTemporaryDir work(
        QDir(parser.value(QStringLiteral("data"))).filePath(QStringLiteral("ql-install-XXXXXX")));
    if (!work.isValid()) {
        // Without its folder every generated file would land in the working folder.
        std::fprintf(stderr, "cannot make a folder in %s: %s\n",
                     qPrintable(parser.value(QStringLiteral("data"))),
                     qPrintable(work.errorString()));
        return 1;
    }
    // Otherwise the folder is deleted when `work` is destroyed at the end of main, on the error
    // returns too.
    work.setAutoRemove(!parser.isSet(QStringLiteral("keep")));
    // nginx's workers run as an unprivileged user: they must be able to read the mirror.
    QFile::setPermissions(work.path(),
                          QFile::permissions(work.path()) | QFileDevice::ReadOther
                              | QFileDevice::ExeOther | QFileDevice::ReadGroup
                              | QFileDevice::ExeGroup);
    const QString mirrorRoot = work.filePath(QStringLiteral("mirror"));
    const double scale = parser.value(QStringLiteral("scale")).toDouble();

    // Three builds: the large one, its update with 10 % of the files changed, and a half-GiB
    // build for the memory comparison. All chunks go into one mirror.
    struct Build
    {
        QString name;
        double scale;
        // Passed to addTree as changeSeed; 0 leaves every file as it is.
        quint64 change;
        qint64 appId;
        QList<Chunk> chunks;
        qint64 total = 0;
        // Compressed bytes of the distinct chunks, which is what a first install has to fetch.
        qint64 csize = 0;
    };
    // The update has the same application id as the large build, since it is installed over it;
    // the small build is separate. At scale 1 the small one is 0.25 of about 2.2 GiB; at a scale
    // of 0.25 or less it is as big as the large one, and the memory comparison then compares equal
    // sizes.
    QList<Build> builds { { QStringLiteral("large"), scale, 0, 42, {} },
                          { QStringLiteral("update"), scale, 1000000, 42, {} },
                          { QStringLiteral("small"), std::min(scale, 0.25), 0, 43, {} } };
    for (Build &b : builds) {
        ql::dev::ContentBuilder builder(b.appId, b.change ? 2 : 1);
        builder.setChunkFolder(work.filePath(QStringLiteral("store-") + b.name));
        addTree(builder, b.scale, b.change);
        std::printf("building %s: %.2f GiB ...\n", qPrintable(b.name),
                    double(builder.totalSize()) / (1 << 30));
        std::fflush(stdout);
        QString error;
        // The order counts: the mirror and the manifest are taken from a finished build. The
        // manifest is saved as a file because the child processes read it by path.
        if (!builder.build(&error) || !builder.writeMirror(mirrorRoot, &error)
            || !writeBytes(work.filePath(b.name + QStringLiteral(".json")),
                           builder.manifestJson())) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        // The mirror has its chunks by now, so the builder's store goes before the next build
        // needs the space.
        QDir(work.filePath(QStringLiteral("store-") + b.name)).removeRecursively();
        // Distinct chunks only, so content that occurs in several places is counted and fetched
        // once.
        for (const ql::dev::BuiltChunk &c : builder.distinctChunks()) {
            b.chunks.append({ c.hash, c.size, c.csize });
            b.csize += c.csize;
        }
        b.total = builder.totalSize();
    }

    const quint16 port = freePort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QProcess nginx;
    const QString prefix = work.filePath(QStringLiteral("nginx"));
    if (!startNginx(nginx, prefix, mirrorRoot, port)) {
        nginx.waitForFinished(2000);
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    // Stays 0 unless an update was served a different number of bytes than expected.
    int status = 0;
    // Runs on every return below. As it is declared after `nginx` and `work`, the server is
    // stopped before its process object and the folder it serves from are destroyed.
    auto stop = qScopeGuard([&] {
        nginx.terminate();
        nginx.waitForFinished(5000);
    });

    // References into the list, so `builds` must not grow or shrink from here on.
    const Build &large = builds.at(0);
    const Build &update = builds.at(1);
    const Build &small = builds.at(2);

    ql::Manifest largeManifest;
    {
        QFile f(work.filePath(QStringLiteral("large.json")));
        if (!f.open(QIODevice::ReadOnly) || !ql::parseManifest(f.readAll(), largeManifest)) {
            std::fprintf(stderr, "cannot read the large manifest\n");
            return 1;
        }
    }
    // What the update has to fetch, worked out from the chunk lists alone: if the large build has
    // chunks a, b, c and the update a, b, d, only the compressed size of d counts.
    QSet<QString> oldHashes;
    for (const Chunk &c : large.chunks)
        oldHashes.insert(c.hash);
    qint64 expectedUpdate = 0;
    for (const Chunk &c : update.chunks) {
        if (!oldHashes.contains(c.hash))
            expectedUpdate += c.csize;
    }

    // 0, the default, makes start() do nothing and active() false.
    BusyWriter busy(work.filePath(QStringLiteral("busy-writer.bin")),
                    parser.value(QStringLiteral("busy-writer")).toInt());
    const QString lib = work.filePath(QStringLiteral("lib"));
    // The same-durability reference on a fresh folder.
    const auto reference = [&](Sync sync) {
        const QString out = work.filePath(QStringLiteral("ref"));
        // fileClients stops its clock before it returns, so removing the tree is not part of the
        // time.
        const double t = fileClients(largeManifest, port, connections, out, sync);
        QDir(out).removeRecursively();
        return t;
    };

    struct Figures
    {
        QByteArray loadBefore;
        QByteArray loadAfter;
        // Times start at -1, which stands for "not measured" as well as for "failed"; ratioOf
        // turns both into 0.
        double limitSeconds = -1;
        double perFileSeconds = -1;
        double batchSeconds = -1;
        double noSyncSeconds = -1;
        double casyncSeconds = -1;
        ChildResult first;
        ChildResult upd;
        ChildResult small;
        // Bytes by nginx's own log, independent of what the job reports.
        qint64 servedFirst = 0;
        qint64 servedUpdate = 0;
        // With the background writer on.
        double busyPerFileSeconds = -1;
        ChildResult busyFirst;
    };
    // The same reference and first install again while another writer loads the disk.
    const auto measureBusy = [&](Figures &r) {
        if (!busy.active())
            return;
        // Reference and install share one stretch of load. The library folder has to be absent
        // here for the install to be a first one; both callers have removed it.
        busy.start();
        r.busyPerFileSeconds = reference(Sync::PerFile);
        r.busyFirst
            = runInstall(work.filePath(QStringLiteral("large.json")), {}, base, lib, connections);
        busy.stop();
        QDir(lib).removeRecursively();
        // Drops the bytes of these two runs from the log.
        takeServedBytes(prefix);
    };
    const bool quick = parser.isSet(QStringLiteral("quick"));
    // One complete run. The order matters: the first install stays in place as the source for
    // casync and as the old version for the update, and the log is emptied before each install
    // whose served bytes are kept.
    const auto measure = [&]() {
        Figures r;
        r.loadBefore = bench::loadAverage();
        if (quick) {
            r.perFileSeconds = reference(Sync::PerFile);
            // The reference fetched through the same nginx; its bytes would otherwise be added to
            // the install's.
            takeServedBytes(prefix);
            r.first = runInstall(work.filePath(QStringLiteral("large.json")), {}, base, lib,
                                 connections);
            r.servedFirst = takeServedBytes(prefix);
            QDir(lib).removeRecursively();
        }
        if (quick) {
            measureBusy(r);
            r.loadAfter = bench::loadAverage();
            return r;
        }
        // Practical limit, page cache warm for both (a first pass warms the mirror's files).
        const QString sink = work.filePath(QStringLiteral("sink"));
        QDir().mkpath(sink);
        qint64 plain = 0;
        // The time of this pass is thrown away; the second pass gives the limit.
        plainClients(large.chunks, port, connections, sink, &plain);
        r.limitSeconds = plainClients(large.chunks, port, connections, sink, &plain);
        QDir(sink).removeRecursively();

        r.perFileSeconds = reference(Sync::PerFile);
        r.batchSeconds = reference(Sync::Batch);
        r.noSyncSeconds = reference(Sync::None);
        // Empties the log of all five client passes above before the measured install.
        takeServedBytes(prefix);

        r.first
            = runInstall(work.filePath(QStringLiteral("large.json")), {}, base, lib, connections);
        r.servedFirst = takeServedBytes(prefix);

        // casync over HTTP on the same tree: its store is made from the installed files (not
        // timed) and served by the same nginx; the extraction into a fresh folder is timed.
        if (!QStandardPaths::findExecutable(QStringLiteral("casync")).isEmpty()) {
            const QString index = work.filePath(QStringLiteral("tree.caidx"));
            // The store lies under the mirror's root so that nginx serves it as /tree.castr; the
            // index stays outside and is read as a local file.
            const QString store = QDir(mirrorRoot).filePath(QStringLiteral("tree.castr"));
            const QString out = work.filePath(QStringLiteral("casync-out"));
            if (runCasync({ QStringLiteral("make"), QStringLiteral("--compression=zstd"),
                            QStringLiteral("--store=") + store, index,
                            QDir(lib).filePath(QStringLiteral("Game")) })) {
                // The capital X adds the right to enter folders without making plain files
                // executable.
                QProcess::execute(QStringLiteral("chmod"),
                                  { QStringLiteral("-R"), QStringLiteral("a+rX"), store });
                QElapsedTimer clock;
                // Started after packing and chmod, so only the extraction is timed. A failure at
                // either casync step leaves casyncSeconds at -1.
                clock.start();
                if (runCasync({ QStringLiteral("extract"),
                                QStringLiteral("--store=") + base + QStringLiteral("/tree.castr"),
                                index, out }))
                    r.casyncSeconds = seconds(clock);
            }
            QDir(out).removeRecursively();
            QDir(store).removeRecursively();
            QFile::remove(index);
            // The extraction's bytes must not count towards the update's.
            takeServedBytes(prefix);
        }
        // The library still holds the large build, and its manifest goes along as the old one, so
        // unchanged content can be found locally.
        r.upd = runInstall(work.filePath(QStringLiteral("update.json")),
                           work.filePath(QStringLiteral("large.json")), base, lib, connections);
        r.servedUpdate = takeServedBytes(prefix);
        QDir(lib).removeRecursively();
        r.small = runInstall(work.filePath(QStringLiteral("small.json")), {}, base,
                             work.filePath(QStringLiteral("lib-small")), connections);
        QDir(work.filePath(QStringLiteral("lib-small"))).removeRecursively();

        measureBusy(r);
        r.loadAfter = bench::loadAverage();
        return r;
    };

    const QMetaEnum states = QMetaEnum::fromType<ql::InstallJob::State>();
    const auto stateName = [&](int state) {
        // valueToKey() gives null for a number that is no state, such as the -1 of a run without a
        // late tick.
        const char *name = states.valueToKey(state);
        return name ? name : "?";
    };
    // Decimal megabytes of installed content in the large build; every MB/s figure below divides
    // this same amount by its own time.
    const double mb = double(large.total) / 1e6;
    // How many times the reference's time the job's time is: above 1, the job is faster.
    const auto ratioOf = [](double referenceSeconds, double jobSeconds) {
        // A reference of 17 s against a job of 20 s gives 0.85. A time that was not measured gives
        // 0 instead of a negative ratio.
        return referenceSeconds > 0 && jobSeconds > 0 ? referenceSeconds / jobSeconds : 0.0;
    };
    // The job's slowdown on the busy disk against the reference's (goal: at most 1.3).
    const auto busySlowdown = [](const Figures &r) {
        if (r.busyPerFileSeconds <= 0 || !r.busyFirst.ok || r.perFileSeconds <= 0)
            return 0.0;
        // If the install goes from 20 to 30 s (1.5 x) and the reference from 16 to 20 s (1.25 x),
        // the result is 1.5 / 1.25 = 1.2. It is 0 when the busy runs were not made.
        return (r.busyFirst.elapsed / r.first.elapsed) / (r.busyPerFileSeconds / r.perFileSeconds);
    };

    std::printf("\nbuild %.2f GiB in %lld chunks (%.2f GiB compressed), %d connections, nginx on "
                "127.0.0.1\n",
                double(large.total) / (1 << 30), qlonglong(large.chunks.size()),
                double(large.csize) / (1 << 30), connections);
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    QList<Figures> all;
    for (int run = 1; run <= runs; ++run) {
        const Figures r = measure();
        // With --quick only the first install is required, as the limit, the update and the small
        // build were not run. The busy install counts only when a writer was asked for.
        if ((!quick && (r.limitSeconds <= 0 || !r.upd.ok || !r.small.ok)) || !r.first.ok
            || (busy.active() && !r.busyFirst.ok)) {
            std::fprintf(stderr, "a run failed (limit %.2f, first %d, update %d, small %d)\n",
                         r.limitSeconds, r.first.ok, r.upd.ok, r.small.ok);
            return 1;
        }
        // Only complete runs get here, so the medians below need no check of the installs.
        all.append(r);
        const ChildResult &first = r.first;
        std::printf("\nrun %d of %d; load average %s before, %s after\n", run, runs,
                    r.loadBefore.constData(), r.loadAfter.constData());
        std::printf(
            "first install (InstallJob)                 %8.0f MB/s   (%.1f s, download pass "
            "%.1f s, committing %.2f s)\n",
            mb / first.elapsed, first.elapsed, first.downloadSeconds, first.commitSeconds);
        if (quick) {
            std::printf(
                "same durability, one fdatasync per file %8.0f MB/s   ratio %.2f (goal 0.85)\n",
                mb / r.perFileSeconds, ratioOf(r.perFileSeconds, first.elapsed));
            if (busy.active())
                std::printf("busy disk: first install %.1f s (%.2f x), reference %.1f s (%.2f x); "
                            "slowdown ratio %.2f (goal 1.3)\n",
                            r.busyFirst.elapsed, r.busyFirst.elapsed / first.elapsed,
                            r.busyPerFileSeconds, r.busyPerFileSeconds / r.perFileSeconds,
                            busySlowdown(r));
            std::printf("longest stall of the job's thread %.1f ms (%s); bytes served %lld of "
                        "%lld; peak resident memory %lld MiB (%lld MiB before the job started)\n",
                        first.stallMs, stateName(first.stallState), qlonglong(r.servedFirst),
                        qlonglong(large.csize), qlonglong(first.peakKiB / 1024),
                        qlonglong(first.startKiB / 1024));
            std::fflush(stdout);
            // Skips the comparison of the update's bytes too, so a quick run does not change
            // `status`.
            continue;
        }
        std::printf("plain clients: fetch, unzstd, sha256, write %8.0f MB/s   ratio %.2f\n",
                    mb / r.limitSeconds, ratioOf(r.limitSeconds, first.elapsed));
        std::printf("same durability, one fdatasync per file %8.0f MB/s   ratio %.2f (goal 0.85)\n",
                    mb / r.perFileSeconds, ratioOf(r.perFileSeconds, first.elapsed));
        // A syncfs waits for every writer of the file system, not only this one: information.
        std::printf("one syncfs for the whole batch (info)  %8.0f MB/s   ratio %.2f\n",
                    mb / r.batchSeconds, ratioOf(r.batchSeconds, first.elapsed));
        std::printf("no sync                                 %8.0f MB/s   ratio %.2f\n",
                    mb / r.noSyncSeconds, ratioOf(r.noSyncSeconds, first.elapsed));
        if (r.casyncSeconds > 0)
            std::printf(
                "casync extract over HTTP                %8.0f MB/s   ratio %.2f (goal 12)\n",
                mb / r.casyncSeconds, ratioOf(r.casyncSeconds, first.elapsed));
        else
            std::printf("casync extract over HTTP: not installed or failed\n");
        if (busy.active()) {
            std::printf("busy disk (%s MB/s of buffered writes beside it): first install %.1f s "
                        "(%.2f x), reference %.1f s (%.2f x); slowdown ratio %.2f (goal 1.3)\n",
                        qPrintable(parser.value(QStringLiteral("busy-writer"))),
                        r.busyFirst.elapsed, r.busyFirst.elapsed / first.elapsed,
                        r.busyPerFileSeconds, r.busyPerFileSeconds / r.perFileSeconds,
                        busySlowdown(r));
        }
        // The longer of the two stalls is set against 16 ms: 24 ms prints as 1.50.
        std::printf("longest stall of the job's thread: first install %.1f ms (%s), update %.1f "
                    "ms (%s); ratio to 16 ms %.2f\n",
                    first.stallMs, stateName(first.stallState), r.upd.stallMs,
                    stateName(r.upd.stallState), std::max(first.stallMs, r.upd.stallMs) / 16.0);
        std::printf("first install bytes served %lld, compressed size %lld\n",
                    qlonglong(r.servedFirst), qlonglong(large.csize));
        // Three sources for one number: nginx's log, the chunk lists of the two builds and the
        // job's own plan. The first two decide between "equal" and "DIFFERENT"; the plan is
        // printed for comparison.
        std::printf("update (10 %% of files changed): served %lld bytes, chunks not found locally "
                    "%lld bytes, planned %lld: %s\n",
                    qlonglong(r.servedUpdate), qlonglong(expectedUpdate),
                    qlonglong(r.upd.downloaded),
                    r.servedUpdate == expectedUpdate ? "equal" : "DIFFERENT");
        std::printf("update time %.1f s\n", r.upd.elapsed);
        // The difference shows how far the peak grows with the size of the build; it would be near
        // 0 for a job whose memory does not depend on it.
        std::printf("peak resident memory: %.2f GiB build %lld MiB (%lld MiB before the job "
                    "started), %.2f GiB build %lld MiB (%lld MiB before the job started); "
                    "difference %lld MiB\n",
                    double(small.total) / (1 << 30), qlonglong(r.small.peakKiB / 1024),
                    qlonglong(r.small.startKiB / 1024), double(large.total) / (1 << 30),
                    qlonglong(first.peakKiB / 1024), qlonglong(first.startKiB / 1024),
                    qlonglong((first.peakKiB - r.small.peakKiB) / 1024));
        // Shows a run's figures at once even when the output goes to a file or a pipe.
        std::fflush(stdout);
        // A mismatch does not end the loop; the remaining runs are still made, and the exit code
        // reports it at the end.
        if (r.servedUpdate != expectedUpdate)
            status = 1;
    }
    if (runs > 1 && quick) {
        QList<double> ratios;
        QList<double> busyRatios;
        // Each ratio is formed within its own run and the median taken afterwards, so a job is
        // compared with the reference measured next to it. Without a busy writer the second list
        // holds zeros.
        for (const Figures &r : all) {
            ratios.append(ratioOf(r.perFileSeconds, r.first.elapsed));
            busyRatios.append(busySlowdown(r));
        }
        std::printf("\nmedian of %d runs: ratio to one fdatasync per file %.2f; busy-disk "
                    "slowdown ratio %.2f\n",
                    runs, bench::median(ratios), bench::median(busyRatios));
    } else if (runs > 1) {
        // Takes a function that picks one figure from a run, applies it to every run and returns
        // the median of the results.
        const auto medianOf = [&](auto figure) {
            QList<double> values;
            for (const Figures &r : all)
                values.append(figure(r));
            return bench::median(values);
        };
        std::printf("\nmedian of %d runs\n", runs);
        std::printf("first install %.0f MB/s, committing %.2f s\n",
                    medianOf([&](const Figures &r) { return mb / r.first.elapsed; }),
                    medianOf([](const Figures &r) { return r.first.commitSeconds; }));
        std::printf(
            "ratio to one fdatasync per file %.2f (goal 0.85), to casync %.2f (goal 12)\n",
            medianOf([&](const Figures &r) { return ratioOf(r.perFileSeconds, r.first.elapsed); }),
            medianOf([&](const Figures &r) { return ratioOf(r.casyncSeconds, r.first.elapsed); }));
        // busySlowdown itself serves as the picking function.
        if (busy.active())
            std::printf("busy-disk slowdown ratio %.2f (goal 1.3)\n", medianOf(busySlowdown));
        std::printf(
            "longest stall %.1f ms, peak memory %.0f MiB (%.0f MiB above the small build)\n",
            medianOf([](const Figures &r) { return std::max(r.first.stallMs, r.upd.stallMs); }),
            medianOf([](const Figures &r) { return double(r.first.peakKiB) / 1024; }),
            medianOf(
                [](const Figures &r) { return double(r.first.peakKiB - r.small.peakKiB) / 1024; }));
    }
    return status;
}
