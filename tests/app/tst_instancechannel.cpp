/*
 * Exercises the single-instance channel from both ends: an InstanceServer is told to listen under
 * a name, a client sends it bytes, and a recording handler shows which requests came out. The
 * first tests feed the decoder and the incremental reader directly; later ones repeat the same
 * messages over local sockets, then over a FakeInstancePipe shared by server and sender. Where
 * server and client share the test's thread, the server reads when a QTRY check runs the event
 * loop, so results are compared after waiting for connectionFinished or for the requests
 * themselves. A sender that waits for the instance to exit blocks, and therefore gets its own
 * thread. The socket tests take their name from a temporary folder renewed for each run, while the
 * pipe tests make a unique plain name.
 */
#include "app/instancechannel.h"
#include "app/instancemessage.h"
#include "tests/support/fakeinstancepipe.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Lets QTest store an optional request in a data column and QFETCH take it out again. The macro
// specialises a Qt template, so it has to stand at global scope, ahead of the unnamed namespace
// and of the first addColumn with this type.
Q_DECLARE_METATYPE(std::optional<InstanceRequest>)

namespace {

using Kind = InstanceRequest::Kind;

// Wraps a request in an optional so that table rows can set it beside an empty optional, which
// stands for "no request". Without an argument the string is null, not just empty; QString's ==
// treats the two as equal.
std::optional<InstanceRequest> request(Kind kind, const QString &argument = QString())
{
    return InstanceRequest { kind, argument };
}

// Writes down every request in the order it came.
class RecordingHandler : public InstanceRequestHandler
{
public:
    void showWindow() override { requests.append({ Kind::Show, {} }); }
    void openProject(const QString &path) override { requests.append({ Kind::OpenProject, path }); }
    void showAssets(const QString &category) override
    {
        requests.append({ Kind::ShowAssets, category });
    }
    void quit() override
    {
        requests.append({ Kind::Quit, {} });
        // Runs after the request is recorded, so a callback that brings the server down still
        // leaves the quit in the list. The callback may be unset, as it is in most tests, and
        // calling an empty std::function would throw.
        if (onQuit)
            onQuit();
    }

    // Server and test read and write this list without a lock, so the handler has to be used on
    // the thread its server runs on.
    QList<InstanceRequest> requests;
    std::function<void()> onQuit;
};

// Leaves a socket file behind as a crashed instance does: bound, never listened on, closed
// without unlinking.
bool leaveStaleSocket(const QString &path)
{
    // From here on each return has to close the descriptor; only the file made by bind() is meant
    // to survive.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // A path exactly as long as sun_path is refused too: the zeroed structure must keep at least
    // one zero byte after the copied name to end it. The check also keeps memcpy inside the array.
    if (native.size() >= qsizetype(sizeof(address.sun_path))) {
        ::close(fd);
        return false;
    }
    memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // bind() alone creates the socket file. As listen() is never called, a later connect finds the
    // file but nobody behind it, which is the state staleSocketRemoved needs.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    // The file must still be there after close(), since closing a Unix socket does not unlink its
    // path. A false result tells the caller that the setup failed, not the channel.
    return bound && QFileInfo::exists(path);
}

} // namespace

// The single-instance channel over real local sockets: messages, their decoding, the server's
// name handling and the sending side; and the same ends over a pipe (in this process) where the
// pipe is the system's channel.
class TestInstanceChannel : public QObject
{
    Q_OBJECT

private slots:
    // QTest finds these slots by name: initTestCase runs once, init and cleanup run around each
    // test function and again around each row of its table, and a slot ending in _data fills the
    // table for the slot of the same name. Renaming one of a pair breaks the link.
    void initTestCase();
    void init();
    void cleanup();

    void decode_data();
    void decode();
    void reader_data();
    void reader();

    void oneWrite_data();
    void oneWrite();
    void severalWrites_data();
    void severalWrites();
    void quitDecidedBeforeDisconnect();
    void quitSenderWaitsForExit();
    void connectionsInTurn();
    void oversizedMessageIgnored();
    void oversizedMessageRefusedBySender();

    void sendWithoutInstance();
    void sendToEmptyName();
    void userOnlySocket();
    void staleSocketRemoved();
    void liveInstanceKept();
    void simultaneousStartHandsOver();
    void failedListenLogged();

    void pipeMessages_data();
    void pipeMessages();
    void pipeChosenAtRunTime_data();
    void pipeChosenAtRunTime();
    void pipeQuitSenderWaitsForExit();
    void pipeListenRefused_data();
    void pipeListenRefused();
    void pipeSendRefused_data();
    void pipeSendRefused();
    void pipeOversizedMessageIgnored();
    void pipeSecondListenKeepsTheChannel();
    void pipeFreedWithTheServer();

private:
    // An absolute path, so it is itself the socket file and no shared folder is involved. It can
    // be used only between init() and cleanup(), while m_dir holds a folder. The path must also
    // stay short enough for a Unix socket address, so long file names are best avoided here.
    QString channelName() const { return m_dir->filePath(u"QuorLaunch-test"_qs); }
    // A name that is no path, as the pipe's names are; unique, since a socket under a plain name
    // is made in the shared temporary folder.
    static QString pipeName()
    {
        return u"QuorLaunch-test-"_qs + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    // Sends one message on its own connection, in pieces, each read by the server on its own.
    void sendInPieces(InstanceServer &server, const QList<QByteArray> &pieces, bool disconnect);

    // Optional so that init() can build a new folder for each run and cleanup() can destroy it.
    // Destroying it deletes the folder with any socket or lock file a test left inside, so no test
    // meets the leftovers of an earlier one.
    std::optional<QTemporaryDir> m_dir;
};

void TestInstanceChannel::initTestCase()
{
    // Points QStandardPaths at its test locations, away from the user's real settings and data.
    QStandardPaths::setTestModeEnabled(true);
    // Makes the type known by this spelling before a QSignalSpy has to record the argument of
    // bytesReceived, which sendInPieces reads back as a qsizetype.
    qRegisterMetaType<qsizetype>("qsizetype");
}

void TestInstanceChannel::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
}

void TestInstanceChannel::cleanup()
{
    m_dir.reset();
}

void TestInstanceChannel::decode_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<std::optional<InstanceRequest>>("expected");

    // An empty optional, used as the expected value wherever the bytes must not become a request.
    const std::optional<InstanceRequest> nothing;
    QTest::addRow("show") << QByteArray("show") << request(Kind::Show);
    QTest::addRow("quit") << QByteArray("quit") << request(Kind::Quit);
    // Matching is exact: a line break, a capital, a leading space or a trailing letter is enough
    // to turn a known word into no request. Nothing is trimmed or folded.
    QTest::addRow("show with line break") << QByteArray("show\n") << nothing;
    QTest::addRow("show with capital") << QByteArray("Show") << nothing;
    QTest::addRow("show with space before") << QByteArray(" show") << nothing;
    QTest::addRow("quit with more") << QByteArray("quitx") << nothing;
    QTest::addRow("none") << QByteArray("none") << nothing;
    QTest::addRow("empty") << QByteArray() << nothing;
    QTest::addRow("unknown") << QByteArray("hello") << nothing;
    // The explicit length 5 keeps the zero byte in the array. Built from the literal alone, the
    // array would stop at the zero and be a plain "show", which is valid.
    QTest::addRow("zero byte") << QByteArray("show\0", 5) << nothing;
    QTest::addRow("open project") << QByteArray("open-project:/home/a/b.quorproj")
                                  << request(Kind::OpenProject, u"/home/a/b.quorproj"_qs);
    QTest::addRow("open project, UTF-8")
        << QString(u"open-project:/home/zoë/日本.quorproj"_qs).toUtf8()
        << request(Kind::OpenProject, u"/home/zoë/日本.quorproj"_qs);
    // A missing path still gives a request, with an empty argument; judging the path is left to
    // whoever handles it.
    QTest::addRow("open project, empty path")
        << QByteArray("open-project:") << request(Kind::OpenProject, QString());
    // Only the leading prefix counts. After the 13 bytes of "open-project:" the rest is taken as
    // the path, even when it looks like another message, so the argument is "show-assets:x".
    QTest::addRow("open project prefix tested first")
        << QByteArray("open-project:show-assets:x")
        << request(Kind::OpenProject, u"show-assets:x"_qs);
    QTest::addRow("open project, capital") << QByteArray("Open-project:/a") << nothing;
    QTest::addRow("open project without colon") << QByteArray("open-project/a") << nothing;
    // QStringLiteral("") is empty but not null, unlike the QString() of the empty path above.
    // decode() checks that difference for this kind with isNull(), because the comparison of the
    // strings cannot see it.
    QTest::addRow("show assets, empty")
        << QByteArray("show-assets:") << request(Kind::ShowAssets, QStringLiteral(""));
    QTest::addRow("show assets, category")
        << QByteArray("show-assets:audio") << request(Kind::ShowAssets, u"audio"_qs);
    QTest::addRow("show assets without colon") << QByteArray("show-assets") << nothing;
}

void TestInstanceChannel::decode()
{
    QFETCH(QByteArray, message);
    QFETCH(std::optional<InstanceRequest>, expected);

    const std::optional<InstanceRequest> decoded = decodeInstanceMessage(message);
    // Compared before the contents are touched: when this fails the test returns, so the
    // dereferences below never meet an empty optional.
    QCOMPARE(decoded.has_value(), expected.has_value());
    if (expected) {
        QCOMPARE(decoded->kind, expected->kind);
        QCOMPARE(decoded->argument, expected->argument);
        // An empty category means "all packs" and must not turn into "none".
        if (expected->kind == Kind::ShowAssets)
            QVERIFY(!decoded->argument.isNull());
    }
}

void TestInstanceChannel::reader_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    // Zero-based index of the piece whose append() must return the request. For "qu", "it" it is
    // 1, as the word is complete only with the second piece.
    QTest::addColumn<int>("decidedAfterPiece"); // -1: decided when the sender disconnects
    QTest::addColumn<std::optional<InstanceRequest>>("expected");

    const std::optional<InstanceRequest> nothing;
    QTest::addRow("quit whole") << QList<QByteArray> { "quit" } << 0 << request(Kind::Quit);
    QTest::addRow("quit in two") << QList<QByteArray> { "qu", "it" } << 1 << request(Kind::Quit);
    QTest::addRow("quit byte by byte")
        << QList<QByteArray> { "q", "u", "i", "t" } << 3 << request(Kind::Quit);
    // The request comes out at piece 0, and the loop in reader() still appends "x" and expects
    // nothing back. Later bytes neither undo the decision nor produce a second request.
    QTest::addRow("quit ignores what follows")
        << QList<QByteArray> { "quit", "x" } << 0 << request(Kind::Quit);
    QTest::addRow("show at disconnect")
        << QList<QByteArray> { "sh", "ow" } << -1 << request(Kind::Show);
    // "show" is also the start of "show-assets:", so it cannot be decided early.
    QTest::addRow("show that becomes show assets")
        << QList<QByteArray> { "show", "-assets:", "audio" } << -1
        << request(Kind::ShowAssets, u"audio"_qs);
    // If "show" were decided as soon as its four bytes were in, this row would give a request.
    // Waiting for the end makes the whole message "show\n", which matches nothing.
    QTest::addRow("show then line break") << QList<QByteArray> { "show", "\n" } << -1 << nothing;
    QTest::addRow("open project in pieces")
        << QList<QByteArray> { "open-", "project:/a/", "b.quorproj" } << -1
        << request(Kind::OpenProject, u"/a/b.quorproj"_qs);
    // The letter ë is the two bytes C3 AB in UTF-8, and the cut falls between them. Converting
    // each piece to text on its own would spoil both halves, so the bytes have to be joined before
    // they are decoded.
    QTest::addRow("UTF-8 split inside a character")
        << QList<QByteArray> { QByteArray("open-project:/zo\xc3"), QByteArray("\xab") } << -1
        << request(Kind::OpenProject, u"/zoë"_qs);
    QTest::addRow("none") << QList<QByteArray> { "no", "ne" } << -1 << nothing;
    QTest::addRow("nothing sent") << QList<QByteArray> {} << -1 << nothing;
    // The prefix has 13 bytes, so the message is 13 bytes over MaxMessageSize and is dropped whole
    // instead of being cut to fit.
    QTest::addRow("too long") << QList<QByteArray> {
        "open-project:", QByteArray(InstanceMessageReader::MaxMessageSize, 'a')
    } << -1 << nothing;
    // The limit itself is allowed: "show-assets:" has 12 bytes, and 12 + (MaxMessageSize - 12) is
    // exactly MaxMessageSize.
    QTest::addRow("longest kept") << QList<QByteArray> {
        "show-assets:", QByteArray(InstanceMessageReader::MaxMessageSize - 12, 'a')
    } << -1 << request(Kind::ShowAssets, QString(InstanceMessageReader::MaxMessageSize - 12, u'a'));
}

void TestInstanceChannel::reader()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, decidedAfterPiece);
    QFETCH(std::optional<InstanceRequest>, expected);

    InstanceMessageReader reader;
    std::optional<InstanceRequest> decided;
    for (int i = 0; i < pieces.size(); ++i) {
        const std::optional<InstanceRequest> result = reader.append(pieces.at(i));
        // Checks both directions for each piece: a request at the expected index, and none at the
        // others. With -1 the right side is never true, so any early decision fails the row.
        QCOMPARE(result.has_value(), i == decidedAfterPiece);
        if (result)
            decided = result;
    }
    const std::optional<InstanceRequest> atEnd = reader.finish();
    // A request is handed out once. If append() already gave it, finish() must return nothing;
    // otherwise the end of the input is what decides.
    if (decidedAfterPiece >= 0)
        QVERIFY(!atEnd);
    else
        decided = atEnd;
    QCOMPARE(decided, expected);
    // After finish() the reader counts as done even when no request came out, and asking a second
    // time gives nothing, so ending a connection twice could not repeat a request.
    QVERIFY(reader.isDone());
    QVERIFY(!reader.finish());
}

void TestInstanceChannel::oneWrite_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QList<InstanceRequest>>("expected");

    QTest::addRow("show") << QByteArray("show") << QList<InstanceRequest> { { Kind::Show, {} } };
    QTest::addRow("quit") << QByteArray("quit") << QList<InstanceRequest> { { Kind::Quit, {} } };
    QTest::addRow("open project") << QString(u"open-project:/home/zoë/p.quorproj"_qs).toUtf8()
                                  << QList<InstanceRequest> { { Kind::OpenProject,
                                                                u"/home/zoë/p.quorproj"_qs } };
    QTest::addRow("show assets, empty")
        << QByteArray("show-assets:") << QList<InstanceRequest> { { Kind::ShowAssets, u""_qs } };
    QTest::addRow("show assets, category")
        << QByteArray("show-assets:audio")
        << QList<InstanceRequest> { { Kind::ShowAssets, u"audio"_qs } };
    QTest::addRow("none ignored") << QByteArray("none") << QList<InstanceRequest> {};
    QTest::addRow("show with line break ignored")
        << QByteArray("show\n") << QList<InstanceRequest> {};
    QTest::addRow("capital ignored") << QByteArray("Quit") << QList<InstanceRequest> {};
    QTest::addRow("unknown ignored") << QByteArray("\x01\x02garbage") << QList<InstanceRequest> {};
    QTest::addRow("empty ignored") << QByteArray() << QList<InstanceRequest> {};
}

void TestInstanceChannel::oneWrite()
{
    QFETCH(QByteArray, message);
    QFETCH(QList<InstanceRequest>, expected);

    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    // Created before anything is sent, since a spy counts only the signals emitted during its
    // lifetime.
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    bool connected = false;
    QString error;
    // Sender and server share this thread. The system accepts the connection and buffers the bytes
    // while the call runs, and the server reads them later, in the event loop of the QTRY check.
    // This works because the third argument is false: the sender does not wait for the instance to
    // exit.
    QVERIFY(sendToRunningInstance(channelName(), message, false, &connected, &error));
    QVERIFY(connected);
    QVERIFY(error.isEmpty());
    // Rows that expect no request need this wait most: comparing straight away would pass simply
    // because the server had not read anything yet.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(handler.requests, expected);
}

// Writes a piece, then runs the event loop until the server reports it, before writing the next.
// Without that wait the system could join neighbouring writes into one read, and the split the
// test is about would be lost.
void TestInstanceChannel::sendInPieces(InstanceServer &server, const QList<QByteArray> &pieces,
                                       bool disconnect)
{
    QSignalSpy received(&server, &InstanceServer::bytesReceived);
    QLocalSocket socket;
    socket.connectToServer(channelName());
    QVERIFY(socket.waitForConnected(1000));
    qsizetype total = 0;
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        QVERIFY(socket.waitForBytesWritten(1000));
        // bytesReceived carries the running total of the connection, so the last signal is
        // compared with the sum so far: "sh" then "ow" must give 2 and then 4.
        total += piece.size();
        // Each piece must be its own read on the server's side.
        QTRY_VERIFY(!received.isEmpty() && received.last().at(0).value<qsizetype>() == total);
    }
    if (disconnect) {
        socket.disconnectFromServer();
        // The disconnect may already be complete when the call returns, and waitForDisconnected()
        // returns false on an unconnected socket, which would fail the check for no reason.
        if (socket.state() != QLocalSocket::UnconnectedState)
            QVERIFY(socket.waitForDisconnected(1000));
    }
}

void TestInstanceChannel::severalWrites_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<InstanceRequest>>("expected");

    QTest::addRow("show in two") << QList<QByteArray> { "sh", "ow" }
                                 << QList<InstanceRequest> { { Kind::Show, {} } };
    QTest::addRow("quit in four") << QList<QByteArray> { "q", "u", "i", "t" }
                                  << QList<InstanceRequest> { { Kind::Quit, {} } };
    // The first piece is a valid message by itself, so acting on it early would record a Show.
    // Only the joined text "show-assets:textures" may be acted on.
    QTest::addRow("show, then the rest of show assets")
        << QList<QByteArray> { "show", "-assets:", "textures" }
        << QList<InstanceRequest> { { Kind::ShowAssets, u"textures"_qs } };
    QTest::addRow("project path in pieces")
        << QList<QByteArray> { "open-project:", "/srv/games/", "a.quorproj" }
        << QList<InstanceRequest> { { Kind::OpenProject, u"/srv/games/a.quorproj"_qs } };
    QTest::addRow("prefix split") << QList<QByteArray> { "open-pro", "ject:/x" }
                                  << QList<InstanceRequest> { { Kind::OpenProject, u"/x"_qs } };
    QTest::addRow("show, then a line break")
        << QList<QByteArray> { "show", "\n" } << QList<InstanceRequest> {};
    QTest::addRow("none in two") << QList<QByteArray> { "no", "ne" } << QList<InstanceRequest> {};
}

void TestInstanceChannel::severalWrites()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<InstanceRequest>, expected);

    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);
    sendInPieces(server, pieces, true);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(handler.requests, expected);
}

// Shows that "quit" is acted on as soon as its fourth byte is in, while the client is still
// connected. Were the server to wait for the close, as it does for "show", a sender waiting for
// the instance to exit would be stuck.
void TestInstanceChannel::quitDecidedBeforeDisconnect()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));

    QLocalSocket socket;
    socket.connectToServer(channelName());
    QVERIFY(socket.waitForConnected(1000));
    socket.write("qu");
    QVERIFY(socket.waitForBytesWritten(1000));
    socket.write("it");
    QVERIFY(socket.waitForBytesWritten(1000));
    // The sender of "quit" stays connected until this side ends: it must act without the close.
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Quit, {} } }));
    // Proves that the request did not come from a disconnect: neither side had ended the
    // connection when the quit was handled.
    QCOMPARE(socket.state(), QLocalSocket::ConnectedState);
}

void TestInstanceChannel::quitSenderWaitsForExit()
{
    RecordingHandler handler;
    // On the heap so that the quit callback can delete it in the middle of the test; QPointer
    // turns null when that has happened, which is checked below.
    QPointer<InstanceServer> server = new InstanceServer(handler);
    QVERIFY(server->listen(channelName()));
    // Ending the instance closes its connections, which ends the sender's wait.
    handler.onQuit = [&server] {
        // deleteLater() rather than delete: the callback runs inside the handler's quit(), which
        // the server calls, so the object must live until control is back in the event loop.
        server->deleteLater();
    };

    QElapsedTimer clock;
    clock.start();
    // Worked out here so that the other thread receives its own copy of the string and does not
    // touch m_dir.
    const QString name = channelName();
    // The sender blocks, so it runs on a thread of its own while this one serves the channel.
    std::future<bool> sent = std::async(std::launch::async, [name] {
        return sendToRunningInstance(name, QByteArrayLiteral("quit"), true);
    });
    // Polls with a zero timeout so that the event loop keeps running between the checks. A
    // blocking wait on the future would hang, because the server that has to answer the sender
    // lives on this thread.
    QTRY_VERIFY(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    QVERIFY(sent.get());
    QVERIFY(server.isNull());
    QCOMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Quit, {} } }));
    // Well inside the sender's 10 s limit: it returned because the instance went away.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
}

void TestInstanceChannel::connectionsInTurn()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    const QList<QByteArray> messages { "show",  "none",         "open-project:/a.quorproj",
                                       "bogus", "show-assets:", "show-assets:audio" };
    for (const QByteArray &message : messages) {
        QVERIFY(sendToRunningInstance(channelName(), message, false));
        // Waits until this message's connection has ended before the next is sent, so the order of
        // requests is fixed. "bogus" has index 3 and waits for the fourth signal. The messages
        // must differ, because indexOf() finds the first match and a repeated one would wait for a
        // count already passed.
        QTRY_COMPARE(finished.size(), messages.indexOf(message) + 1);
    }
    // Six connections leave four requests: "none" and "bogus" end their connections without one
    // and do not disturb those that follow.
    const QList<InstanceRequest> expected { { Kind::Show, {} },
                                            { Kind::OpenProject, u"/a.quorproj"_qs },
                                            { Kind::ShowAssets, u""_qs },
                                            { Kind::ShowAssets, u"audio"_qs } };
    QCOMPARE(handler.requests, expected);
}

void TestInstanceChannel::oversizedMessageIgnored()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    // A plain socket is used because sendToRunningInstance refuses a message of this size itself,
    // so the server's own limit would never be reached.
    QLocalSocket socket;
    socket.connectToServer(channelName());
    QVERIFY(socket.waitForConnected(1000));
    socket.write(QByteArray("open-project:")
                 + QByteArray(InstanceMessageReader::MaxMessageSize, 'x'));
    // The server gives the connection up; this side sees it closed.
    QTRY_COMPARE(finished.size(), 1);
    // This side never disconnects, so the state can change only because the server closed the
    // connection.
    QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
    QVERIFY(handler.requests.isEmpty());

    // The channel still works afterwards.
    QVERIFY(sendToRunningInstance(channelName(), "show", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
}

void TestInstanceChannel::oversizedMessageRefusedBySender()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    QSignalSpy received(&server, &InstanceServer::bytesReceived);
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    // One byte over the limit: 13 for the prefix and MaxMessageSize - 12 for the rest make
    // MaxMessageSize + 1, the shortest message that has to be refused.
    const QByteArray tooLong
        = QByteArray("open-project:") + QByteArray(InstanceMessageReader::MaxMessageSize - 12, 'x');
    bool connected = false;
    QString error;
    QVERIFY(!sendToRunningInstance(channelName(), tooLong, false, &connected, &error));
    // An instance is there: the start ends with a reason instead of starting a second one.
    QVERIFY(connected);
    QVERIFY2(error.contains(u"too long"_qs), qPrintable(error));
    // The sender did connect, which is how it knows an instance is there, but closed without
    // writing: one finished connection and no bytesReceived.
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(received.isEmpty());
    QVERIFY(handler.requests.isEmpty());

    // The channel goes on serving requests that fit.
    QVERIFY(sendToRunningInstance(channelName(), "show", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
}

void TestInstanceChannel::sendWithoutInstance()
{
    // Starts as true so that the check below shows the call really wrote false.
    bool connected = true;
    QString error;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!sendToRunningInstance(channelName(), "show", false, &connected, &error));
    QVERIFY(!connected);
    // Asking to wait for the exit must not cost time either when there is nobody to wait for; both
    // calls together have to finish within the second checked below.
    QVERIFY(!sendToRunningInstance(channelName(), "quit", true, &connected, &error));
    QVERIFY(!connected);
    // No waiting for an instance that is not there.
    QVERIFY(clock.elapsed() < 1000);
}

void TestInstanceChannel::sendToEmptyName()
{
    bool connected = true;
    QVERIFY(!sendToRunningInstance(QString(), "show", false, &connected));
    QVERIFY(!connected);
}

void TestInstanceChannel::userOnlySocket()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QVERIFY(server.listen(channelName()));
    QCOMPARE(server.fullServerName(), channelName());
    const QFileInfo info(channelName());
    QVERIFY(info.exists());
    // The owner's bits are left out of the mask, so the test demands nothing of them; any single
    // group or other bit left on the socket file fails it.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(info.permissions() & others, QFile::Permissions());
}

void TestInstanceChannel::staleSocketRemoved()
{
    QVERIFY(leaveStaleSocket(channelName()));
    RecordingHandler handler;
    InstanceServer server(handler);
    QString error;
    // Has to come before listen(). ignoreMessage() also works as a check: QTest fails the test if
    // the announced message never appears, so this proves that the stale file was noticed.
    QTest::ignoreMessage(QtInfoMsg, "removing a stale single-instance socket");
    QVERIFY2(server.listen(channelName(), &error), qPrintable(error));
    QVERIFY(server.isListening());

    QVERIFY(sendToRunningInstance(channelName(), "show", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
}

void TestInstanceChannel::liveInstanceKept()
{
    RecordingHandler first;
    InstanceServer running(first);
    QVERIFY(running.listen(channelName()));
    // In place before the second listen(), because the check that call makes shows up here as one
    // finished connection.
    QSignalSpy probed(&running, &InstanceServer::connectionFinished);

    RecordingHandler second;
    InstanceServer other(second);
    QString error;
    bool instanceAnswered = false;
    QTest::ignoreMessage(QtWarningMsg,
                         "single-instance channel not available: another instance is listening");
    QVERIFY(!other.listen(channelName(), &error, &instanceAnswered));
    QCOMPARE(error, u"another instance is listening"_qs);
    QVERIFY(instanceAnswered);
    // Being refused must leave the second server idle, and the first must keep the name; the
    // message sent below has to arrive at the first.
    QVERIFY(!other.isListening());
    // The probe was an empty message: nothing happened in the running instance.
    QTRY_COMPARE(probed.size(), 1);
    QVERIFY(first.requests.isEmpty());

    QVERIFY(sendToRunningInstance(channelName(), "show", false));
    QTRY_COMPARE(first.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
    QVERIFY(second.requests.isEmpty());
}

void TestInstanceChannel::simultaneousStartHandsOver()
{
    // Another start is between its probe and its listen: it holds the channel's lock.
    QLockFile otherStart(channelName() + u".lock"_qs);
    QVERIFY(otherStart.tryLock(0));
    QTest::ignoreMessage(QtWarningMsg,
                         "single-instance channel not available: another instance is listening");

    std::promise<std::pair<bool, bool>> outcome;
    std::future<std::pair<bool, bool>> result = outcome.get_future();
    // Handler and server are created inside the thread because a QObject belongs to the thread
    // that makes it, and listen() blocks there while this thread plays the other start. The
    // outcome travels back through the promise, which outlives the thread thanks to join().
    std::thread second([this, &outcome] {
        RecordingHandler handler;
        InstanceServer server(handler);
        bool instanceAnswered = false;
        const bool listening = server.listen(channelName(), nullptr, &instanceAnswered);
        outcome.set_value({ listening, instanceAnswered });
    });
    // This start waits for the other one instead of probing past it.
    const bool decidedEarly
        = result.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;

    // The other start listens, then lets go of the lock.
    QLocalServer first;
    first.setSocketOptions(QLocalServer::UserAccessOption);
    QVERIFY(first.listen(channelName()));
    // Only after the socket is listening: were the lock released first, the second start could
    // find the name free and take it.
    otherStart.unlock();
    QVERIFY(QTest::qWaitFor(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000));
    second.join();
    QVERIFY(!decidedEarly);
    const auto [listening, instanceAnswered] = result.get();
    // The late start must both fail to listen and report that an instance answered; together these
    // tell it to hand its request over.
    QVERIFY(!listening);
    QVERIFY(instanceAnswered);
    // The first start's socket is still the one at the name.
    QLocalSocket client;
    client.connectToServer(channelName());
    QVERIFY(client.waitForConnected(5000));
}

void TestInstanceChannel::failedListenLogged()
{
    RecordingHandler handler;
    InstanceServer server(handler);
    QString error;
    // The folder does not exist, so no socket can be made there. The cause lies in the path, not
    // in another instance, and the flag preset to true has to come back false.
    const QString name = m_dir->filePath(u"missing-folder/QuorLaunch-test"_qs);
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(u"^single-instance channel not available: cannot listen: .+"_qs));
    bool instanceAnswered = true;
    QVERIFY(!server.listen(name, &error, &instanceAnswered));
    QVERIFY(error.startsWith(u"cannot listen: "_qs));
    // Nobody is there to take a request instead.
    QVERIFY(!instanceAnswered);

    QTest::ignoreMessage(QtWarningMsg, "single-instance channel not available: no channel name");
    // An empty name is refused with a reason of its own, which replaces the text the failed call
    // above left in the same string.
    QVERIFY(!server.listen(QString(), &error));
    QCOMPARE(error, u"no channel name"_qs);
}

void TestInstanceChannel::pipeMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QList<InstanceRequest>>("expected");

    QTest::addRow("show") << QByteArray("show") << 0
                          << QList<InstanceRequest> { { Kind::Show, {} } };
    QTest::addRow("quit") << QByteArray("quit") << 0
                          << QList<InstanceRequest> { { Kind::Quit, {} } };
    QTest::addRow("open project, UTF-8")
        << QString(u"open-project:C:\\Users\\zoë\\p.quorproj"_qs).toUtf8() << 0
        << QList<InstanceRequest> { { Kind::OpenProject, u"C:\\Users\\zoë\\p.quorproj"_qs } };
    QTest::addRow("show assets, empty") << QByteArray("show-assets:") << 0
                                        << QList<InstanceRequest> { { Kind::ShowAssets, u""_qs } };
    QTest::addRow("show assets, category")
        << QByteArray("show-assets:Nature") << 0
        << QList<InstanceRequest> { { Kind::ShowAssets, u"Nature"_qs } };
    QTest::addRow("none ignored") << QByteArray("none") << 0 << QList<InstanceRequest> {};
    QTest::addRow("show with line break ignored")
        << QByteArray("show\n") << 0 << QList<InstanceRequest> {};
    QTest::addRow("capital ignored") << QByteArray("Quit") << 0 << QList<InstanceRequest> {};
    QTest::addRow("empty ignored") << QByteArray() << 0 << QList<InstanceRequest> {};
    QTest::addRow("quit byte by byte")
        << QByteArray("quit") << 1 << QList<InstanceRequest> { { Kind::Quit, {} } };
    // Cut every 4 bytes, the first piece is exactly "show", the word that must not be acted on
    // before the rest is in.
    QTest::addRow("show, then the rest of show assets")
        << QByteArray("show-assets:textures") << 4
        << QList<InstanceRequest> { { Kind::ShowAssets, u"textures"_qs } };
    QTest::addRow("UTF-8 split inside a character")
        << QString(u"open-project:/ö"_qs).toUtf8() << 14
        << QList<InstanceRequest> { { Kind::OpenProject, u"/ö"_qs } };
}

void TestInstanceChannel::pipeMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(int, pieceSize);
    QFETCH(QList<InstanceRequest>, expected);

    // Shared ownership: the server holds the pipe while the test keeps its own pointer to steer it
    // and to read what was sent.
    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    pipe->setPieceSize(std::size_t(pieceSize));
    RecordingHandler handler;
    InstanceServer server(handler, pipe);
    const QString name = pipeName();
    QString error;
    QVERIFY2(server.listen(name, &error), qPrintable(error));
    QVERIFY(server.isListening());
    QCOMPARE(server.fullServerName(), name);
    QVERIFY(pipe->listening(name.toStdString()));
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    bool connected = false;
    QVERIFY(sendToRunningInstance(*pipe, name, message, false, &connected, &error));
    QVERIFY(connected);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(handler.requests, expected);
    // The fake notes each send with its arguments. One entry with the untouched message shows that
    // the sender neither repeats nor alters it, and the times show what it passes on: 500 ms to
    // connect and 0 for the exit, as no wait was asked for.
    const std::vector<ql::test::FakeInstancePipe::Send> sends = pipe->sends();
    QCOMPARE(sends.size(), std::size_t(1));
    QCOMPARE(QByteArray::fromStdString(sends.front().message), message);
    QCOMPARE(sends.front().connectTimeoutMs, 500);
    QCOMPARE(sends.front().waitForExitMs, 0);
}

void TestInstanceChannel::pipeChosenAtRunTime_data()
{
    QTest::addColumn<bool>("pipeIsChannel");
    QTest::addColumn<bool>("path");
    // The expected choice: the pipe is used only when it is the system's channel and the name is
    // not a path. In the other three combinations a local socket carries the message.
    QTest::addColumn<bool>("throughPipe");

    QTest::addRow("pipe is the channel, plain name") << true << false << true;
    QTest::addRow("pipe is the channel, socket path") << true << true << false;
    QTest::addRow("pipe is no channel, plain name") << false << false << false;
    QTest::addRow("pipe is no channel, socket path") << false << true << false;
}

void TestInstanceChannel::pipeChosenAtRunTime()
{
    QFETCH(bool, pipeIsChannel);
    QFETCH(bool, path);
    QFETCH(bool, throughPipe);

    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>(pipeIsChannel);
    RecordingHandler handler;
    InstanceServer server(handler, pipe);
    const QString name = path ? channelName() : pipeName();
    QString error;
    QVERIFY2(server.listen(name, &error), qPrintable(error));
    QCOMPARE(pipe->listening(name.toStdString()), throughPipe);
    // A socket under a plain name lives in the temporary folder, a path is itself the socket.
    QCOMPARE(server.fullServerName() == name, throughPipe || path);

    QVERIFY(sendToRunningInstance(*pipe, name, "show-assets:audio", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::ShowAssets, u"audio"_qs } }));
    // Server and sender choose separately, so both are checked. If they chose differently, the
    // message would go to a place where nobody listens.
    QCOMPARE(pipe->sends().size(), std::size_t(throughPipe ? 1 : 0));
}

void TestInstanceChannel::pipeQuitSenderWaitsForExit()
{
    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    RecordingHandler handler;
    QPointer<InstanceServer> server = new InstanceServer(handler, pipe);
    const QString name = pipeName();
    QVERIFY(server->listen(name));
    handler.onQuit = [&server] {
        server->deleteLater();
    };

    QElapsedTimer clock;
    clock.start();
    // The shared pointer is captured by value, so the pipe stays alive for the sender whatever
    // happens on this thread.
    std::future<bool> sent = std::async(std::launch::async, [pipe, name] {
        return sendToRunningInstance(*pipe, name, QByteArrayLiteral("quit"), true);
    });
    QTRY_VERIFY(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    QVERIFY(sent.get());
    QVERIFY(server.isNull());
    QCOMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Quit, {} } }));
    // With the wait requested, the pipe is given 10000 ms, where pipeMessages sees 0 for an
    // ordinary send.
    QCOMPARE(pipe->sends().at(0).waitForExitMs, 10000);
    // The sender returned because the instance went away, well inside its limit.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!pipe->listening(name.toStdString()));
}

void TestInstanceChannel::pipeListenRefused_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("instanceAnswered");

    // The first two rows give the same error text and differ only in the flag: the name is taken
    // in both, but only an instance of this account counts as one that can be handed a request.
    QTest::addRow("this account's instance")
        << u"instance"_qs << u"another instance is listening"_qs << true;
    QTest::addRow("another account's process")
        << u"other account"_qs << u"another instance is listening"_qs << false;
    // The pipe's own error text has to reach the caller and the log unchanged.
    QTest::addRow("pipe cannot be made")
        << u"failure"_qs << u"cannot create the pipe: access denied"_qs << false;
}

void TestInstanceChannel::pipeListenRefused()
{
    QFETCH(QString, holder);
    QFETCH(QString, error);
    QFETCH(bool, instanceAnswered);

    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    const QString name = pipeName();
    RecordingHandler first;
    // Built in all three rows so that the spy and the final check have an object to look at, but
    // it listens only in the "instance" row.
    InstanceServer running(first, pipe);
    if (holder == u"instance"_qs)
        QVERIFY(running.listen(name));
    else if (holder == u"other account"_qs)
        pipe->holdForOtherAccount(name.toStdString());
    else
        pipe->failNextListen("cannot create the pipe: access denied");
    QSignalSpy probed(&running, &InstanceServer::connectionFinished);

    RecordingHandler second;
    InstanceServer other(second, pipe);
    QString reason;
    // Preset to the opposite of the expected value, so a listen() that left the flag alone would
    // fail in each row.
    bool answered = !instanceAnswered;
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(u"single-instance channel not available: "_qs + error));
    QVERIFY(!other.listen(name, &reason, &answered));
    QCOMPARE(reason, error);
    QCOMPARE(answered, instanceAnswered);
    QVERIFY(!other.isListening());
    // Nothing of the refused start reaches the running instance but the check of its account.
    if (holder == u"instance"_qs)
        QTRY_COMPARE(probed.size(), 1);
    QVERIFY(first.requests.isEmpty());
    // Looking for a running instance must not go through send(), so the refused start leaves no
    // message on the pipe.
    QVERIFY(pipe->sends().empty());
}

void TestInstanceChannel::pipeSendRefused_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("size");
    // Says whether somebody holds the name, not whether the message got through: it is true for
    // another account's server although that one is refused.
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("sends");

    const int tooLong = int(InstanceMessageReader::MaxMessageSize) + 1;
    // An empty error together with connected being false is the ordinary "no instance" result, not
    // a failure to report. The send was still tried once, which is how the absence was found.
    QTest::addRow("nobody listens") << u"nobody"_qs << 4 << false << QString() << 1;
    QTest::addRow("another account's server")
        << u"other account"_qs << 4 << true
        << u"the single-instance channel is held by a process of another account"_qs << 1;
    QTest::addRow("too long for a running instance")
        << u"instance"_qs << tooLong << true
        << u"the request is too long for the running instance (%1 bytes, at most %2)"_qs
               .arg(tooLong)
               .arg(InstanceMessageReader::MaxMessageSize)
        << 0;
    // With nobody listening the length does not matter: the result is the same as in the first
    // row, but no send is tried, as the message could not be sent anyway.
    QTest::addRow("too long, nobody listens") << u"nobody"_qs << tooLong << false << QString() << 0;
}

void TestInstanceChannel::pipeSendRefused()
{
    QFETCH(QString, holder);
    QFETCH(int, size);
    QFETCH(bool, connected);
    QFETCH(QString, error);
    QFETCH(int, sends);

    ql::test::FakeInstancePipe pipe;
    const QString name = pipeName();
    // Keeps the fake server alive until the end of the test; dropping it earlier would turn the
    // "instance" row into the "nobody" one.
    std::unique_ptr<ql::platform::InstancePipeServer> held;
    if (holder == u"instance"_qs)
        held = pipe.listen(name.toStdString(),
                           { [](std::uint64_t, const std::string &) { return true; },
                             [](std::uint64_t) {
                             } },
                           nullptr, nullptr);
    else if (holder == u"other account"_qs)
        pipe.holdForOtherAccount(name.toStdString());

    // leftJustified() pads but does not shorten: a size of 4 leaves the 13-byte prefix as it is,
    // while the long size fills it with x up to MaxMessageSize + 1.
    const QByteArray message = QByteArray("open-project:").leftJustified(size, 'x');
    bool wasConnected = !connected;
    QString reason;
    QVERIFY(!sendToRunningInstance(pipe, name, message, false, &wasConnected, &reason));
    QCOMPARE(wasConnected, connected);
    QCOMPARE(reason, error);
    QCOMPARE(int(pipe.sends().size()), sends);
}

void TestInstanceChannel::pipeOversizedMessageIgnored()
{
    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    RecordingHandler handler;
    InstanceServer server(handler, pipe);
    const QString name = pipeName();
    QVERIFY(server.listen(name));
    QSignalSpy finished(&server, &InstanceServer::connectionFinished);

    // Another client than this program's sender does not refuse it first.
    pipe->setPieceSize(4096);
    // 13 bytes over the limit. It is handed straight to the pipe, since sendToRunningInstance
    // would refuse it before the server saw a byte.
    const std::string tooLong
        = "open-project:" + std::string(std::size_t(InstanceMessageReader::MaxMessageSize), 'x');
    QVERIFY(pipe->send(name.toStdString(), tooLong, 500, 0, nullptr, nullptr));
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(handler.requests.isEmpty());

    // The channel still works afterwards.
    QVERIFY(sendToRunningInstance(*pipe, name, "show", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
}

void TestInstanceChannel::pipeSecondListenKeepsTheChannel()
{
    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    RecordingHandler handler;
    InstanceServer server(handler, pipe);
    const QString name = pipeName();
    QVERIFY(server.listen(name));

    QString error;
    QTest::ignoreMessage(QtWarningMsg, "single-instance channel not available: already listening");
    // A second listen() on the same object is refused before anything is changed: the pipe stays
    // held and the next message is still served.
    QVERIFY(!server.listen(name, &error));
    QCOMPARE(error, u"already listening"_qs);
    QVERIFY(server.isListening());
    QVERIFY(pipe->listening(name.toStdString()));
    QVERIFY(sendToRunningInstance(*pipe, name, "show", false));
    QTRY_COMPARE(handler.requests, (QList<InstanceRequest> { { Kind::Show, {} } }));
}

void TestInstanceChannel::pipeFreedWithTheServer()
{
    const auto pipe = std::make_shared<ql::test::FakeInstancePipe>();
    const QString name = pipeName();
    RecordingHandler first;
    {
        // The inner scope ends the server's life while the pipe lives on, so what is checked
        // afterwards comes from the server's destructor alone.
        InstanceServer server(first, pipe);
        QVERIFY(server.listen(name));
    }
    QVERIFY(!pipe->listening(name.toStdString()));
    bool connected = true;
    QVERIFY(!sendToRunningInstance(*pipe, name, "show", false, &connected));
    QVERIFY(!connected);

    // The next start takes the name and serves it.
    RecordingHandler second;
    InstanceServer next(second, pipe);
    QVERIFY(next.listen(name));
    QVERIFY(sendToRunningInstance(*pipe, name, "quit", false));
    // The request goes to the new server's handler, and the first handler, which outlived its
    // server, must stay empty.
    QTRY_COMPARE(second.requests, (QList<InstanceRequest> { { Kind::Quit, {} } }));
    QVERIFY(first.requests.isEmpty());
}

// Runs the tests with a QCoreApplication, which supplies the event loop the sockets, timers and
// deleteLater() need without a display. The moc file is included below because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
