// The two rules of "the newest reply wins": each row issues requests, supersedes and offers
// replies in a given order, and names which replies are applied.
#include "core/replyorder.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

using ql::ReplyOrder;

// QTest keeps column values by meta type, so addColumn and QFETCH need ReplyOrder::Rule to be one.
// The macro has to stand at global scope, ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(ReplyOrder::Rule)

class TestReplyOrder : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
};

// Each row is a small script that replies() runs on a fresh ReplyOrder. The applied list needs one
// entry per "reply" step, since the whole lists are compared at the end; "issue" and "supersede"
// add no entry.
void TestReplyOrder::replies_data()
{
    QTest::addColumn<ReplyOrder::Rule>("rule");
    // "issue" takes a ticket (numbered from 1), "supersede" marks what is shown as newer than
    // every request out, "reply N" offers the reply of ticket N.
    QTest::addColumn<QStringList>("steps");
    // The outcome of each "reply" step, in order.
    QTest::addColumn<QList<bool>>("applied");

    const auto newer = ReplyOrder::Rule::NewerReplacesOlder;
    const auto latest = ReplyOrder::Rule::LatestOnly;
    // Puts tickets 1 and 2 out before the steps that a row adds.
    const QStringList two { u"issue"_qs, u"issue"_qs };

    QTest::addRow("newer: replies in request order")
        << newer << (two + QStringList { u"reply 1"_qs, u"reply 2"_qs })
        << QList<bool> { true, true };
    QTest::addRow("newer: an older reply after a newer one is dropped")
        << newer << (two + QStringList { u"reply 2"_qs, u"reply 1"_qs })
        << QList<bool> { true, false };
    // Accepting changes the state under this rule: ticket 1 is then what is shown, and offering it
    // again is not newer than itself.
    QTest::addRow("newer: one reply is applied once")
        << newer << QStringList { u"issue"_qs, u"reply 1"_qs, u"reply 1"_qs }
        << QList<bool> { true, false };
    QTest::addRow("newer: a request sent before an action's answer never wins")
        << newer << QStringList { u"issue"_qs, u"supersede"_qs, u"reply 1"_qs }
        << QList<bool> { false };
    QTest::addRow("newer: two requests out before the action's answer are both dropped")
        << newer << (two + QStringList { u"supersede"_qs, u"reply 2"_qs, u"reply 1"_qs })
        << QList<bool> { false, false };
    // Numbering runs on across a supersede, so the second "issue" gives ticket 2. Ticket 1 lies
    // before the supersede and is refused, ticket 2 lies after it and is applied.
    QTest::addRow("newer: a request after the action's answer wins again")
        << newer
        << QStringList { u"issue"_qs, u"supersede"_qs, u"issue"_qs, u"reply 1"_qs, u"reply 2"_qs }
        << QList<bool> { false, true };
    // A failed reply has no step of its own: ticket 2 is simply not offered, and ticket 1 is still
    // applied.
    QTest::addRow("newer: a failed newer reply leaves an older one applicable")
        << newer << (two + QStringList { u"reply 1"_qs }) << QList<bool> { true };
    // Ticket 2 is above the highest one issued and 0 is below the first. Neither refusal may move
    // the state: if "reply 2" counted as shown, the valid "reply 1" after it would be dropped.
    QTest::addRow("newer: a ticket never issued")
        << newer << QStringList { u"issue"_qs, u"reply 2"_qs, u"reply 0"_qs, u"reply 1"_qs }
        << QList<bool> { false, false, true };

    QTest::addRow("latest: the only request")
        << latest << QStringList { u"issue"_qs, u"reply 1"_qs } << QList<bool> { true };
    QTest::addRow("latest: an earlier request's reply is dropped, even first")
        << latest << (two + QStringList { u"reply 1"_qs, u"reply 2"_qs })
        << QList<bool> { false, true };
    QTest::addRow("latest: an earlier request's reply after the latest one")
        << latest << (two + QStringList { u"reply 2"_qs, u"reply 1"_qs })
        << QList<bool> { true, false };
    // Under this rule a yes uses nothing up: ticket 1 is still the latest issued, so the second
    // offer passes too, unlike in the same row for the newer rule.
    QTest::addRow("latest: asking twice gives the same answer")
        << latest << QStringList { u"issue"_qs, u"reply 1"_qs, u"reply 1"_qs }
        << QList<bool> { true, true };
    QTest::addRow("latest: dropped by a supersede")
        << latest << QStringList { u"issue"_qs, u"supersede"_qs, u"reply 1"_qs }
        << QList<bool> { false };
    QTest::addRow("latest: a request after the supersede counts")
        << latest
        << QStringList { u"issue"_qs, u"supersede"_qs, u"issue"_qs, u"reply 1"_qs, u"reply 2"_qs }
        << QList<bool> { false, true };
    // With nothing issued, ticket 0 must not pass as the latest; a bare comparison with a counter
    // at zero would let it through.
    QTest::addRow("latest: a ticket never issued")
        << latest << QStringList { u"reply 0"_qs, u"reply 1"_qs } << QList<bool> { false, false };
}

void TestReplyOrder::replies()
{
    QFETCH(ReplyOrder::Rule, rule);
    QFETCH(QStringList, steps);
    QFETCH(QList<bool>, applied);

    ReplyOrder order(rule);
    QCOMPARE(order.rule(), rule);
    QList<bool> outcomes;
    quint64 issued = 0;
    for (const QString &step : std::as_const(steps)) {
        if (step == u"issue") {
            // Tickets count up from 1 without gaps, so the expected number is raised before it is
            // compared.
            QCOMPARE(order.issue(), ++issued);
        } else if (step == u"supersede") {
            order.supersede();
        } else {
            // A misspelt step fails here instead of being read as a reply.
            QVERIFY(step.startsWith(u"reply "));
            // The prefix "reply " is six characters long, so "reply 2" yields ticket 2.
            outcomes.append(order.accept(step.mid(6).toULongLong()));
        }
    }
    QCOMPARE(outcomes, applied);
}

QTEST_APPLESS_MAIN(TestReplyOrder)
#include "tst_replyorder.moc"
