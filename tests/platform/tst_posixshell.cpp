/*
 * Checks that each notifyAssociationsChanged() call raises associationNoticeCount() by exactly
 * one, though every call goes through a newly created shell object.
 */
#include "platform/posix/posixshell.h"
#include "platform/shell.h"

#include <QTest>

class TestPosixShell : public QObject
{
    Q_OBJECT

private slots:
    void noticesAreCounted_data();
    void noticesAreCounted();
};

void TestPosixShell::noticesAreCounted_data()
{
    QTest::addColumn<int>("notices");
    QTest::addRow("none") << 0;
    QTest::addRow("one") << 1;
    QTest::addRow("three") << 3;
}

void TestPosixShell::noticesAreCounted()
{
    QFETCH(int, notices);
    // The count runs on from one data row to the next, so the test compares growth and not the
    // total.
    const int before = ql::platform::associationNoticeCount();
    // Separate shell objects share one record, as they share one desktop on Windows.
    for (int i = 0; i < notices; ++i)
        ql::platform::createSystemShell()->notifyAssociationsChanged();
    QCOMPARE(ql::platform::associationNoticeCount() - before, notices);
}

QTEST_GUILESS_MAIN(TestPosixShell)
#include "tst_posixshell.moc"
